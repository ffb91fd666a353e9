/*
 * vadmelp.h - the event-log record and its property-string form.
 *
 * A SAELLogData record (with its FRUListData and NodeData elements) crosses a
 * process boundary as one line of text, the property string:
 *
 *     "key=value;key=value;...;"
 *
 * with the two double-quote characters part of the text and at most 8191
 * characters in all.  Elements of the two arrays use indexed keys (pPartNum.0,
 * numOfCecMT.1).  Texts travel unchanged, an absent text or array as null, a
 * present array as "*", numbers in decimal and lists in their list text form
 * (each item followed by "|").
 *
 * A null list holds its items back to back, each followed by a NUL; the count
 * field beside it says how many items belong to it.
 *
 * Everything here is C-callable.  Every text, list, array and record that these
 * functions return is newly allocated with malloc and belongs to the caller.
 */
#ifndef VADMELP_H
#define VADMELP_H

#include <stdint.h>

#include "trace.h" /* SPRET, PSPRET */

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of a property string in bytes, terminator included. */
#define VADMELP_MAXLEN 8192
/* Largest count of items or elements that a property string can describe. */
#define VADMELP_MAXCOUNT 8191

typedef struct FRUListData {
    char *pPartNum;
    char *pLogicControllingMS;
    char *pLogicControllingMT;
    char *pPowerControllingMS;
    char *pPowerControllingMT;
    int32_t numOfLocCodes;
    char *pLocCode; /* null list of numOfLocCodes items */
    char *pCCIN;
    char *pFRUSerialNumber;
    uint32_t FRUClass;
    char *pReplacementGroup;
} FRUListData;

typedef struct NodeData {
    int32_t numOfCecMT;
    char *pCecMT; /* null list */
    int32_t numOfCecMS;
    char *pCecMS; /* null list */
    char *pDevMT;
    char *pDevMS;
    char *pErrorCode;
    char *pErrorText;
    char *pPartitionID;
    char *pPartitionName;
    char *pHostName;
    char *pOSType;
    char *pOrigTimeStamp;
    char *pLastTimeStamp;
    uint32_t errLogSeqNum;
    uint32_t duplicateCount;
    char *pLocalEED1;
    int32_t numOfLocales;
    char *pLocales; /* null list */
    int32_t numOfMessages;
    char *pMessages; /* null list */
    int32_t numOfClusterMTMS;
    char *pClusterMTMS; /* null list */
    char *pFNMNetworkID;
    char *pResourceHandle;
    char *pErrLogResource;
} NodeData;

typedef struct SAELLogData {
    char *pCallHomeCandidate;
    uint32_t CalledHome;
    int32_t numOfFRULists;
    FRUListData *pFRUListData; /* numOfFRULists elements, or absent */
    int32_t numOfNodes;
    NodeData *pNodeData; /* numOfNodes elements, or absent */
    uint32_t Variety;
    uint32_t PlatformLogID;
    char *pCreatorID;
    uint32_t SubSystemID;
    char *pSystemRefCode;
    uint32_t EventSeverity;
    int32_t numOfFixPackages;
    char *pFixPackageInfo; /* null list */
    char *pPMHNumber;
    char *pSymptomString;
    char *pErrLogLabel;
} SAELLogData;

/* Property-string primitives. */

/* Appends key=value; to p (value absent: null).  0 when appended, 1 when the
 * text would reach maxLen - 1 characters or more (p is then unchanged). */
int setProperty(char *p, int maxLen, const char *key, const char *value);
/* Copy of the value of the first key= in p, or absent (missing key, a value
 * beginning with null, a key longer than 998 characters). */
char *getProperty(const char *p, const char *key);
/* name "." index into tmp (the callers' buffers hold 50 characters); an
 * absent name counts as empty.  Absent tmp: nothing written, absent result. */
char *buildKey(const char *name, int index, char *tmp);
/* Signed decimal into string (at most 12 bytes); radix is ignored.
 * Absent string: nothing written, absent result (also for uitoa). */
char *itoa(int value, char *string, int radix);
/* value in radix 2..36 into string (at least 17 bytes).  A radix outside that
 * range, or a number of more than 16 digits, gives the empty text. */
char *uitoa(unsigned int value, char *string, int radix);
/* C library decimal conversion; absent gives 0. */
int atoin(const char *s);
/* total = total * 10 + (c - '0') over every character, modulo 2^32. */
unsigned int atouin(const char *s);
/* Length of the first numOfNulls items joined by one separator each (-1 for
 * none or an absent list). */
int sizeof_nulllist(const char *inputString, int numOfNulls);
/* List text form of the first numOfNulls items; an absent list with a count
 * above 0 gives absent (written as null). */
char *nulllisttoa(const char *inputstring, int numOfNulls);
/* Null list from a list text form; absent gives absent. */
char *atonulllist(const char *txt);

/* Record <-> property string. */

/* The property string of a record, or absent (record absent, no storage, or
 * text longer than 8191 characters). */
char *vadmelp_makestr(const SAELLogData *saelLog);
/* The record described by a property string, or absent (text absent, or the
 * record would need storage that cannot be had). */
SAELLogData *vadmelp_makeSAELLogData(const char *p);

#ifdef __cplusplus
}
#endif

#endif /* VADMELP_H */
