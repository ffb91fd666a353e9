/*
 * codec_support.h - helpers shared by the codec's tests and its fuzzer: the
 * sample record of the command's test mode (built with plain malloc), release
 * of a parsed record, and a checker that reads every field of the text with
 * getProperty, one search of the whole text per key, as the record's reading
 * rules state them.  The real parser indexes the text instead; checking its
 * records on many texts shows that the index keeps the reading rules.
 */
#ifndef VADMEL_TESTS_CODEC_SUPPORT_H
#define VADMEL_TESTS_CODEC_SUPPORT_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vadmelp.h"

namespace codec_test {

inline char *T(const char *s) { return const_cast<char *>(s); }

// The sample list: ABC, DEF, XYZ, CCC, DDD and one extra NUL.
inline char *sample_list() {
    char *l = static_cast<char *>(malloc(21));
    memcpy(l, "ABC|DEF|XYZ|CCC|DDD|", 21);
    for (int i = 0; i < 21; ++i)
        if (l[i] == '|') l[i] = '\0';
    return l;
}

// The sample record; texts point at constants, lists are fresh copies.
inline SAELLogData *sample_record() {
    auto *r = static_cast<SAELLogData *>(malloc(sizeof(SAELLogData)));
    r->pCallHomeCandidate = T("HOMECANDIDATE");
    r->CalledHome = 4;
    r->numOfFRULists = 2;
    r->pFRUListData = static_cast<FRUListData *>(malloc(2 * sizeof(FRUListData)));
    for (int i = 0; i < 2; ++i) {
        FRUListData &f = r->pFRUListData[i];
        f.pPartNum = T("PARTNUM");
        f.pLogicControllingMS = T("LogicControllingMS");
        f.pLogicControllingMT = T("LogicControllingMT");
        f.pPowerControllingMS = T("PowerControllingMS");
        f.pPowerControllingMT = T("PowerControllingMT");
        f.numOfLocCodes = 5;
        f.pLocCode = sample_list();
        f.pCCIN = T("CCIN");
        f.pFRUSerialNumber = T("SERIAL");
        f.FRUClass = 3;
        f.pReplacementGroup = T("REPLACEMENTGROUP");
    }
    r->numOfNodes = 2;
    r->pNodeData = static_cast<NodeData *>(malloc(2 * sizeof(NodeData)));
    for (int i = 0; i < 2; ++i) {
        NodeData &n = r->pNodeData[i];
        n.numOfCecMT = 5;
        n.pCecMT = sample_list();
        n.numOfCecMS = 5;
        n.pCecMS = sample_list();
        n.pDevMT = T("DEVMT");
        n.pDevMS = T("DEVMS");
        n.pErrorCode = T("ERRORCODE");
        n.pErrorText = T("ERRORTEST");
        n.pPartitionID = T("PARTITIONID");
        n.pPartitionName = T("PARTITIONNAME");
        n.pHostName = T("HOSTNAME");
        n.pOSType = T("OSTYPE");
        n.pOrigTimeStamp = T("ORIGINTIMESTAMP");
        n.pLastTimeStamp = T("LASTTIMESTAMP");
        n.errLogSeqNum = 3;
        n.duplicateCount = 3;
        n.pLocalEED1 = T("LOCALEED");
        n.numOfLocales = 5;
        n.pLocales = sample_list();
        n.numOfMessages = 5;
        n.pMessages = sample_list();
        n.numOfClusterMTMS = 5;
        n.pClusterMTMS = sample_list();
        n.pFNMNetworkID = T("FNMNETWORKID");
        n.pResourceHandle = T("RESOURCEHANDLE");
        n.pErrLogResource = T("ERRLOGRESOURCE");
    }
    r->Variety = 3;
    r->PlatformLogID = 3;
    r->pCreatorID = T("CREATORID");
    r->SubSystemID = 3;
    r->pSystemRefCode = T("SYSTEMREFCODE");
    r->EventSeverity = 6;
    r->numOfFixPackages = 5;
    r->pFixPackageInfo = sample_list();
    r->pPMHNumber = T("PMHNUMBER");
    r->pSymptomString = T("SYMPTOMSTRING");
    r->pErrLogLabel = T("ERRLOGLABEL");
    return r;
}

// Releases the lists and arrays of a sample record (its texts are constants).
inline void free_sample(SAELLogData *r) {
    for (int i = 0; i < 2; ++i) {
        free(r->pFRUListData[i].pLocCode);
        NodeData &n = r->pNodeData[i];
        for (char *l : {n.pCecMT, n.pCecMS, n.pLocales, n.pMessages, n.pClusterMTMS}) free(l);
    }
    free(r->pFRUListData);
    free(r->pNodeData);
    free(r->pFixPackageInfo);
    free(r);
}

// Releases a record built by a parser: every pointer is its own allocation.
inline void free_parsed(SAELLogData *r) {
    if (!r) return;
    if (r->pFRUListData) {
        for (int i = 0; i < r->numOfFRULists; ++i) {
            FRUListData &f = r->pFRUListData[i];
            for (char *t : {f.pPartNum, f.pLogicControllingMS, f.pLogicControllingMT,
                            f.pPowerControllingMS, f.pPowerControllingMT, f.pLocCode, f.pCCIN,
                            f.pFRUSerialNumber, f.pReplacementGroup})
                free(t);
        }
        free(r->pFRUListData);
    }
    if (r->pNodeData) {
        for (int i = 0; i < r->numOfNodes; ++i) {
            NodeData &n = r->pNodeData[i];
            for (char *t : {n.pCecMT, n.pCecMS, n.pDevMT, n.pDevMS, n.pErrorCode, n.pErrorText,
                            n.pPartitionID, n.pPartitionName, n.pHostName, n.pOSType,
                            n.pOrigTimeStamp, n.pLastTimeStamp, n.pLocalEED1, n.pLocales,
                            n.pMessages, n.pClusterMTMS, n.pFNMNetworkID, n.pResourceHandle,
                            n.pErrLogResource})
                free(t);
        }
        free(r->pNodeData);
    }
    for (char *t : {r->pCallHomeCandidate, r->pCreatorID, r->pSystemRefCode, r->pFixPackageInfo,
                    r->pPMHNumber, r->pSymptomString, r->pErrLogLabel})
        free(t);
    free(r);
}

// Takes ownership of a returned text; "<absent>" for none.
inline std::string take(char *s) {
    if (!s) return "<absent>";
    std::string out(s);
    free(s);
    return out;
}

// The first n items of a null list as strings (empty for an absent list).
inline std::vector<std::string> items(const char *list, int n) {
    std::vector<std::string> out;
    for (int i = 0; list && i < n; ++i) {
        out.emplace_back(list);
        list += out.back().size() + 1;
    }
    return out;
}

// ---- Reference reading: getProperty once per key, in the record's order. ----

// Checks a parsed record against the text it came from, reading every field
// with getProperty and the conversions of the primitives.  Lists must hold the
// value's items followed by empty items up to their count.  Returns "" when
// everything matches, else a description of the first difference.
class Checker {
public:
    explicit Checker(const char *p) : p_(p) {}

