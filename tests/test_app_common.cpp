/*
 * test_app_common.cpp - what the operator commands share: the JSON string
 * rule for arbitrary bytes, TIME arguments and the ISO 8601 form.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <random>
#include <string>

#include "json_text.h"
#include "time_arg.h"

namespace {

using app::json_string;

/* A strict reader of one JSON string (quotes included): returns false on
 * anything a JSON parser would refuse, and the code points it holds. */
bool decode_json_string(const std::string &j, std::u32string *out) {
    // Anything shorter than the two quotes, or not bracketed by them, is refused; the loop then
    // covers only the interior, from index 1 while i + 1 < size.
    if (j.size() < 2 || j.front() != '"' || j.back() != '"') return false;
    out->clear();
    for (size_t i = 1; i + 1 < j.size();) {
        unsigned char c = (unsigned char)j[i];
        // A raw control byte or an unescaped quote inside the string is what a JSON parser
        // refuses, so json_string must escape every one of them.
        if (c < 0x20 || c == '"') return false;
        if (c == '\\') {
            char e = j[i + 1];
            // simple and value are parallel, so the escape letter at index k gives the code point
            // at the same index; for example, 'n' at index 5 gives U'\n'.
            static const std::string simple = "\"\\/bfnrt";
            static const std::u32string value = U"\"\\/\b\f\n\r\t";
            if (auto k = simple.find(e); k != std::string::npos) {
                out->push_back(value[k]);
                i += 2;
            } else if (e == 'u' && i + 6 <= j.size() - 1) {
                out->push_back((char32_t)std::stoul(j.substr(i + 2, 4), nullptr, 16));
                i += 6;
            } else {
                return false;
            }
            continue;
        }
        // The sequence length is measured only inside the interior, so the closing quote is never
        // taken as a continuation byte; 0 means the bytes there are not well-formed UTF-8.
        size_t n = app::utf8_sequence_length(std::string_view(j).substr(i, j.size() - 1 - i));
        if (n == 0) return false;
        // The lead byte keeps its payload bits (mask 0x1F for n=2, 0x0F for n=3, 0x07 for n=4),
        // and each continuation byte adds six more; for example, C3 A9 gives (0x03 << 6) | 0x29 =
        // 0xE9.
        char32_t cp = n == 1 ? c : (c & (0xFF >> (n + 1)));
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | ((unsigned char)j[i + k] & 0x3F);
        out->push_back(cp);
        i += n;
    }
    return true;
}

