// The serialiser: key order, encodings, arrays and lists, and the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_support.h"
#include "vadmelp.h"

using namespace codec_test;

namespace {

// The sample record's text, written out pair by pair in the record's order.
std::string sample_text() {
    // L is a five-item list in which every item is followed by "|", so each list count beside it
    // in the text is 5.
    const std::string L = "ABC|DEF|XYZ|CCC|DDD|";
    // Present arrays are written as "*", and their elements follow straight after, FRU elements
    // first and then nodes.
    std::string s = "\"pCallHomeCandidate=HOMECANDIDATE;CalledHome=4;numOfFRULists=2;pFRUListData=*;";
    for (int i = 0; i < 2; ++i) {
        // Element keys carry the element's index, so the first FRU element's part number is
        // written "pPartNum.0=PARTNUM;".
        std::string x = "." + std::to_string(i) + "=";
        s += "pPartNum" + x + "PARTNUM;" + "pLogicControllingMS" + x + "LogicControllingMS;" +
             "pLogicControllingMT" + x + "LogicControllingMT;" + "pPowerControllingMS" + x +
             "PowerControllingMS;" + "pPowerControllingMT" + x + "PowerControllingMT;" +
             "numOfLocCodes" + x + "5;" + "pLocCode" + x + L + ";" + "pCCIN" + x + "CCIN;" +
             "pFRUSerialNumber" + x + "SERIAL;" + "FRUClass" + x + "3;" + "pReplacementGroup" +
             x + "REPLACEMENTGROUP;";
    }
    s += "numOfNodes=2;pNodeData=*;";
    for (int i = 0; i < 2; ++i) {
        std::string x = "." + std::to_string(i) + "=";
        s += "numOfCecMT" + x + "5;" + "pCecMT" + x + L + ";" + "numOfCecMS" + x + "5;" +
             "pCecMS" + x + L + ";" + "pDevMT" + x + "DEVMT;" + "pDevMS" + x + "DEVMS;" +
             "pErrorCode" + x + "ERRORCODE;" + "pErrorText" + x + "ERRORTEST;" + "pPartitionID" +
             x + "PARTITIONID;" + "pPartitionName" + x + "PARTITIONNAME;" + "pHostName" + x +
             "HOSTNAME;" + "pOSType" + x + "OSTYPE;" + "pOrigTimeStamp" + x + "ORIGINTIMESTAMP;" +
             "pLastTimeStamp" + x + "LASTTIMESTAMP;" + "errLogSeqNum" + x + "3;" +
             "duplicateCount" + x + "3;" + "pLocalEED1" + x + "LOCALEED;" + "numOfLocales" + x +
             "5;" + "pLocales" + x + L + ";" + "numOfMessages" + x + "5;" + "pMessages" + x + L +
             ";" + "numOfClusterMTMS" + x + "5;" + "pClusterMTMS" + x + L + ";" +
             "pFNMNetworkID" + x + "FNMNETWORKID;" + "pResourceHandle" + x + "RESOURCEHANDLE;" +
             "pErrLogResource" + x + "ERRLOGRESOURCE;";
    }
    // The top-level pairs after the node elements keep the record's order, and the text ends with
    // the closing quote.
    s += "Variety=3;PlatformLogID=3;pCreatorID=CREATORID;SubSystemID=3;"
         "pSystemRefCode=SYSTEMREFCODE;EventSeverity=6;numOfFixPackages=5;pFixPackageInfo=" +
         L + ";pPMHNumber=PMHNUMBER;pSymptomString=SYMPTOMSTRING;pErrLogLabel=ERRLOGLABEL;\"";
    return s;
}

// Each pair ends in exactly one ";", so counting ";" counts pairs, as long as no value holds one.
size_t pairs(const std::string &s) {
    size_t n = 0;
    for (char c : s) n += c == ';';
    return n;
}

// A zero record writes "null" for each absent string or array and 0 for each number, but
// pFixPackageInfo is left empty because its count is 0.
const char kEmptyRecord[] =
    "\"pCallHomeCandidate=null;CalledHome=0;numOfFRULists=0;pFRUListData=null;numOfNodes=0;"
    "pNodeData=null;Variety=0;PlatformLogID=0;pCreatorID=null;SubSystemID=0;"
    "pSystemRefCode=null;EventSeverity=0;numOfFixPackages=0;pFixPackageInfo=;pPMHNumber=null;"
    "pSymptomString=null;pErrLogLabel=null;\"";

}  // namespace

// 17 top pairs, plus 2 FRU elements of 11 pairs and 2 nodes of 26 pairs: 17 + 22 + 52 = 91.
TEST(MakeStr, SampleRecord) {
    SAELLogData *r = sample_record();
    std::string s = take(vadmelp_makestr(r));
    EXPECT_EQ(s.size(), 2257u);
    EXPECT_EQ(pairs(s), 91u);
    EXPECT_EQ(s, sample_text());
    free_sample(r);
}

TEST(MakeStr, EmptyRecordAndAbsentRecord) {
    SAELLogData r{};
    std::string s = take(vadmelp_makestr(&r));
    EXPECT_EQ(s, kEmptyRecord);
    EXPECT_EQ(pairs(s), 17u);
    // A null record gives no text rather than the empty record's text.
    EXPECT_EQ(vadmelp_makestr(nullptr), nullptr);
}

