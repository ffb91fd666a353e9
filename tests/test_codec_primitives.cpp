// The property-string primitives: pair appending and its fit rule, value
// lookup, the number conversions and the null-list forms.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "codec_support.h"
#include "vadmelp.h"

using codec_test::items;
using codec_test::take;

TEST(SetProperty, FitRuleAtTheCapacityBoundary) {
    // With capacity 8192 a pair is taken when the text afterwards is at most
    // 8190 characters long; 8191 is refused and leaves the text unchanged.
    std::string buf(8192, '\0');
    std::string base(8000, 'a');
    memcpy(buf.data(), base.c_str(), base.size() + 1);
    std::string v188(188, 'v');  // 8000 + "k=" + 188 + ";" = 8191
    EXPECT_EQ(setProperty(buf.data(), 8192, "k", v188.c_str()), 1);
    EXPECT_EQ(strlen(buf.c_str()), 8000u);
    std::string v187(187, 'v');  // 8190
    EXPECT_EQ(setProperty(buf.data(), 8192, "k", v187.c_str()), 0);
    EXPECT_EQ(strlen(buf.c_str()), 8190u);
    EXPECT_EQ(buf.substr(8000, 4), "k=vv");
    EXPECT_EQ(buf[8189], ';');
    // Full now: even the smallest pair is refused.
    EXPECT_EQ(setProperty(buf.data(), 8192, "", ""), 1);

    // After a refusal a shorter pair still fits.
    memcpy(buf.data(), base.c_str(), base.size() + 1);
    EXPECT_EQ(setProperty(buf.data(), 8192, "key", std::string(300, 'x').c_str()), 1);
    EXPECT_EQ(setProperty(buf.data(), 8192, "key", "short"), 0);
    EXPECT_STREQ(buf.c_str() + 8000, "key=short;");
}

TEST(SetProperty, AbsentValueIsWrittenAsNullAndBadArgumentsAreRefused) {
    char buf[64] = "\"";
    EXPECT_EQ(setProperty(buf, sizeof buf, "a", nullptr), 0);
    EXPECT_EQ(setProperty(buf, sizeof buf, "b", ""), 0);
    EXPECT_STREQ(buf, "\"a=null;b=;");
    EXPECT_EQ(take(getProperty(buf, "a")), "<absent>");
    EXPECT_EQ(take(getProperty(buf, "b")), "");
    EXPECT_EQ(setProperty(nullptr, 64, "a", "b"), 1);
    EXPECT_EQ(setProperty(buf, 64, nullptr, "b"), 1);
    EXPECT_EQ(setProperty(buf, 0, "a", "b"), 1);
    EXPECT_EQ(setProperty(buf, -5, "a", "b"), 1);
    EXPECT_STREQ(buf, "\"a=null;b=;");
}

