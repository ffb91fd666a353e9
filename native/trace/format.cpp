/*
 * format.cpp - the trace facility's own printf-like formatter.
 *
 * Trace lines are formatted on every traced path, often from signal handlers
 * and always before the trace lock is taken, so the formatter allocates
 * nothing, keeps no state, ignores the locale and never calls the C library's
 * formatted output.  Its dialect is deliberately small: upper-case hex only,
 * floating-point arguments consumed but not printed, every line feed of the
 * format written as CR LF, strings never reaching past character 512 of the
 * destination, and anything it does not understand printed as it stands.
 *
 * One scanner serves both entry points.  myvsprintf trusts the caller with
 * the room for literal text and numbers; myvsnprintf additionally never
 * writes more than its capacity, so no format can run past a work area.  The
 * scanner is a template on that one difference, so the unbounded form pays
 * nothing for the checks it does not need.
 */
#include <limits.h>
#include <string.h>
#include <wchar.h>

#include <array>

#include "xtr_internal.h"

namespace {

// Strings never extend the output past this many characters of `dest`.
constexpr long kStringBound = 512;

// Widths and precisions beyond this all behave alike (strings are bounded at
// 512, hex at 16 digits); saturating keeps a long digit run from overflowing.
constexpr int kFieldCap = 100000;

// The longest single numeric conversion: '-' and 20 digits, "0x" and 8 hex
// digits, or 16 hex digits.
constexpr size_t kMaxNumber = 24;

constexpr char kHex[] = "0123456789ABCDEF";

constexpr std::array<char, 200> kPairs = [] {
    std::array<char, 200> a{};
    for (int i = 0; i < 100; ++i) {
        a[2 * i] = char('0' + i / 10);
        a[2 * i + 1] = char('0' + i % 10);
    }
    return a;
}();

const char kNullText[] = "[NULL]";

constexpr std::array<uint64_t, 20> kPow10 = [] {
    std::array<uint64_t, 20> a{};
    uint64_t v = 1;
    for (auto &x : a) {
        x = v;
        v *= 10;
    }
    return a;
}();

// Number of decimal digits of n (1 for 0), from its bit length: t below is
// floor(log10(n)) or one more, which one the table tells.
inline unsigned decimal_digits(uint64_t n) {
    if (n < 10) return 1;
    const unsigned t = (unsigned(64 - __builtin_clzll(n)) * 1233) >> 12;
    return t + 1 - (n < kPow10[t] ? 1 : 0);
}

inline void put_pair(char *t, uint32_t r) { memcpy(t, &kPairs[2 * r], 2); }

// Exactly four digits of r < 10000 at t; the two halves are independent.
inline void put4(char *t, uint32_t r) {
    put_pair(t, r / 100);
    put_pair(t + 2, r % 100);
}

// Decimal digits of n, no leading zeros.  The digits are written straight
// into place, last first, once their count is known: no scratch area and no
// variable-length copy.  Groups of eight and four digits are split off with
// 32-bit arithmetic where possible, so that the divisions do not form one long
// chain.
inline void emit_udec(char *&p, uint64_t n) {
    const unsigned len = decimal_digits(n);
    char *t = p + len;
    while (n >= 100000000) {
        const uint32_t r = uint32_t(n % 100000000);
        n /= 100000000;
        t -= 8;
        put4(t, r / 10000);
        put4(t + 4, r % 10000);
    }
    uint32_t m = uint32_t(n);  // below 10^8
    if (m >= 10000) {
        t -= 4;
        put4(t, m % 10000);
        m /= 10000;
    }
    if (m >= 100) {
        t -= 2;
        put_pair(t, m % 100);
        m /= 100;
    }
    if (m >= 10) {
        t -= 2;
        put_pair(t, m);
    } else {
        *--t = char('0' + m);
    }
    p += len;
}

// The magnitude is taken in unsigned arithmetic so the most negative value
// prints correctly.
inline void emit_sdec(char *&p, int64_t n) {
    uint64_t m = uint64_t(n);
    if (n < 0) {
        *p++ = '-';
        m = 0 - m;
    }
    emit_udec(p, m);
}

// max(1, width, significant digits) upper-case hex digits, at most maxDigits.
inline void emit_hex(char *&p, uint64_t n, int width, int maxDigits) {
    int digits = n ? (64 - __builtin_clzll(n) + 3) / 4 : 1;
    if (width > digits) digits = width;
    if (digits > maxDigits) digits = maxDigits;
    for (int k = digits - 1; k >= 0; --k) *p++ = kHex[(n >> (4 * k)) & 15];
}

// '%', line feed and NUL are the only bytes of the format that are not
// copied as they stand.
inline bool is_special(unsigned char c) { return c <= '%' && (c == '%' || c == '\n' || c == '\0'); }

// Bytes from p to the end of its page: an eight-byte read that stays inside
// the page cannot fault, even where it passes the format's NUL.
inline size_t page_room(const char *p) { return 4096 - (uintptr_t(p) & 4095); }

// Eight format bytes, possibly reaching past the NUL that ends the format
// (within the page, see above); the address and alignment checkers are told
// not to object.
using unaligned_u64 = uint64_t __attribute__((may_alias, aligned(1)));
__attribute__((no_sanitize("address", "alignment"))) inline uint64_t load8(const char *p) {
    return *reinterpret_cast<const unaligned_u64 *>(p);
}

// High bit set in every byte of v that is '%', line feed or NUL (and
// possibly in bytes above the first such byte, never below it: the lowest
// marked byte is exact).
inline uint64_t special_bytes(uint64_t v) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
    return zero(v) | zero(v ^ (ones * '%')) | zero(v ^ (ones * '\n'));
}

