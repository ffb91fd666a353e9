// The parser: defaults and conversions, the reading rules kept by its index,
// the round trip with the serialiser, and its bounds on hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec_support.h"
#include "vadmelp.h"
#include "vadmelp_fields.h"

using namespace codec_test;

namespace {

struct Parsed {
    SAELLogData *r;
    explicit Parsed(const std::string &s) : r(vadmelp_makeSAELLogData(s.c_str())) {}
    ~Parsed() { free_parsed(r); }
    SAELLogData *operator->() const { return r; }
};

std::string reserialise(const std::string &s) {
    Parsed p(s);
    return p.r ? take(vadmelp_makestr(p.r)) : "<no record>";
}

}  // namespace

TEST(Parse, TextWithoutKnownKeysGivesDefaults) {
    for (const char *text : {"", "\"\"", "\"unknown=1;calledhome=3;pPartNum.0=x;\"", "=;=;;=="}) {
        Parsed p(text);
        ASSERT_NE(p.r, nullptr) << text;
        SAELLogData zero{};
        EXPECT_EQ(memcmp(p.r, &zero, sizeof zero), 0) << text;  // all absent, all 0
    }
    EXPECT_EQ(vadmelp_makeSAELLogData(nullptr), nullptr);
}

TEST(Parse, ConversionsAndArrayMarkers) {
    Parsed a("\"CalledHome=12a;numOfNodes=7x;Variety=null;EventSeverity=;numOfFixPackages= -3;\"");
    EXPECT_EQ(a->CalledHome, 169u);
    EXPECT_EQ(a->numOfNodes, 7);
    EXPECT_EQ(a->pNodeData, nullptr);
    EXPECT_EQ(a->Variety, 0u);
    EXPECT_EQ(a->EventSeverity, 0u);
    EXPECT_EQ(a->numOfFixPackages, -3);

    // The marker's value is never compared with "*".
    Parsed b("pFRUListData=x;numOfFRULists=1;pPartNum.0=P;");
    ASSERT_NE(b->pFRUListData, nullptr);
    EXPECT_STREQ(b->pFRUListData[0].pPartNum, "P");
    EXPECT_EQ(b->pFRUListData[0].pLocCode, nullptr);

    Parsed c("numOfFRULists=2;pFRUListData=null;pPartNum.0=P;");
    EXPECT_EQ(c->numOfFRULists, 2);
    EXPECT_EQ(c->pFRUListData, nullptr);

    Parsed d("numOfNodes=0;pNodeData=*;numOfFRULists=-4;pFRUListData=*;");
    EXPECT_NE(d->pNodeData, nullptr);  // present, no elements
    EXPECT_EQ(d->numOfFRULists, -4);
    EXPECT_EQ(d->pFRUListData, nullptr);  // negative count: absent, count kept
}

TEST(Parse, FirstPlaceOfAKeyWins) {
    struct Case {
        const char *text;
        const char *want;  // pCreatorID
    } cases[] = {
        {"pCreatorID=a;pCreatorID=b;", "a"},
        {"pSymptomString=x pCreatorID=inner;pCreatorID=outer;", "inner"},
        {"XpCreatorID=glued;", "glued"},          // a search, not a parse of pairs
        {"pCreatorID=tail", "tail"},              // no closing ";"
        {"pCreatorID=nullable;pCreatorID=b;", "<absent>"},
        {"pCreatorID=nul;", "nul"},
        {"pCreatorID;=x;pCreatorID=y;", "y"},
    };
    for (const Case &c : cases) {
        Parsed p(c.text);
        EXPECT_STREQ(p->pCreatorID ? p->pCreatorID : "<absent>", c.want) << c.text;
    }
    // Element keys: canonical indices only; .1= is not inside .10=.
    Parsed e("numOfFRULists=11;pFRUListData=*;pPartNum.01=no;pPartNum.10=ten;pCCIN.1=one;");
    ASSERT_NE(e->pFRUListData, nullptr);
    EXPECT_EQ(e->pFRUListData[1].pPartNum, nullptr);
    EXPECT_STREQ(e->pFRUListData[10].pPartNum, "ten");
    EXPECT_STREQ(e->pFRUListData[1].pCCIN, "one");
}

