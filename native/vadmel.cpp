/*
 * vadmel.cpp - the vadmel command.
 *
 * Every step is also written to the trace facility; the first trace call arms
 * the process, so the sample record's allocations (through actzmemdebug) are
 * traced whenever allocation tracing is on.  Nothing is released: the process
 * ends right after.
 *
 * Exit values.  The result of a submission is the raw wait status of the log
 * command; it is traced as such, but the process exit value maps it the way
 * shells do (exit code, or 128 plus the signal number), because its low eight
 * bits alone would make every normal exit of the log command, even "command
 * not found", look like success.  The other results keep their low eight
 * bits: 1 for usage and for 28673 (not carried out), 4 when no record could be
 * made, 127 in a child whose log command did not start.
 *
 * Test mode prints VADMEL_NO_TEXT ("null", the property string's own mark of
 * an absent value, never confused with a real text since those start with a
 * double quote) in place of a text the serialiser did not make, traces the
 * failure, and goes on.
 */
#include "vadmel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "actzmemdebug.h"
#include "trace.h"
#include "vadmels.h"

namespace {

constexpr const char kUnit[] = "vadmel";
constexpr const char kSampleList[] = "ABC|DEF|XYZ|CCC|DDD|";
constexpr int kSampleItems = 5;

template <typename T>
T *sample_array(int n, int line) {
    return static_cast<T *>(actzmemdebug_malloc(sizeof(T) * static_cast<size_t>(n), kUnit, line));
}

void fill_fru(FRUListData *fru) {
    fru->pPartNum = const_cast<char *>("PARTNUM");
    fru->pLogicControllingMS = const_cast<char *>("LogicControllingMS");
    fru->pLogicControllingMT = const_cast<char *>("LogicControllingMT");
    fru->pPowerControllingMS = const_cast<char *>("PowerControllingMS");
    fru->pPowerControllingMT = const_cast<char *>("PowerControllingMT");
    fru->numOfLocCodes = kSampleItems;
    fru->pLocCode = vadmel_makenulllist_Test();
    fru->pCCIN = const_cast<char *>("CCIN");
    fru->pFRUSerialNumber = const_cast<char *>("SERIAL");
    fru->FRUClass = 3;
    fru->pReplacementGroup = const_cast<char *>("REPLACEMENTGROUP");
}

void fill_node(NodeData *node) {
    node->numOfCecMT = kSampleItems;
    node->pCecMT = vadmel_makenulllist_Test();
    node->numOfCecMS = kSampleItems;
    node->pCecMS = vadmel_makenulllist_Test();
    node->pDevMT = const_cast<char *>("DEVMT");
    node->pDevMS = const_cast<char *>("DEVMS");
    node->pErrorCode = const_cast<char *>("ERRORCODE");
    node->pErrorText = const_cast<char *>("ERRORTEST");
    node->pPartitionID = const_cast<char *>("PARTITIONID");
    node->pPartitionName = const_cast<char *>("PARTITIONNAME");
    node->pHostName = const_cast<char *>("HOSTNAME");
    node->pOSType = const_cast<char *>("OSTYPE");
    node->pOrigTimeStamp = const_cast<char *>("ORIGINTIMESTAMP");
    node->pLastTimeStamp = const_cast<char *>("LASTTIMESTAMP");
    node->errLogSeqNum = 3;
    node->duplicateCount = 3;
    node->pLocalEED1 = const_cast<char *>("LOCALEED");
    node->numOfLocales = kSampleItems;
    node->pLocales = vadmel_makenulllist_Test();
    node->numOfMessages = kSampleItems;
    node->pMessages = vadmel_makenulllist_Test();
    node->numOfClusterMTMS = kSampleItems;
    node->pClusterMTMS = vadmel_makenulllist_Test();
    node->pFNMNetworkID = const_cast<char *>("FNMNETWORKID");
    node->pResourceHandle = const_cast<char *>("RESOURCEHANDLE");
    node->pErrLogResource = const_cast<char *>("ERRLOGRESOURCE");
}

/* Serialise and print one line of test mode. */
char *print_text(const char *label, SAELLogData *record) {
    char *text = vadmelp_makestr(record);
    if (text == nullptr) xtr_trace("VADMEL F: vadmel: no text for %s", label);
    printf("%s=%s\n", label, text != nullptr ? text : VADMEL_NO_TEXT);
    return text;
}

}  // namespace

