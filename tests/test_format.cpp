// The trace formatter: its dialect case by case, the digit emitters, and the
// bounded form, which must produce a prefix of the unbounded result and never
// touch a byte at or beyond its capacity.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

#include "xtr_internal.h"

namespace {

constexpr size_t kUnbounded = SIZE_MAX;
constexpr unsigned char kGuard = 0xA5;

// Not declared with a printf format attribute, so the dialect's own
// conversions (%Fp, %ws, %-5d as literal text) compile without warnings.
int call(char *dest, size_t cap, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = cap == kUnbounded ? myvsprintf(dest, fmt, ap) : myvsnprintf(dest, cap, fmt, ap);
    va_end(ap);
    return n;
}

struct Case {
    std::string label;
    std::function<int(char *, size_t)> run;
    std::string expected;  // every byte written before the final NUL
};

#define CASE(expected, fmt, ...) \
    Case { fmt, [=](char *d, size_t cap) { return call(d, cap, fmt, ##__VA_ARGS__); }, expected }

std::string S(const char *s, size_t n) { return std::string(s, n); }

const wchar_t kWideHi[] = {L'h', L'i', 0};
const wchar_t kWideHigh[] = {0x141, 0x7A, 0};  // 0x141 narrows to 'A'
const std::string k600(600, 'q');
const std::string k500(500, 'p');

std::vector<Case> cases() {
    return {
        // Strings: right-justified, precision limits, null pointers.
        CASE("   ab", "%5s", "ab"),
        CASE("ab", "%.2s", "abcdef"),
        CASE("abcdef", "%.0s", "abcdef"),
        CASE("[NULL]", "%s", (const char *)nullptr),
        CASE("[NU", "%.3s", (const char *)nullptr),
        CASE("  [NULL]", "%8s", (const char *)nullptr),
        CASE("[NULL]", "%ws", (const wchar_t *)nullptr),
        CASE("hi", "%ws", kWideHi),
        CASE("Az", "%ws", kWideHigh),
        CASE("  hi", "%4ws", kWideHi),
        CASE("x\ny", "%s", "x\ny"),  // inserted text is not expanded
        // The 512-character bound, from the start of the destination.
        CASE(k600.substr(0, 512), "%s", k600.c_str()),
        CASE(k500 + k600.substr(0, 12), (k500 + "%s").c_str(), k600.c_str()),
        CASE(k500 + "          ab", (k500 + "%20s").c_str(), "ab"),
        CASE(std::string(600, 'p') + "!", (std::string(600, 'p') + "%9s!").c_str(), "zz"),
        // Hexadecimal: upper case, zero padding, digit caps.
        CASE("FF", "%x", 255u),
        CASE("FF", "%X", 255u),
        CASE("00FF", "%04x", 255u),
        CASE("1A2B3", "%2x", 0x1A2B3u),
        CASE("0", "%x", 0u),
        CASE("000000FF", "%012x", 255u),
        CASE("00000000000000FF", "%020llx", 255ull),
        CASE("A2B3C4D5", "%lx", 0x1A2B3C4D5ul),
        CASE("1A2B3C4D5", "%llx", 0x1A2B3C4D5ull),
        CASE("1A2B3C4D5", "%Lx", 0x1A2B3C4D5ull),
        CASE("FFFFFFFFFFFFFFFF", "%lLx", ~0ull),
        CASE("0000002A:00000007 ", "%08lX:%08lX ", 42ul, 7ul),
        // Pointers: low 32 bits, always eight digits.
        CASE("0x1A2B3C4D", "%p", (void *)0x7FFF1A2B3C4Dull),
        CASE("0x1A2B3C4D", "%Fp", (void *)0x7FFF1A2B3C4Dull),
        CASE("0x00000000", "%20p", (void *)nullptr),
        CASE("[]", "[%Fx]"),
        CASE("7", "%Fs%d", 7),
        // Decimal.
        CASE("-5", "%d", -5),
        CASE("42", "%5d", 42),
        CASE("42", "%.9i", 42),
        CASE("4294967295", "%u", UINT_MAX),
        CASE("-2147483648", "%d", INT_MIN),
        CASE("-9223372036854775808", "%lld", LLONG_MIN),
        CASE("-9223372036854775808", "%ld", LONG_MIN),
        CASE("18446744073709551615", "%lu", ULONG_MAX),
        CASE("18446744073709551615", "%llu", ULLONG_MAX),
        CASE("0 1 99 100", "%d %u %d %lu", 0, 1u, 99, 100ul),
        // Floating point is consumed, not printed.
        CASE("", "%f", 1.5),
        CASE(" 7", "%f %d", 1.5, 7),
        CASE("<>9", "<%e%g%E%G>%d", 1.0, 2.0, 3.0, 4.0, 9),
        CASE("8", "%Lf%d", (long double)2.5, 8),
        // Unrecognised conversions print themselves and read nothing.
        CASE("-5d3", "%-5d%d", 3),
        CASE("%", "%%"),
        CASE("o n + h z *", "%o %n %+ %h %z %*"),
        CASE("l", "%lll"),
        // Line feeds of the format become CR LF; high bytes copied.
        CASE("a\r\nb", "a\nb"),
        CASE("\r\n\r\n", "\n\n"),
        CASE("\xC3\xA9\xFF", "\xC3\xA9\xFF"),
        // %c: low byte; a NUL ends the string but the rest is still written.
        CASE("A", "%c", 0x141),
        CASE(S("a\0b", 3), "a%cb", 0),
        // Unfinished specifications print nothing.
        CASE("ab", "ab%"),
        CASE("ab", "ab%F"),
        CASE("ab", "ab%12"),
        CASE("ab", "ab%3.4lLw"),
        CASE("", ""),
    };
}

void fill_guard(std::vector<char> &buf) { memset(buf.data(), kGuard, buf.size()); }

bool untouched_from(const std::vector<char> &buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i)
        if ((unsigned char)buf[i] != kGuard) return false;
    return true;
}

TEST(Format, ConversionTable) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.label);
        std::vector<char> buf(c.expected.size() + 64);
        fill_guard(buf);
        int n = c.run(buf.data(), kUnbounded);
        EXPECT_EQ(std::string(buf.data(), c.expected.size()), c.expected);
        EXPECT_EQ(buf[c.expected.size()], '\0');
        EXPECT_TRUE(untouched_from(buf, c.expected.size() + 1));
        EXPECT_EQ(n, (int)strlen(c.expected.c_str()));
    }
}