TEST(Parse, SampleRecordRoundTrip) {
    SAELLogData *sample = sample_record();
    std::string s1 = take(vadmelp_makestr(sample));
    free_sample(sample);
    ASSERT_EQ(s1.size(), 2257u);
    Parsed p(s1);
    ASSERT_NE(p.r, nullptr);
    EXPECT_EQ(Checker(s1.c_str()).check(p.r), "");
    EXPECT_EQ(items(p->pNodeData[1].pClusterMTMS, 5),
              (std::vector<std::string>{"ABC", "DEF", "XYZ", "CCC", "DDD"}));
    EXPECT_EQ(take(vadmelp_makestr(p.r)), s1);
}

TEST(Parse, ListsArePaddedToTheirCount) {
    // Five items claimed, one given: walking five items stays inside the
    // list, the four missing ones are empty and the count stays 5.
    std::string text = "numOfFRULists=1;pFRUListData=*;numOfLocCodes.0=5;pLocCode.0=A|;";
    Parsed p(text);
    ASSERT_NE(p->pFRUListData, nullptr);
    EXPECT_EQ(p->pFRUListData[0].numOfLocCodes, 5);
    EXPECT_EQ(items(p->pFRUListData[0].pLocCode, 5),
              (std::vector<std::string>{"A", "", "", "", ""}));
    std::string s1 = take(vadmelp_makestr(p.r));
    EXPECT_NE(s1.find("pLocCode.0=A|||||;"), std::string::npos) << s1;
    EXPECT_EQ(reserialise(s1), s1);

    Parsed q("numOfFixPackages=3;pFixPackageInfo=;");
    EXPECT_EQ(items(q->pFixPackageInfo, 3), (std::vector<std::string>{"", "", ""}));
}

TEST(Parse, AbsentListsRoundTrip) {
    // A missing or null list is absent; with a count above 0 it is written as
    // null, with a count of 0 or less as empty, and both read back stably.
    Parsed p("numOfFixPackages=3;numOfNodes=1;pNodeData=*;numOfCecMT.0=2;pCecMT.0=null;");
    EXPECT_EQ(p->pFixPackageInfo, nullptr);
    EXPECT_EQ(p->numOfFixPackages, 3);
    EXPECT_EQ(p->pNodeData[0].pCecMT, nullptr);
    std::string s1 = take(vadmelp_makestr(p.r));
    EXPECT_NE(s1.find("numOfFixPackages=3;pFixPackageInfo=null;"), std::string::npos);
    EXPECT_NE(s1.find("numOfCecMT.0=2;pCecMT.0=null;"), std::string::npos);
    EXPECT_NE(s1.find("numOfCecMS.0=0;pCecMS.0=;"), std::string::npos);
    EXPECT_EQ(reserialise(s1), s1);
}

TEST(Parse, CountsBeyondAnyPropertyStringGiveNoRecord) {
    struct Case {
        std::string text;
        bool record;
    } cases[] = {
        {"numOfFRULists=8191;pFRUListData=*;", true},
        {"numOfFRULists=8192;pFRUListData=*;", false},
        {"numOfNodes=2147483647;pNodeData=*;", false},
        {"numOfFixPackages=8191;pFixPackageInfo=;", true},
        {"numOfFixPackages=8192;pFixPackageInfo=;", false},
        {"numOfFixPackages=99999999999;pFixPackageInfo=a|;", false},
        {"numOfFRULists=1;pFRUListData=*;numOfLocCodes.0=100000;pLocCode.0=;", false},
        // Nothing to store: the count stays and the record is made.
        {"numOfNodes=2000000000;pNodeData=null;", true},
        {"numOfFixPackages=100000;", true},
    };
    for (const Case &c : cases) {
        SAELLogData *r = vadmelp_makeSAELLogData(c.text.c_str());
        EXPECT_EQ(r != nullptr, c.record) << c.text;
        if (r) {
            EXPECT_EQ(Checker(c.text.c_str()).check(r), "") << c.text;
        }
        free_parsed(r);
    }
    Parsed big("numOfFixPackages=100000;");
    EXPECT_EQ(take(vadmelp_makestr(big.r)).find("pFixPackageInfo=null;") != std::string::npos,
              true);
}

TEST(Parse, OverlappingValuesWithinPropertyStringSizeAreRead) {
    // Every value runs to the one ";" at the end, so each key's copy holds all
    // the keys after it.
    std::string t = "numOfNodes=900;pNodeData=*;";
    for (int i = 0; t.size() < 8000; ++i) t += "pOSType." + std::to_string(i) + "=";
    t.resize(8190, 'x');
    t += ";";
    Parsed p(t);
    ASSERT_NE(p.r, nullptr);
    EXPECT_EQ(Checker(t.c_str()).check(p.r), "");
}