// The output cursor.  Bounded, `end` is the last byte of the destination,
// reserved for the NUL; unbounded, `end` is unused and every check folds away.
template <bool Bounded>
struct Out {
    char *dest;
    char *pos;
    char *end;

    size_t room() const { return Bounded ? size_t(end - pos) : SIZE_MAX; }
    bool full() const { return Bounded && pos == end; }

    void put(char c) {
        if (!Bounded || pos < end) *pos++ = c;
    }
    void copy(const char *s, size_t n) {
        if (Bounded && n > room()) n = room();
        memcpy(pos, s, n);
        pos += n;
    }
    void fill(char c, size_t n) {
        if (Bounded && n > room()) n = room();
        memset(pos, c, n);
        pos += n;
    }
    // Copies literal format text up to the next byte that needs attention;
    // trace formats are short, so a byte loop beats a call to memcpy.
    const char *literal(const char *f) {
        if constexpr (Bounded) {
            // Eight bytes at a time while the destination has room for them:
            // the bytes stored past a special one are overwritten by what
            // follows, or lie behind the NUL, inside the capacity either way.
            while (!is_special(static_cast<unsigned char>(*f)) && size_t(end - pos) >= 8 &&
                   page_room(f) >= 8) {
                const uint64_t v = load8(f);
                const uint64_t m = special_bytes(v);
                memcpy(pos, &v, 8);
                if (m != 0) {
                    const unsigned k = unsigned(__builtin_ctzll(m)) / 8;
                    pos += k;
                    return f + k;
                }
                pos += 8;
                f += 8;
            }
            while (pos < end && !is_special(static_cast<unsigned char>(*f))) *pos++ = *f++;
        } else {
            while (!is_special(static_cast<unsigned char>(*f))) *pos++ = *f++;
        }
        return f;
    }
    // Runs a digit emitter in place when a whole number fits, otherwise into
    // a scratch area from which only what fits is copied.
    template <typename Emit>
    void number(Emit emit) {
        if (!Bounded || room() >= kMaxNumber) {
            emit(pos);
        } else {
            char tmp[kMaxNumber];
            char *t = tmp;
            emit(t);
            copy(tmp, size_t(t - tmp));
        }
    }
};