TEST(Format, VariadicFormMatchesArgumentListForm) {
    char a[64], b[64];
    int na = mysprintf(a, "VADMEL T: value %d of %s", 12, "abc");
    int nb = call(b, kUnbounded, "VADMEL T: value %d of %s", 12, "abc");
    EXPECT_STREQ(a, "VADMEL T: value 12 of abc");
    EXPECT_STREQ(a, b);
    EXPECT_EQ(na, 25);
    EXPECT_EQ(na, nb);
}

// Every table case at every capacity from 0 to past its length: the result
// is the unbounded result cut at cap - 1, and nothing at or past cap changes.
TEST(Format, BoundedIsPrefixAndStaysInsideCap) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.label);
        for (size_t cap = 0; cap <= c.expected.size() + 2; ++cap) {
            SCOPED_TRACE(cap);
            std::vector<char> buf(c.expected.size() + 32);
            fill_guard(buf);
            int n = c.run(buf.data(), cap);
            ASSERT_TRUE(untouched_from(buf, cap));
            if (cap == 0) {
                EXPECT_EQ(n, 0);
                continue;
            }
            size_t kept = std::min(cap - 1, c.expected.size());
            EXPECT_EQ(std::string(buf.data(), kept), c.expected.substr(0, kept));
            EXPECT_EQ(buf[kept], '\0');
            EXPECT_EQ(n, (int)strlen(buf.data()));
        }
    }
}

#define A8(x) x, x, x, x, x, x, x, x
#define A64(x) A8(x), A8(x), A8(x), A8(x), A8(x), A8(x), A8(x), A8(x)

// Formats whose output is far larger than the work area a trace call has.
TEST(Format, BoundedHoldsAgainstLongOutput) {
    const std::string big(5000, 'z');
    const std::string manyNl(3000, '\n');
    std::string manyNum;
    for (int i = 0; i < 32; ++i) manyNum += "%020llx-%lld|";  // 38 characters each

    struct Big {
        const char *label;
        size_t total;  // unbounded length
        std::function<int(char *, size_t)> run;
    } bigs[] = {
        {"strings", 512,
         [&](char *d, size_t cap) {
             return call(d, cap, "%s%s%s%600s", big.c_str(), big.c_str(), big.c_str(), "x");
         }},
        {"line feeds", 6000, [&](char *d, size_t cap) { return call(d, cap, manyNl.c_str()); }},
        {"many conversions", 32 * 38,
         [&](char *d, size_t cap) { return call(d, cap, manyNum.c_str(), A64(LLONG_MIN)); }},
    };
    for (const Big &b : bigs) {
        SCOPED_TRACE(b.label);
        std::vector<char> whole(b.total + 64);
        EXPECT_EQ(b.run(whole.data(), kUnbounded), (int)b.total);
        for (size_t cap : {1u, 2u, 17u, 512u, 513u, 1016u, 1024u}) {
            SCOPED_TRACE(cap);
            std::vector<char> buf(cap + 4096);
            fill_guard(buf);
            int n = b.run(buf.data(), cap);
            ASSERT_TRUE(untouched_from(buf, cap));
            size_t kept = std::min(cap - 1, b.total);
            EXPECT_EQ(n, (int)kept);
            EXPECT_EQ(memcmp(buf.data(), whole.data(), kept), 0);
            EXPECT_EQ(buf[kept], '\0');
        }
    }
}