extern "C" {

char *vadmel_makenulllist_Test(void) {
    char *list = static_cast<char *>(actzmemdebug_malloc(sizeof kSampleList, kUnit, __LINE__));
    if (list == nullptr) return nullptr;
    memcpy(list, kSampleList, sizeof kSampleList);
    for (size_t i = 0; i < sizeof kSampleList; i++)
        if (list[i] == '|') list[i] = '\0';
    return list;
}

/* The arrays are used as allocated: a sample that cannot be had whole is of
 * no use, and the process ends at once anyway; only the record itself is
 * checked, so that the caller sees "no record" instead of a crash. */
SAELLogData *vadmel_makeSAELLogData_Test(void) {
    SAELLogData *rec =
        static_cast<SAELLogData *>(actzmemdebug_malloc(sizeof(SAELLogData), kUnit, __LINE__));
    if (rec == nullptr) return nullptr;
    memset(rec, 0, sizeof *rec);

    rec->pCallHomeCandidate = const_cast<char *>("HOMECANDIDATE");
    rec->CalledHome = 4;
    rec->numOfFRULists = 2;
    rec->pFRUListData = sample_array<FRUListData>(rec->numOfFRULists, __LINE__);
    if (rec->pFRUListData != nullptr)
        for (int i = 0; i < rec->numOfFRULists; i++) fill_fru(&rec->pFRUListData[i]);
    rec->numOfNodes = 2;
    rec->pNodeData = sample_array<NodeData>(rec->numOfNodes, __LINE__);
    if (rec->pNodeData != nullptr)
        for (int i = 0; i < rec->numOfNodes; i++) fill_node(&rec->pNodeData[i]);
    rec->Variety = 3;
    rec->PlatformLogID = 3;
    rec->pCreatorID = const_cast<char *>("CREATORID");
    rec->SubSystemID = 3;
    rec->pSystemRefCode = const_cast<char *>("SYSTEMREFCODE");
    rec->EventSeverity = 6;
    rec->numOfFixPackages = kSampleItems;
    rec->pFixPackageInfo = vadmel_makenulllist_Test();
    rec->pPMHNumber = const_cast<char *>("PMHNUMBER");
    rec->pSymptomString = const_cast<char *>("SYMPTOMSTRING");
    rec->pErrLogLabel = const_cast<char *>("ERRLOGLABEL");
    return rec;
}

int vadmel_exit_value(SPRET sysrc, SPRET comp_rc, int is_wait_status) {
    if (is_wait_status && comp_rc == 0) {
        int status = static_cast<int>(sysrc);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    return static_cast<int>(static_cast<unsigned int>(sysrc) & 0xFFu);
}

}  // extern "C"

int main(int argc, char **argv) {
    xtr_trace("VADMEL T: -> vadmel(main)");
    if (argc != 2) {
        fputs(VADMEL_USAGE, stderr);
        return VADMEL_EXIT_USAGE;
    }
    char *pParm = argv[1];
    xtr_trace("VADMEL T: vadmel `%s'", pParm);

    SPRET comp_rc = 0;
    SPRET sysrc = 0;
    int exit_value = 0;
    if (strcmp(pParm, "test") == 0) {
        SAELLogData *sample = vadmel_makeSAELLogData_Test();
        char *out1 = print_text("out1", sample);
        print_text("out2", vadmelp_makeSAELLogData(out1));
    } else {
        SAELLogData *record = vadmelp_makeSAELLogData(pParm);
        if (record != nullptr) {
            pid_t self = getpid();
            sysrc = xplog_SAEL(record, &comp_rc);
            /* Only the parent holds a wait status; a child whose log command
             * did not start comes back here with 127 and ends with it. */
            exit_value = vadmel_exit_value(sysrc, comp_rc, getpid() == self);
        } else {
            sysrc = VADMEL_EXIT_NO_RECORD;
            exit_value = VADMEL_EXIT_NO_RECORD;
        }
        xtr_trace("VADMEL T: sysrc %d comp_rc %d", static_cast<int>(sysrc),
                  static_cast<int>(comp_rc));
    }
    xtr_trace("VADMEL T: <- vadmel(main)");
    return exit_value;
}