TEST(JsonText, EscapesQuotesBackslashesAndEveryControlCharacter) {
    EXPECT_EQ(json_string("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(json_string("\n\r\t\b\f"), R"("\n\r\t\b\f")");
    EXPECT_EQ(json_string(std::string("\x01\x1f\x7f", 3)), R"("\u0001\u001f\u007f")");
    // U+0080 and U+009B (C2 80, C2 9B) come out as escapes of their code points, while U+00A0
    // stays as its two raw bytes.
    EXPECT_EQ(json_string("\xc2\x80\xc2\x9b\xc2\xa0"), "\"\\u0080\\u009b\xc2\xa0\"");  // C1; NBSP passes
    EXPECT_EQ(json_string(std::string("a\0b", 3)), R"("a\u0000b")");
    EXPECT_EQ(json_string(""), R"("")");
}

TEST(JsonText, WellFormedUtf8PassesThrough) {
    // These are sequences of two, three and four bytes; the last one is U+10FFFF, the highest code
    // point.
    const std::string s = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf";
    EXPECT_EQ(json_string(s), "\"" + s + "\"");
}

TEST(JsonText, EachByteOutsideUtf8BecomesItsOwnEscape) {
    EXPECT_EQ(json_string("\xff"), R"("\u00ff")");
    EXPECT_EQ(json_string("a\xc3"), R"("a\u00c3")");                    // cut short
    EXPECT_EQ(json_string("\xc0\x80"), R"("\u00c0\u0080")");            // overlong NUL
    EXPECT_EQ(json_string("\xe0\x80\xaf"), R"("\u00e0\u0080\u00af")");  // overlong
    EXPECT_EQ(json_string("\xed\xa0\x80"), R"("\u00ed\u00a0\u0080")");  // surrogate
    EXPECT_EQ(json_string("\xf4\x90\x80\x80"), R"("\u00f4\u0090\u0080\u0080")");  // > U+10FFFF
    // After the stray 0x80 is escaped, reading starts again at the next byte, so z and the
    // two-byte é pass through unchanged.
    EXPECT_EQ(json_string("\x80z\xc3\xa9"), "\"\\u0080z\xc3\xa9\"");  // resynchronises
}

TEST(JsonText, ArbitraryBytesAlwaysGiveValidJsonThatKeepsEveryByte) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string s(rng() % 40, '\0');
        // One byte in four is a control byte; the rest lie in 0x60..0xFF, so lead and continuation
        // bytes mix into both good and broken sequences.
        for (char &c : s) c = (char)(rng() % 4 == 0 ? rng() % 0x20 : 0x60 + rng() % 0xA0);
        std::u32string cps;
        const std::string j = json_string(s);
        ASSERT_TRUE(decode_json_string(j, &cps)) << j;
        // Every input byte is accounted for: one code point per ASCII or
        // escaped byte, one per well-formed sequence.
        size_t expect = 0;
        // This counts the code points the decoder should return: one for each well-formed sequence
        // and one for each other byte; for example, "\xc3z" gives 2.
        for (size_t i = 0; i < s.size(); ++expect) {
            size_t n = app::utf8_sequence_length(std::string_view(s).substr(i));
            i += n ? n : 1;
        }
        EXPECT_EQ(cps.size(), expect) << j;
    }
}

// The fixture saves TZ before each test and restores it afterwards, because zone() changes the
// environment of the whole process.
class TimeArg : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        saved_ = tz ? tz : "";
        // Unset and set-but-empty are kept apart, so TearDown can restore exactly what was there.
        had_ = tz != nullptr;
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        // tzset makes the C library reread TZ; without it, a changed value may not take effect.
        tzset();
    }
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // The default now is 1765188000 s in microseconds, which the tests below treat as
    // 2025-12-08T10:00:00Z.
    static app::usec_t parse(const char *s, app::usec_t now = 1765188000 * INT64_C(1000000)) {
        app::usec_t v = -1;
        std::string err;
        EXPECT_TRUE(app::parse_time(s, now, &v, &err)) << s << ": " << err;
        return v;
    }
    static bool refused(const char *s) {
        app::usec_t v;
        std::string err;
        bool ok = app::parse_time(s, 0, &v, &err);
        // This is true only when parsing fails and the error text says "not a time".
        return !ok && err.find("not a time") != std::string::npos;
    }
    std::string saved_;
    bool had_ = false;
};

constexpr app::usec_t S = 1000000;

TEST_F(TimeArg, EpochSecondsWithOptionalFraction) {
    EXPECT_EQ(parse("@0"), 0);
    EXPECT_EQ(parse("@1765188000"), 1765188000 * S);
    EXPECT_EQ(parse("@1765188000.25"), 1765188000 * S + 250000);
    // Only six fractional digits are kept, so .1234567 gives 123456 µs; the seventh digit is
    // dropped, not rounded.
    EXPECT_EQ(parse("@1.1234567"), S + 123456);  // digits past microseconds dropped
}

TEST_F(TimeArg, Iso8601InUtcWithOffsetsAndInLocalTime) {
    EXPECT_EQ(parse("2025-12-08T10:00:00Z"), 1765188000 * S);
    EXPECT_EQ(parse("2025-12-08 10:00:00.5Z"), 1765188000 * S + 500000);
    EXPECT_EQ(parse("2025-12-08T11:30:00+01:30"), 1765188000 * S);
    EXPECT_EQ(parse("2025-12-08T05:00-0500"), 1765188000 * S);
    EXPECT_EQ(parse("2025-12-08T10:00Z"), 1765188000 * S);
    // A bare date means midnight: 1765188000 - 10 h × 3600 s = 1765152000.
    EXPECT_EQ(parse("2025-12-08Z"), 1765152000 * S);
    EXPECT_EQ(parse("2024-02-29T00:00:00Z"), 1709164800 * S);  // a leap day
    zone("UTC0");
    EXPECT_EQ(parse("2025-12-08T10:00:00"), 1765188000 * S);
    // The sign in a POSIX TZ string is inverted, so XYZ-2 is UTC+2, and local noon is 10:00 UTC.
    zone("XYZ-2");  // two hours east of UTC
    EXPECT_EQ(parse("2025-12-08T12:00:00"), 1765188000 * S);
    EXPECT_EQ(parse("2025-12-08"), (1765152000 - 7200) * S);
}