TEST(MakeStr, ArraysAndListsByPresenceAndCount) {
    FRUListData fru{};
    // The list holds two NUL-ended items, so a count of 1 writes only "A|" and a count of 2 writes
    // "A|B|".
    char list[] = "A\0B\0";
    fru.pLocCode = list;
    struct Case {
        const char *name;
        int numFru;
        FRUListData *arr;
        int locCodes;
        char *loc;
        std::vector<std::string> want;    // pairs that must be in the text
        std::vector<std::string> absent;  // texts that must not be
    } cases[] = {
        // An absent array is null and its elements are skipped whatever the count.
        {"absent array, count 3", 3, nullptr, 0, nullptr,
         {"numOfFRULists=3;pFRUListData=null;numOfNodes="}, {"pPartNum."}},
        // A present array with count 0 is "*" with no elements.
        {"present, count 0", 0, &fru, 0, nullptr, {"pFRUListData=*;numOfNodes=0;"}, {"."}},
        {"negative count", -2, &fru, 0, nullptr, {"numOfFRULists=-2;pFRUListData=*;numOfNodes"},
         {"."}},
        {"list count 0", 1, &fru, 0, list, {"numOfLocCodes.0=0;pLocCode.0=;pCCIN.0=null;"}, {}},
        {"list count 2", 1, &fru, 2, list, {"pLocCode.0=A|B|;"}, {}},
        {"list count 1", 1, &fru, 1, list, {"pLocCode.0=A|;"}, {}},
        // An absent list with items to walk is written as absent.
        {"absent list, count 4", 1, &fru, 4, nullptr, {"numOfLocCodes.0=4;pLocCode.0=null;"}, {}},
        {"absent list, count 0", 1, &fru, 0, nullptr, {"pLocCode.0=;"}, {}},
    };
    // One FRU element is shared by every case, so its count and list are set again on each pass
    // before serialising.
    for (const Case &c : cases) {
        SAELLogData r{};
        r.numOfFRULists = c.numFru;
        r.pFRUListData = c.arr;
        fru.numOfLocCodes = c.locCodes;
        fru.pLocCode = c.loc;
        std::string s = take(vadmelp_makestr(&r));
        for (const std::string &w : c.want)
            EXPECT_NE(s.find(w), std::string::npos) << c.name << ": " << w << " in " << s;
        for (const std::string &w : c.absent)
            EXPECT_EQ(s.find(w), std::string::npos) << c.name << ": " << w << " in " << s;
    }
}

TEST(MakeStr, PairCountFollowsElements) {
    // 17 + 11 F + 26 N pairs, each element's numbers from its own element.
    std::vector<FRUListData> f(3);
    std::vector<NodeData> n(4);
    for (int i = 0; i < 3; ++i) f[i].FRUClass = 100u + i;
    for (int i = 0; i < 4; ++i) n[i].errLogSeqNum = 200u + i;
    SAELLogData r{};
    r.numOfFRULists = 3;
    r.pFRUListData = f.data();
    r.numOfNodes = 4;
    r.pNodeData = n.data();
    // The largest 32-bit unsigned value must be printed as unsigned, not wrapped to -1.
    r.CalledHome = 4294967295u;
    // A negative list count writes the list as empty, just as a count of 0 does.
    r.numOfFixPackages = -7;
    std::string s = take(vadmelp_makestr(&r));
    // 17 + 33 + 104 = 154 pairs, which shows that every element is written.
    EXPECT_EQ(pairs(s), 17u + 11 * 3 + 26 * 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(s.find("FRUClass." + std::to_string(i) + "=" + std::to_string(100 + i) + ";"),
                  std::string::npos);
    // The nodes are value-initialised, so duplicateCount prints 0 while errLogSeqNum prints the
    // value set for that node.
    EXPECT_NE(s.find("errLogSeqNum.3=203;duplicateCount.3=0;"), std::string::npos);
    EXPECT_NE(s.find("CalledHome=4294967295;"), std::string::npos);
    EXPECT_NE(s.find("numOfFixPackages=-7;pFixPackageInfo=;"), std::string::npos);
}

TEST(MakeStr, SizeLimitIs8191Characters) {
    // The empty record's text plus k characters of pCallHomeCandidate (in
    // place of null) is 181 + k characters long.
    const size_t base = sizeof kEmptyRecord - 1 - 4;
    // The first two totals fit the 8191-character limit; the last two must give no text.
    for (size_t total : {8190u, 8191u, 8192u, 9000u}) {
        std::string v(total - base, 'v');
        SAELLogData r{};
        r.pCallHomeCandidate = v.data();
        char *s = vadmelp_makestr(&r);
        if (total <= 8191) {
            ASSERT_NE(s, nullptr) << total;
            EXPECT_EQ(strlen(s), total);
            // The final character is the closing quote, so a text that fits is never cut short.
            EXPECT_EQ(s[total - 1], '"');
        } else {
            EXPECT_EQ(s, nullptr) << total;
        }
        // When the text is refused, s is null and free does nothing.
        free(s);
    }
}

TEST(MakeStr, ManyElementsDoNotFit) {
    // 400 empty nodes need about 160000 characters.
    std::vector<NodeData> n(400);
    SAELLogData r{};
    // At about 400 characters for each empty node, 400 nodes are far past the 8191-character
    // limit, so the whole record is refused.
    r.numOfNodes = 400;
    r.pNodeData = n.data();
    EXPECT_EQ(vadmelp_makestr(&r), nullptr);
}