    std::string check(const SAELLogData *r) {
        idx_ = -1;
        text("pCallHomeCandidate", r->pCallHomeCandidate);
        u("CalledHome", r->CalledHome);
        count("numOfFRULists", r->numOfFRULists);
        if (array("pFRUListData", r->pFRUListData, r->numOfFRULists)) {
            for (idx_ = 0; idx_ < r->numOfFRULists && err_.empty(); ++idx_) {
                const FRUListData &f = r->pFRUListData[idx_];
                text("pPartNum", f.pPartNum);
                text("pLogicControllingMS", f.pLogicControllingMS);
                text("pLogicControllingMT", f.pLogicControllingMT);
                text("pPowerControllingMS", f.pPowerControllingMS);
                text("pPowerControllingMT", f.pPowerControllingMT);
                count("numOfLocCodes", f.numOfLocCodes);
                list("pLocCode", f.pLocCode, f.numOfLocCodes);
                text("pCCIN", f.pCCIN);
                text("pFRUSerialNumber", f.pFRUSerialNumber);
                u("FRUClass", f.FRUClass);
                text("pReplacementGroup", f.pReplacementGroup);
            }
            idx_ = -1;
        }
        count("numOfNodes", r->numOfNodes);
        if (array("pNodeData", r->pNodeData, r->numOfNodes)) {
            for (idx_ = 0; idx_ < r->numOfNodes && err_.empty(); ++idx_) {
                const NodeData &n = r->pNodeData[idx_];
                count("numOfCecMT", n.numOfCecMT);
                list("pCecMT", n.pCecMT, n.numOfCecMT);
                count("numOfCecMS", n.numOfCecMS);
                list("pCecMS", n.pCecMS, n.numOfCecMS);
                text("pDevMT", n.pDevMT);
                text("pDevMS", n.pDevMS);
                text("pErrorCode", n.pErrorCode);
                text("pErrorText", n.pErrorText);
                text("pPartitionID", n.pPartitionID);
                text("pPartitionName", n.pPartitionName);
                text("pHostName", n.pHostName);
                text("pOSType", n.pOSType);
                text("pOrigTimeStamp", n.pOrigTimeStamp);
                text("pLastTimeStamp", n.pLastTimeStamp);
                u("errLogSeqNum", n.errLogSeqNum);
                u("duplicateCount", n.duplicateCount);
                text("pLocalEED1", n.pLocalEED1);
                count("numOfLocales", n.numOfLocales);
                list("pLocales", n.pLocales, n.numOfLocales);
                count("numOfMessages", n.numOfMessages);
                list("pMessages", n.pMessages, n.numOfMessages);
                count("numOfClusterMTMS", n.numOfClusterMTMS);
                list("pClusterMTMS", n.pClusterMTMS, n.numOfClusterMTMS);
                text("pFNMNetworkID", n.pFNMNetworkID);
                text("pResourceHandle", n.pResourceHandle);
                text("pErrLogResource", n.pErrLogResource);
            }
            idx_ = -1;
        }
        u("Variety", r->Variety);
        u("PlatformLogID", r->PlatformLogID);
        text("pCreatorID", r->pCreatorID);
        u("SubSystemID", r->SubSystemID);
        text("pSystemRefCode", r->pSystemRefCode);
        u("EventSeverity", r->EventSeverity);
        count("numOfFixPackages", r->numOfFixPackages);
        list("pFixPackageInfo", r->pFixPackageInfo, r->numOfFixPackages);
        text("pPMHNumber", r->pPMHNumber);
        text("pSymptomString", r->pSymptomString);
        text("pErrLogLabel", r->pErrLogLabel);
        return err_;
    }

private:
    std::string key(const char *name) const {
        char k[64];
        return idx_ < 0 ? name : buildKey(name, idx_, k);
    }
    char *get(const char *name) const { return getProperty(p_, key(name).c_str()); }
    void fail(const char *name, const std::string &why) {
        if (err_.empty()) err_ = key(name) + ": " + why;
    }
    void text(const char *name, const char *got) {
        std::string want = take(get(name));
        std::string have = got ? got : "<absent>";
        if (want != have) fail(name, "'" + have + "' instead of '" + want + "'");
    }
    template <class N>
    void number(const char *name, N got, N (*convert)(const char *)) {
        char *v = get(name);
        N want = convert(v);
        free(v);
        if (want != got) fail(name, std::to_string(got) + " instead of " + std::to_string(want));
    }
    void u(const char *name, unsigned got) { number(name, got, atouin); }
    void count(const char *name, int got) { number(name, got, atoin); }
    bool array(const char *name, const void *got, int n) {
        char *v = get(name);
        bool want = v && n >= 0;
        free(v);
        if (want != (got != nullptr)) fail(name, got ? "present" : "absent");
        return want && got && err_.empty();
    }
    void list(const char *name, const char *got, int n) {
        char *v = get(name);
        if (!v || !got) {
            if (v || got) fail(name, got ? "present" : "absent");
            free(v);
            return;
        }
        std::vector<std::string> want;
        std::string s = v, item;
        free(v);
        for (char c : s) {
            if (c == '|') {
                want.push_back(item);
                item.clear();
            } else {
                item += c;
            }
        }
        want.push_back(item);
        while (static_cast<int>(want.size()) < n) want.emplace_back();
        want.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (items(got, n) != want) fail(name, "items differ");
    }

    const char *p_;
    int idx_ = -1;
    std::string err_;
};

}  // namespace codec_test

#endif /* VADMEL_TESTS_CODEC_SUPPORT_H */