TEST_F(TimeArg, RelativeSpansAndNamedDays) {
    const app::usec_t now = 1765188000 * S;
    EXPECT_EQ(parse("now", now), now);
    EXPECT_EQ(parse("-10min", now), now - 600 * S);
    EXPECT_EQ(parse("+2h", now), now + 7200 * S);
    EXPECT_EQ(parse("-1h30min", now), now - 5400 * S);
    EXPECT_EQ(parse("-1h 30min", now), now - 5400 * S);
    EXPECT_EQ(parse("2 days ago", now), now - 2 * 86400 * S);
    EXPECT_EQ(parse("-90", now), now - 90 * S);
    EXPECT_EQ(parse("-250ms", now), now - 250000);
    zone("UTC0");
    EXPECT_EQ(parse("today", now), 1765152000 * S);
    EXPECT_EQ(parse("yesterday", now), (1765152000 - 86400) * S);
    EXPECT_EQ(parse("tomorrow", now), (1765152000 + 86400) * S);
}

TEST_F(TimeArg, MalformedTimesAreRefusedWithTheReason) {
    // The cases cover empty and blank input, impossible dates and times, a bad zone suffix, a span
    // without a sign, an unknown unit, and numbers too large.
    for (const char *bad : {"", "   ", "@", "@x", "@1.", "@12345678901234", "2025-02-29",
                            "2025-13-01", "2025-12-32", "2025-12-08T24:00", "2025-12-08T10:60",
                            "2025-12-08T10", "2025-12-08T10:00:00+25:00", "2025-12-08T10:00:00Q",
                            "25-12-08", "-", "-10parsecs", "-99999999999999999999s", "yesterdays",
                            "10min", "ago"})
        EXPECT_TRUE(refused(bad)) << "'" << bad << "'";
}

TEST_F(TimeArg, IsoTimePrintsMicrosecondsAndTheZone) {
    EXPECT_EQ(app::iso_time(1765188000, 42, true), "2025-12-08T10:00:00.000042Z");
    EXPECT_EQ(app::iso_time(0, 0, true), "1970-01-01T00:00:00.000000Z");
    // Microseconds of 1000000 or more carry into the seconds: 1500000 adds one second and prints
    // .500000.
    EXPECT_EQ(app::iso_time(1765188000, 1500000, true), "2025-12-08T10:00:01.500000Z");
    zone("XYZ-5:30");
    EXPECT_EQ(app::iso_time(1765188000, 7, false), "2025-12-08T15:30:00.000007+05:30");
    zone("XYZ+3");
    EXPECT_EQ(app::iso_time(1765188000, 7, false), "2025-12-08T07:00:00.000007-03:00");
}

TEST_F(TimeArg, PrintedTimesReadBackExactly) {
    std::mt19937_64 rng(11);
    zone("XYZ-5:30");
    for (int i = 0; i < 500; ++i) {
        // Seconds range up to 4e9, past 2^31, and microseconds are random within a second.
        int64_t sec = (int64_t)(rng() % 4000000000ULL);
        int64_t us = (int64_t)(rng() % 1000000);
        // Both the Z form and the local-offset form must read back to the same microsecond.
        for (bool utc : {true, false}) {
            std::string s = app::iso_time(sec, us, utc);
            EXPECT_EQ(parse(s.c_str()), sec * S + us) << s;
        }
    }
}

}  // namespace