TEST(GetProperty, ReadingRules) {
    struct Case {
        const char *text, *key, *want;
    } cases[] = {
        {"\"a=1;b=2;\"", "b", "2"},
        {"\"a=1;b=2;\"", "c", "<absent>"},
        {"a=null;", "a", "<absent>"},
        {"a=nullity;", "a", "<absent>"},    // null followed by more is absent too
        {"a=nul;", "a", "nul"},             // three letters are a text
        {"a=Null;", "a", "Null"},           // the check is case-sensitive
        {"a=;", "a", ""},                   // empty, not absent
        {"a=x;y;b=1;", "a", "x"},           // a ";" inside a value cuts it
        {"a=q b=7;b=1;", "b", "7"},         // key= inside an earlier value wins
        {"a=1;b=tail", "b", "tail"},        // last pair without ";"
        {"a=1;a=2;", "a", "1"},             // first occurrence counts
        {"xa=5;", "a", "5"},                // a search, not a parse of pairs
        {"a.1=x;a.10=y;", "a.1", "x"},
        {"a.10=y;", "a.1", "<absent>"},     // "a.1=" does not occur in "a.10="
        {"ab=1;", "a", "<absent>"},
        {"a=", "a", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(getProperty(c.text, c.key)), c.want) << c.text << " / " << c.key;
    EXPECT_EQ(take(getProperty(nullptr, "a")), "<absent>");
    EXPECT_EQ(take(getProperty("a=1;", nullptr)), "<absent>");
}

TEST(GetProperty, KeyLengthLimit) {
    // 998 characters fit the search buffer with "=" and the terminator; one
    // more would overflow it, so such a key is never found.
    for (size_t len : {997u, 998u, 999u, 5000u}) {
        std::string key(len, 'k');
        std::string text = "\"" + key + "=v;\"";
        EXPECT_EQ(take(getProperty(text.c_str(), key.c_str())), len <= 998 ? "v" : "<absent>")
            << len;
    }
}

TEST(Numbers, ToText) {
    char buf[32];
    struct U {
        unsigned v;
        int radix;
        const char *want;
    } us[] = {
        {0, 10, "0"},        {4294967295u, 10, "4294967295"}, {255, 16, "FF"},
        {35, 36, "Z"},       {5, 2, "101"},                   {65535, 2, "1111111111111111"},
        {65536, 2, ""},      // 17 binary digits do not fit the 16-digit scratch space
        {7, 1, ""},          {7, 0, ""},  {7, 37, ""},  {7, -10, ""},
    };
    for (const U &u : us) {
        memset(buf, 'x', sizeof buf);
        EXPECT_STREQ(uitoa(u.v, buf, u.radix), u.want) << u.v << " radix " << u.radix;
    }
    struct I {
        int v;
        const char *want;
    } is[] = {{0, "0"}, {-5, "-5"}, {42, "42"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const I &i : is) EXPECT_STREQ(itoa(i.v, buf, 10), i.want);
    EXPECT_STREQ(itoa(255, buf, 16), "255");  // always decimal
    EXPECT_STREQ(buildKey("pPartNum", 0, buf), "pPartNum.0");
    EXPECT_STREQ(buildKey("numOfCecMT", 8190, buf), "numOfCecMT.8190");
}

TEST(Numbers, AbsentBuffersAndNamesAreRefusedNotFollowed) {
    char buf[32];
    EXPECT_EQ(itoa(-5, nullptr, 10), nullptr);
    EXPECT_EQ(uitoa(5u, nullptr, 10), nullptr);
    EXPECT_EQ(buildKey("pPartNum", 1, nullptr), nullptr);
    EXPECT_STREQ(buildKey(nullptr, 3, buf), ".3");
}

TEST(Numbers, FromText) {
    struct C {
        const char *s;
        int in;
        unsigned uin;
    } cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"12a", 12, 169},            // a letter still adds its code minus 48
        {"7x", 7, 142},
        {" -12", -12, 4294951008u},  // ' ' and '-' also count, modulo 2^32
        {"+3", 3, 4294967249u},
        {"", 0, 0},
        {"abc", 0, 5451},
        {"4294967296", 0, 0},        // wraps modulo 2^32
        {"99999999999", 1215752191, 1215752191u},
        {"-2147483648", INT_MIN, 2212254720u},
    };
    for (const C &c : cases) {
        EXPECT_EQ(atoin(c.s), c.in) << c.s;
        EXPECT_EQ(atouin(c.s), c.uin) << c.s;
    }
    EXPECT_EQ(atoin(nullptr), 0);
    EXPECT_EQ(atouin(nullptr), 0u);
    EXPECT_EQ(atouin("\xff"), 4294967247u);  // a byte above 127 counts as negative
}

TEST(NullList, TextFormsBothWays) {
    char *l = atonulllist("ABC|DEF|XYZ|CCC|DDD|");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(memcmp(l, "ABC\0DEF\0XYZ\0CCC\0DDD\0\0", 21), 0);
    EXPECT_EQ(items(l, 5), (std::vector<std::string>{"ABC", "DEF", "XYZ", "CCC", "DDD"}));
    EXPECT_EQ(sizeof_nulllist(l, 5), 19);
    EXPECT_EQ(take(nulllisttoa(l, 5)), "ABC|DEF|XYZ|CCC|DDD|");
    EXPECT_EQ(take(nulllisttoa(l, 2)), "ABC|DEF|");  // beyond the count is ignored
    EXPECT_EQ(take(nulllisttoa(l, 0)), "");
    EXPECT_EQ(take(nulllisttoa(l, -3)), "");
    EXPECT_EQ(sizeof_nulllist(l, 0), -1);
    free(l);

    l = atonulllist("|a||");  // empty items survive
    EXPECT_EQ(items(l, 3), (std::vector<std::string>{"", "a", ""}));
    EXPECT_EQ(take(nulllisttoa(l, 3)), "|a||");
    free(l);

    l = atonulllist("");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[0], '\0');
    free(l);

    EXPECT_EQ(atonulllist(nullptr), nullptr);
    // An absent list with items to walk has no text form: absent (written null).
    EXPECT_EQ(nulllisttoa(nullptr, 3), nullptr);
    EXPECT_EQ(take(nulllisttoa(nullptr, 0)), "");
    EXPECT_EQ(sizeof_nulllist(nullptr, 3), -1);
}
