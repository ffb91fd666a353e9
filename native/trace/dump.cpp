/*
 * dump.cpp - xtr_dump_bytes and xtr_dump_bytes_cb: a block of memory written
 * into the trace rings as trace lines of 32 bytes each, shown in hexadecimal,
 * as ASCII and as EBCDIC characters behind a caller-given prefix.
 *
 * Each line takes the road of a trace line (the stamp, the lock, the rings
 * and the throttle shared with the trace calls), so dumped lines interleave
 * with trace lines of other threads and processes line by line.  The prefix
 * is not formatted: it is copied as it stands, and its eighth character is
 * the criteria letter that selects the dump for the main ring.
 *
 * A line is built by table look-ups into a fixed stack area: no allocation,
 * no formatter.  Its columns, with p the prefix length capped at 100 and k
 * the number of bytes on the line (1 to 32):
 *
 *     0 .. p-1          the prefix
 *     p .. p+71         " XXXXXXXX" per group of four bytes
 *     p+74 .. p+74+k-1  ASCII column, blanks behind it
 *     p+108 .. +k-1     EBCDIC column, then the end of the line
 *
 * A prefix longer than 100 characters is overwritten by the columns from
 * column 100 on; one of 250 characters or more is cut to 249 so that the line
 * always fits the 250-byte area.
 */
#include <errno.h>
#include <string.h>

#include <array>

#include "xtr_internal.h"

namespace {

constexpr size_t kLineArea = 250;
constexpr size_t kMaxPrefixColumns = 100;
constexpr uint32_t kBytesPerLine = 32;
constexpr size_t kAsciiColumn = 74;   // behind the 72 hex columns and two blanks
constexpr size_t kEbcdicColumn = 108; // behind the 32 ASCII columns and two blanks

static_assert(kMaxPrefixColumns + kEbcdicColumn + kBytesPerLine < kLineArea,
              "the longest line and its NUL fit the line area");

constexpr char hexchars[] = "0123456789ABCDEF";

using Table = std::array<char, 256>;

// Printable ASCII shows as itself, the grave accent as an apostrophe (as the
// hosts these dumps are read on have always shown it), the rest as a dot.
constexpr Table make_ascii_table() {
    Table t{};
    for (int b = 0; b < 256; ++b) t[b] = (b >= 0x20 && b <= 0x7E) ? (char)b : '.';
    t[0x60] = '\'';
    return t;
}

// Code page 037, each byte as its character when that is printable ASCII
// other than the blank, else a dot; the broken bar, the guillemet, the
// masculine ordinal, Y acute and the diaeresis stand in for the brackets and
// the bar that code page 037 places elsewhere.
constexpr char kEbcdic037[] =
    "................................"  // 00-1F
    "................................"  // 20-3F
    "............<(+|&.........!$*);."  // 40-5F
    "-/........|,%_>?..........:#@'=\""  // 60-7F
    ".abcdefghi.{.....jklmnopqr.}...."  // 80-9F
    "..stuvwxyz...[...............].."  // A0-BF
    "{ABCDEFGHI......}JKLMNOPQR......"  // C0-DF
    "\\.STUVWXYZ......0123456789......"; // E0-FF
static_assert(sizeof(kEbcdic037) == 257, "one character per byte value");

constexpr Table make_ebcdic_table() {
    Table t{};
    for (int b = 0; b < 256; ++b) t[b] = kEbcdic037[b];
    return t;
}

constexpr Table ASCII_Table = make_ascii_table();
constexpr Table EBCDIC_Table = make_ebcdic_table();

static_assert(ASCII_Table[0x41] == 'A' && ASCII_Table[0x60] == '\'' && ASCII_Table[0x7F] == '.');
static_assert(EBCDIC_Table[0x40] == '.' && EBCDIC_Table[0x4F] == '|' && EBCDIC_Table[0x6A] == '|');
static_assert(EBCDIC_Table[0xC1] == 'A' && EBCDIC_Table[0xF9] == '9' && EBCDIC_Table[0xE0] == '\\');
static_assert(EBCDIC_Table[0xAD] == '[' && EBCDIC_Table[0xBD] == ']' && EBCDIC_Table[0xBA] == '.');

}  // namespace

size_t xtr_dump_line(char *buffer, const char *prefix, size_t plen, const unsigned char *bytes,
                     uint32_t k) {
    memset(buffer, ' ', kLineArea - 1);
    buffer[kLineArea - 1] = '\0';
    const size_t copied = plen < kLineArea - 1 ? plen : kLineArea - 1;
    memcpy(buffer, prefix, copied);
    buffer[copied] = '\0';

    const size_t p = plen < kMaxPrefixColumns ? plen : kMaxPrefixColumns;
    if (k > kBytesPerLine) k = kBytesPerLine;
    char *hex = buffer + p;
    for (uint32_t i = 0; i < k; ++i) {
        const unsigned char b = bytes[i];
        if (i % 4 == 0) *hex++ = ' ';
        *hex++ = hexchars[b >> 4];
        *hex++ = hexchars[b & 0xF];
        buffer[p + kAsciiColumn + i] = ASCII_Table[b];
        buffer[p + kEbcdicColumn + i] = EBCDIC_Table[b];
    }
    buffer[p + kEbcdicColumn + k] = '\0';
    return strlen(buffer);
}

extern "C" {

void xtr_dump_bytes_cb(int iBufferID, const char *prefix, const void *addr, uint32_t n) {
    if (!armed) {
        if (gl_arm_fail_seen) return;
        if (arm_trace() != 0) return;
    }
    const int saved_errno = errno;
    if (prefix == nullptr) prefix = "";

    // The criteria letter is the eighth character; a shorter prefix has
    // none, and its NUL is what is complained about.
    const size_t plen = strnlen(prefix, kLineArea);
    const char letter = plen > 7 ? prefix[7] : '\0';
    const int c = xtr_criteria_index(letter);
    bool traceit = false;
    if (c < 0)
        xtr_trace("XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX TRACE CRITERIA [%c] in [%s]", letter,
                  prefix);
    else
        traceit = pxtr_hdr->trace_all[c] != 0 || pre_screen(prefix) != 0;

    if (addr == nullptr) {
        xtr_trace("XTRACE F: [%s] #### BAD POINTER (%Fp) PASSED TO xtr_dump_bytes ####", prefix,
                  addr);
        errno = saved_errno;
        return;
    }

    const int32_t ulTID = xtr_gettid();
    const int32_t ulPID = xtr_getpid();
    const unsigned char *bytes = static_cast<const unsigned char *>(addr);
    // Counts of 2^31 and more are taken as negative: nothing is dumped.
    int64_t remaining = (int32_t)n;
    char buffer[kLineArea];
    while (remaining > 0) {
        const uint32_t k = remaining < kBytesPerLine ? (uint32_t)remaining : kBytesPerLine;
        const size_t length = xtr_dump_line(buffer, prefix, plen, bytes, k);
        uint64_t ulTime, ulUsecs;
        xtr_time_stamp(&ulTime, &ulUsecs);
        if (xtr_store_line(iBufferID, buffer, (uint16_t)length, traceit, ulPID, ulTID, ulTime,
                           ulUsecs) != 0)
            break;  // lock refused: the rest of the dump is dropped
        bytes += k;
        remaining -= kBytesPerLine;
        xtr_throttle(traceit);
    }
    errno = saved_errno;
}

void xtr_dump_bytes(const char *prefix, const void *addr, uint32_t n) {
    xtr_dump_bytes_cb(0, prefix, addr, n);
}

}  // extern "C"