TEST(Format, NullArgumentsAreHarmless) {
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(mysprintf(nullptr, "abc"), 0);
    EXPECT_EQ(call(buf, 0, "abc"), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(call(nullptr, 5, "abc"), 0);
    EXPECT_EQ(call(buf, kUnbounded, nullptr), 0);
    EXPECT_EQ(buf[0], '\0');
}

// The emitters write exactly their digits and no NUL.
TEST(Format, DigitEmitters) {
    struct E {
        const char *label;
        std::function<void(char **)> emit;
        const char *expected;
    } emits[] = {
        {"putld 0", [](char **p) { putld(p, 0); }, "0"},
        {"putld 9", [](char **p) { putld(p, 9); }, "9"},
        {"putld 10", [](char **p) { putld(p, 10); }, "10"},
        {"putld max", [](char **p) { putld(p, ULONG_MAX); }, "18446744073709551615"},
        {"putlld", [](char **p) { putlld(p, 1000000007ull); }, "1000000007"},
        {"putldec neg", [](char **p) { putldec(p, -120); }, "-120"},
        {"putldec min", [](char **p) { putldec(p, LONG_MIN); }, "-9223372036854775808"},
        {"putlldec", [](char **p) { putlldec(p, 5); }, "5"},
        {"putlh 9", [](char **p) { putlh(p, 9); }, "9"},
        {"putlh 10", [](char **p) { putlh(p, 10); }, "A"},
        {"putlh 15", [](char **p) { putlh(p, 15); }, "F"},
        {"putlhex", [](char **p) { putlhex(p, 0x1A2B3, 2); }, "1A2B3"},
        {"putlhex width", [](char **p) { putlhex(p, 255, 12); }, "000000FF"},
        {"putlhex 0", [](char **p) { putlhex(p, 0, 0); }, "0"},
        {"putlhex max", [](char **p) { putlhex(p, 0xFFFFFFFFu, 0); }, "FFFFFFFF"},
        {"putllhex", [](char **p) { putllhex(p, 255, 20); }, "00000000000000FF"},
        {"putllhex max", [](char **p) { putllhex(p, ~0ull, 3); }, "FFFFFFFFFFFFFFFF"},
    };
    for (const E &e : emits) {
        SCOPED_TRACE(e.label);
        char buf[32];
        memset(buf, kGuard, sizeof buf);
        char *p = buf;
        e.emit(&p);
        size_t len = strlen(e.expected);
        EXPECT_EQ(p - buf, (ptrdiff_t)len);
        EXPECT_EQ(std::string(buf, len), e.expected);
        EXPECT_EQ((unsigned char)buf[len], kGuard);
    }
}



// Decimal conversions around every power of ten (where the digit count
// changes) and at the extremes, against the C library.
TEST(Format, DecimalsAtDigitCountBoundaries) {
    std::vector<unsigned long long> values = {0, 1, ULLONG_MAX, ULLONG_MAX - 1,
                                              (unsigned long long)LLONG_MAX + 1};
    for (unsigned long long p = 1; p <= ULLONG_MAX / 10; p *= 10) {
        values.push_back(p * 10 - 1);
        values.push_back(p * 10);
        values.push_back(p * 10 + 1);
    }
    for (unsigned long long v : values) {
        SCOPED_TRACE(v);
        char got[64], want[64];
        call(got, 64, "%llu|%lld|%u|%d", v, (long long)v, (unsigned)v, (int)v);
        snprintf(want, sizeof want, "%llu|%lld|%u|%d", v, (long long)v, (unsigned)v, (int)v);
        EXPECT_STREQ(got, want);
        char *q = got;
        putlld(&q, v);
        EXPECT_EQ(std::string(got, size_t(q - got)), std::to_string(v));
    }
}

// Literal runs are scanned several bytes at a time: a '%', line feed or end
// at every position of such a window, and formats that end on the last byte
// of a page followed by an inaccessible one, give the byte-by-byte result.
TEST(Format, LiteralRunsAtEveryOffsetAndPageEnd) {
    const long page = sysconf(_SC_PAGESIZE);
    char *two = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + page, page, PROT_NONE), 0);
    const char *tails[] = {"", "%d", "\n", "%d%s|"};  // arguments 7, "s"
    for (size_t run = 0; run <= 20; ++run) {
        for (const char *tail : tails) {
            std::string fmt = std::string(run, 'a') + tail + "zz";
            for (size_t i = 0; i < run; ++i) fmt[i] = char('a' + i % 26);
            SCOPED_TRACE(fmt);
            // At the very end of the readable page, NUL on its last byte.
            char *f = two + page - (fmt.size() + 1);
            memcpy(f, fmt.c_str(), fmt.size() + 1);
            for (size_t cap : {size_t(3), size_t(9), size_t(17), size_t(64)}) {
                SCOPED_TRACE(cap);
                char bounded[80], unbounded[80];
                memset(bounded, kGuard, sizeof bounded);
                int nb = call(bounded, cap, f, 7, "s");
                int nu = call(unbounded, kUnbounded, f, 7, "s");
                std::string want = std::string(unbounded, size_t(nu)).substr(0, cap - 1);
                EXPECT_EQ(std::string(bounded, size_t(nb)), want);
                EXPECT_EQ(bounded[nb], '\0');
                for (size_t k = cap; k < sizeof bounded; ++k)
                    ASSERT_EQ((unsigned char)bounded[k], kGuard) << k;
            }
        }
    }
    munmap(two, 2 * page);
}

}  // namespace