struct Spec {
    int width = 0;
    int precision = 0;
    bool isLong = false;
    bool isLongLong = false;
    bool wide = false;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline const char *read_count(const char *f, int &value) {
    while (is_digit(*f)) {
        if (value < kFieldCap) value = value * 10 + (*f - '0');
        ++f;
    }
    return f;
}

// The string rules: bounded by the precision (when non-zero) and by what is
// left of the 512 characters, right-justified in min(width, what is left).
// Returns true when a narrowed wide character may have stored a NUL.
template <bool Bounded>
bool put_string(Out<Bounded> &o, const Spec &s, const void *arg) {
    long left = kStringBound - long(o.pos - o.dest);
    size_t iMaxLength = left > 0 ? size_t(left) : 0;
    size_t limit = iMaxLength;
    if (s.precision > 0 && size_t(s.precision) < limit) limit = size_t(s.precision);
    size_t field = size_t(s.width) < iMaxLength ? size_t(s.width) : iMaxLength;

    if (arg == nullptr || !s.wide) {
        const char *str = arg ? static_cast<const char *>(arg) : kNullText;
        if (field == 0) {
            // No padding to work out, so measure while copying: one pass.
            if (Bounded && limit > o.room()) limit = o.room();
            for (size_t i = 0; i < limit && str[i] != '\0'; ++i) *o.pos++ = str[i];
            return false;
        }
        // strnlen: the count is the same as measuring the whole string and
        // then applying the bounds, but nothing past the bound is read.
        size_t n = strnlen(str, limit);
        if (field > n) o.fill(' ', field - n);
        o.copy(str, n);
        return false;
    }

    static_assert(sizeof(wchar_t) == 4, "wide strings are 32-bit characters");
    const wchar_t *ws = static_cast<const wchar_t *>(arg);
    size_t n = 0;
    while (n < limit && ws[n] != 0) ++n;
    if (field > n) o.fill(' ', field - n);
    bool nul = false;
    if (Bounded && n > o.room()) n = o.room();
    for (size_t i = 0; i < n; ++i) {
        char c = char(ws[i] & 0xFF);
        nul |= c == '\0';
        *o.pos++ = c;
    }
    return nul;
}

// Formats into `dest`, stopping at `end` when Bounded, and stores the NUL.
// Returns the string length of the result.
template <bool Bounded>
int format(char *dest, char *end, const char *fmt, va_list ap) {
    Out<Bounded> o{dest, dest, end};
    bool maybeNul = false;  // a %c of 0 or a narrowed wide char may end the string early

    for (;;) {
        // Literal text is copied a run at a time, up to the next byte that
        // needs attention ('%', line feed or the end).
        fmt = o.literal(fmt);
        if (o.full()) break;
        char c = *fmt++;
        if (c == '\0') break;
        if (c == '\n') {
            o.put('\r');
            o.put('\n');
            continue;
        }

        // The two conversions trace lines use most, with no width, precision
        // or size: the same output as the general path below, sooner.
        if (*fmt == 'd') {
            ++fmt;
            const int64_t v = va_arg(ap, int);
            o.number([v](char *&p) { emit_sdec(p, v); });
            continue;
        }
        if (*fmt == 's') {
            ++fmt;
            const char *str = va_arg(ap, const char *);
            if (str == nullptr) {
                maybeNul |= put_string(o, Spec{}, str);
                continue;
            }
            // put_string without width or precision: up to the NUL, bounded
            // by what is left of the 512 characters and of the destination.
            const long left = kStringBound - long(o.pos - o.dest);
            size_t limit = left > 0 ? size_t(left) : 0;
            if (Bounded && limit > o.room()) limit = o.room();
            for (size_t i = 0; i < limit && str[i] != '\0'; ++i) *o.pos++ = str[i];
            continue;
        }

        Spec s;
        fmt = read_count(fmt, s.width);
        if (*fmt == '.') fmt = read_count(fmt + 1, s.precision);
        if (*fmt == 'l') {
            s.isLong = true;
            ++fmt;
        }
        if (*fmt == 'l' || *fmt == 'L') {
            s.isLongLong = true;
            s.isLong = false;
            ++fmt;
        }
        if (*fmt == 'w') {
            s.wide = true;
            ++fmt;
        }

        c = *fmt;
        if (c == '\0') break;  // an unfinished conversion prints nothing
        ++fmt;
        switch (c) {
        case 'd':
        case 'i': {
            int64_t v = s.isLongLong ? int64_t(va_arg(ap, long long))
                        : s.isLong   ? int64_t(va_arg(ap, long))
                                     : int64_t(va_arg(ap, int));
            o.number([v](char *&p) { emit_sdec(p, v); });
            break;
        }
        case 'u': {
            uint64_t v = s.isLongLong ? uint64_t(va_arg(ap, unsigned long long))
                         : s.isLong   ? uint64_t(va_arg(ap, unsigned long))
                                      : uint64_t(va_arg(ap, unsigned int));
            o.number([v](char *&p) { emit_udec(p, v); });
            break;
        }
        case 'x':
        case 'X': {
            int w = s.width;
            if (s.isLongLong) {
                uint64_t v = va_arg(ap, unsigned long long);
                o.number([v, w](char *&p) { emit_hex(p, v, w, 16); });
            } else {
                uint32_t v = s.isLong ? uint32_t(va_arg(ap, unsigned long))
                                      : uint32_t(va_arg(ap, unsigned int));
                o.number([v, w](char *&p) { emit_hex(p, v, w, 8); });
            }
            break;
        }
        case 'F':
            // %Fp is %p; %F with anything else swallows that character.
            c = *fmt;
            if (c == '\0') goto done;
            ++fmt;
            if (c != 'p') break;
            [[fallthrough]];
        case 'p': {
            uint32_t v = uint32_t(uintptr_t(va_arg(ap, void *)));
            o.number([v](char *&p) {
                *p++ = '0';
                *p++ = 'x';
                emit_hex(p, v, 8, 8);
            });
            break;
        }
        case 'c': {
            char ch = char(va_arg(ap, int));
            maybeNul |= ch == '\0';
            o.put(ch);
            break;
        }
        case 's':
            maybeNul |= put_string(o, s, va_arg(ap, const void *));
            break;
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G':
            // Consumed so that later conversions read their own arguments.
            if (s.isLongLong)
                (void)va_arg(ap, long double);
            else
                (void)va_arg(ap, double);
            break;
        default:
            o.put(c);  // %% and every unrecognised conversion print themselves
            break;
        }
    }
done:
    *o.pos = '\0';
    return maybeNul ? int(strlen(dest)) : int(o.pos - dest);
}

}  // namespace