TEST(Parse, DensestPropertyStringsStayWithinTheStorageBound) {
    // The texts of at most 8191 characters that ask for the most storage:
    // both arrays at 8191 elements, with chains of the shortest text keys or
    // of lists claiming 8191 items, all values running to the text's end.
    // The parser's storage bound must never refuse any of them.
    const std::string arrays = "numOfFRULists=8191;pFRUListData=*;numOfNodes=8191;pNodeData=*;";
    std::string texts = arrays, lists = arrays, last;
    const char *shortest[] = {"pCCIN", "pDevMT", "pDevMS", "pOSType"};
    for (int i = 0; texts.size() < 8150; ++i)
        for (const char *n : shortest) texts += n + ("." + std::to_string(i)) + "=";
    for (int i = 0; lists.size() < 8150; ++i) {
        std::string x = "." + std::to_string(i) + "=";
        lists += "numOfCecMT" + x + "8191pCecMT" + x;
    }
    for (std::string *t : {&texts, &lists}) {
        t->resize(8191, 'z');
        Parsed p(*t);
        ASSERT_NE(p.r, nullptr) << t->substr(0, 120);
        EXPECT_EQ(p->numOfNodes, 8191);
    }
    Parsed p(texts);
    EXPECT_EQ(strlen(p->pFRUListData[0].pCCIN), texts.size() - texts.find("pCCIN.0=") - 8);
    Parsed q(lists);
    EXPECT_EQ(q->pNodeData[3].numOfCecMT, 8191);
    EXPECT_EQ(items(q->pNodeData[3].pCecMT, 8191).back(), "");
}

TEST(Parse, HostileLongTextIsBounded) {
    // 128 KiB of keys whose values all overlap would need gigabytes of
    // copies; the parser refuses such a record instead.
    std::string t = "numOfNodes=8191;pNodeData=*;";
    for (int i = 0; t.size() < 64 * 1024; ++i) t += "pHostName." + std::to_string(i) + "=";
    t.resize(128 * 1024, 'x');
    EXPECT_EQ(vadmelp_makeSAELLogData(t.c_str()), nullptr);
}

TEST(Parse, IndexKeepsTheReadingRulesOnRandomTexts) {
    // Texts made of key fragments, indices (also non-canonical), "=", ";",
    // "null", numbers and list separators in random order: the parsed record
    // must be what reading each key with getProperty gives.
    std::vector<std::string> names;
    for (const auto &f : vadmelp::kTop) names.emplace_back(f.name);
    for (const auto &f : vadmelp::kFru) names.emplace_back(f.name);
    for (const auto &f : vadmelp::kNode) names.emplace_back(f.name);
    const char *bits[] = {"=", ";", "=", ";", "null", "nul", "*", "|", "A|B|", "0", "1", "2",
                          "3", "-1", " 2", "12a", ".", ".0", ".1", ".01", ".10", "x", "\"", "CMT"};
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 3000; ++iter) {
        std::string t;
        int n = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) {
            if (rng() % 2) {
                const std::string &nm = names[rng() % names.size()];
                t += rng() % 8 ? nm : nm.substr(rng() % nm.size());
                if (rng() % 3) t += "." + std::to_string(rng() % 3);
                t += "=";
            }
            t += bits[rng() % (sizeof bits / sizeof bits[0])];
        }
        Parsed p(t);
        ASSERT_NE(p.r, nullptr) << t;
        ASSERT_EQ(Checker(t.c_str()).check(p.r), "") << t;
    }
}

TEST(Parse, NoKeyIsTheTailOfAnother) {
    // The index relies on this: at most one key ends at any "=".
    auto check = [](const auto &table) {
        for (const auto &a : table)
            for (const auto &b : table) {
                std::string x = a.name, y = b.name;
                if (x != y && y.size() >= x.size()) {
                    EXPECT_NE(y.compare(y.size() - x.size(), x.size(), x), 0) << x << " / " << y;
                }
            }
    };
    check(vadmelp::kTop);
    std::vector<vadmelp::Field> elems(std::begin(vadmelp::kFru), std::end(vadmelp::kFru));
    elems.insert(elems.end(), std::begin(vadmelp::kNode), std::end(vadmelp::kNode));
    check(elems);
}
