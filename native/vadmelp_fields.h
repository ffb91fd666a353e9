/*
 * vadmelp_fields.h - the record's fields as tables, shared by the serialiser
 * and the parser of the codec (internal to libvadmel).
 *
 * Each table lists one record kind's fields in the order in which they are
 * written and read.  A count always precedes the list or array it counts, so
 * a reader that follows a table has the count in hand when it builds the list
 * or array.  Driving both directions from one table keeps the key order, the
 * key names and the encodings in a single place.
 */
#ifndef VADMELP_FIELDS_H
#define VADMELP_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "vadmelp.h"

namespace vadmelp {

enum class Kind : uint8_t { Text, Unsigned, Count, List, FruArray, NodeArray };

struct Field {
    const char *name;
    uint8_t len;      // strlen(name)
    Kind kind;
    uint16_t off;     // offset of the field in its record
    uint16_t countOff; // for a list or array: offset of its count field
};

constexpr uint8_t slen(const char *s) {
    uint8_t n = 0;
    while (s[n]) ++n;
    return n;
}

#define VADMELP_F(T, name, kind) \
    Field { #name, slen(#name), Kind::kind, offsetof(T, name), 0 }
#define VADMELP_C(T, name, kind, count) \
    Field { #name, slen(#name), Kind::kind, offsetof(T, name), offsetof(T, count) }

inline constexpr Field kTop[] = {
    VADMELP_F(SAELLogData, pCallHomeCandidate, Text),
    VADMELP_F(SAELLogData, CalledHome, Unsigned),
    VADMELP_F(SAELLogData, numOfFRULists, Count),
    VADMELP_C(SAELLogData, pFRUListData, FruArray, numOfFRULists),
    VADMELP_F(SAELLogData, numOfNodes, Count),
    VADMELP_C(SAELLogData, pNodeData, NodeArray, numOfNodes),
    VADMELP_F(SAELLogData, Variety, Unsigned),
    VADMELP_F(SAELLogData, PlatformLogID, Unsigned),
    VADMELP_F(SAELLogData, pCreatorID, Text),
    VADMELP_F(SAELLogData, SubSystemID, Unsigned),
    VADMELP_F(SAELLogData, pSystemRefCode, Text),
    VADMELP_F(SAELLogData, EventSeverity, Unsigned),
    VADMELP_F(SAELLogData, numOfFixPackages, Count),
    VADMELP_C(SAELLogData, pFixPackageInfo, List, numOfFixPackages),
    VADMELP_F(SAELLogData, pPMHNumber, Text),
    VADMELP_F(SAELLogData, pSymptomString, Text),
    VADMELP_F(SAELLogData, pErrLogLabel, Text),
};

inline constexpr Field kFru[] = {
    VADMELP_F(FRUListData, pPartNum, Text),
    VADMELP_F(FRUListData, pLogicControllingMS, Text),
    VADMELP_F(FRUListData, pLogicControllingMT, Text),
    VADMELP_F(FRUListData, pPowerControllingMS, Text),
    VADMELP_F(FRUListData, pPowerControllingMT, Text),
    VADMELP_F(FRUListData, numOfLocCodes, Count),
    VADMELP_C(FRUListData, pLocCode, List, numOfLocCodes),
    VADMELP_F(FRUListData, pCCIN, Text),
    VADMELP_F(FRUListData, pFRUSerialNumber, Text),
    VADMELP_F(FRUListData, FRUClass, Unsigned),
    VADMELP_F(FRUListData, pReplacementGroup, Text),
};

inline constexpr Field kNode[] = {
    VADMELP_F(NodeData, numOfCecMT, Count),
    VADMELP_C(NodeData, pCecMT, List, numOfCecMT),
    VADMELP_F(NodeData, numOfCecMS, Count),
    VADMELP_C(NodeData, pCecMS, List, numOfCecMS),
    VADMELP_F(NodeData, pDevMT, Text),
    VADMELP_F(NodeData, pDevMS, Text),
    VADMELP_F(NodeData, pErrorCode, Text),
    VADMELP_F(NodeData, pErrorText, Text),
    VADMELP_F(NodeData, pPartitionID, Text),
    VADMELP_F(NodeData, pPartitionName, Text),
    VADMELP_F(NodeData, pHostName, Text),
    VADMELP_F(NodeData, pOSType, Text),
    VADMELP_F(NodeData, pOrigTimeStamp, Text),
    VADMELP_F(NodeData, pLastTimeStamp, Text),
    VADMELP_F(NodeData, errLogSeqNum, Unsigned),
    VADMELP_F(NodeData, duplicateCount, Unsigned),
    VADMELP_F(NodeData, pLocalEED1, Text),
    VADMELP_F(NodeData, numOfLocales, Count),
    VADMELP_C(NodeData, pLocales, List, numOfLocales),
    VADMELP_F(NodeData, numOfMessages, Count),
    VADMELP_C(NodeData, pMessages, List, numOfMessages),
    VADMELP_F(NodeData, numOfClusterMTMS, Count),
    VADMELP_C(NodeData, pClusterMTMS, List, numOfClusterMTMS),
    VADMELP_F(NodeData, pFNMNetworkID, Text),
    VADMELP_F(NodeData, pResourceHandle, Text),
    VADMELP_F(NodeData, pErrLogResource, Text),
};

#undef VADMELP_F
#undef VADMELP_C

constexpr size_t kTopCount = sizeof kTop / sizeof kTop[0];
constexpr size_t kFruCount = sizeof kFru / sizeof kFru[0];
constexpr size_t kNodeCount = sizeof kNode / sizeof kNode[0];
static_assert(kTopCount == 17 && kFruCount == 11 && kNodeCount == 26);

// Typed access to a field of a record through its table entry.
template <typename T>
inline T &at(void *rec, uint16_t off) {
    return *reinterpret_cast<T *>(static_cast<char *>(rec) + off);
}
template <typename T>
inline const T &at(const void *rec, uint16_t off) {
    return *reinterpret_cast<const T *>(static_cast<const char *>(rec) + off);
}

}  // namespace vadmelp

#endif /* VADMELP_FIELDS_H */