extern "C" {

void putld(char **pBuffer, unsigned long n) { emit_udec(*pBuffer, n); }
void putlld(char **pBuffer, unsigned long long n) { emit_udec(*pBuffer, n); }
void putldec(char **pBuffer, long n) { emit_sdec(*pBuffer, n); }
void putlldec(char **pBuffer, long long n) { emit_sdec(*pBuffer, n); }
void putlh(char **pBuffer, uint32_t n) { *(*pBuffer)++ = kHex[n & 15]; }
void putlhex(char **pBuffer, uint32_t n, int width) { emit_hex(*pBuffer, n, width, 8); }
void putllhex(char **pBuffer, uint64_t n, int width) { emit_hex(*pBuffer, n, width, 16); }

int myvsprintf(char *dest, const char *fmt, va_list vparms) {
    if (dest == nullptr) return 0;
    return format<false>(dest, nullptr, fmt ? fmt : "", vparms);
}

int myvsnprintf(char *dest, size_t cap, const char *fmt, va_list vparms) {
    if (dest == nullptr || cap == 0) return 0;
    return format<true>(dest, dest + (cap - 1), fmt ? fmt : "", vparms);
}

int mysprintf(char *dest, const char *fmt, ...) {
    if (dest == nullptr) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = format<false>(dest, nullptr, fmt ? fmt : "", ap);
    va_end(ap);
    return n;
}

int mysnprintf(char *dest, size_t cap, const char *fmt, ...) {
    if (dest == nullptr || cap == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = format<true>(dest, dest + (cap - 1), fmt ? fmt : "", ap);
    va_end(ap);
    return n;
}

}  // extern "C"
