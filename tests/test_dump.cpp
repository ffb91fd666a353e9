// Byte dumps: the columns of a line and the two character tables, then the
// road of a dump (rings, criteria, complaints, errno, the refused lock) in an
// isolated armed process.
#include <errno.h>

#include <vector>

#include "ring_fill.h"

using ring_fill::Entry;

namespace {

// Formats one dump line of bytes after prefix through xtr_dump_line and returns it, checking that
// the count it returns is also where the NUL sits, so callers can compare exact strings.
std::string line(const std::string &prefix, const std::vector<unsigned char> &bytes) {
    // LongPrefixes finds no line longer than 240 characters, so 250 bytes hold any line with its
    // NUL.
    char buffer[250];
    const size_t n = xtr_dump_line(buffer, prefix.c_str(), prefix.size(), bytes.data(),
                                   (uint32_t)bytes.size());
    EXPECT_EQ(n, strlen(buffer));
    return std::string(buffer, n);
}

// CharacterTables reads the columns at 9 + 74 and 9 + 108 because they start after this prefix.
const std::string kPrefix = "VADMEL T:";  // 9 characters

// After the prefix come eight groups of a space and eight hex digits, padded to 74 characters with
// the two spaces after them. Next is a 32-character ASCII column padded with spaces, plus two
// spaces (34). Last is an EBCDIC column only as long as the bytes. Four bytes after the
// 9-character prefix give 9 + 74 + 34 + 4 = 121.
TEST(DumpLine, Columns) {
    struct {
        const char *name;
        std::string prefix;
        std::vector<unsigned char> bytes;
        std::string expected;
    } cases[] = {
        {"four letters: the 121-character line", kPrefix, {0x41, 0x42, 0x43, 0x44},
         kPrefix + " 41424344" + std::string(65, ' ') + "ABCD" + std::string(30, ' ') + "...."},
        {"EBCDIC letters", kPrefix, {0xC1, 0xC2, 0xC3},
         kPrefix + " C1C2C3" + std::string(67, ' ') + "..." + std::string(31, ' ') + "ABC"},
        {"grave accent and at sign", kPrefix, {0x60, 0x40},
         kPrefix + " 6040" + std::string(69, ' ') + "'@" + std::string(32, ' ') + "-."},
        {"one byte", "12345678", {0xFF},
         "12345678 FF" + std::string(71, ' ') + "." + std::string(33, ' ') + "."},
        {"a full line", kPrefix,
         {0x00, 0x01, 0x02, 0x03, 0x10, 0x20, 0x30, 0x7E, 0x7F, 0x80, 0x81, 0x89, 0x4F, 0x5A, 0x5B,
          0x5C, 0x6A, 0x79, 0x8B, 0x9B, 0xA1, 0xAD, 0xB0, 0xBA, 0xBB, 0xBD, 0xC0, 0xD0, 0xE0,
          0xF0, 0xF9, 0x61},
         kPrefix +
             " 00010203 1020307E 7F808189 4F5A5B5C 6A798B9B A1ADB0BA BBBDC0D0 E0F0F961  "
             "..... 0~....OZ[\\jy.............a  "
             ".......=\".ai|!$*|.{}.[...]{}\\09/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line(c.prefix, c.bytes), c.expected);
    }
    EXPECT_EQ(line(kPrefix, {0x41, 0x42, 0x43, 0x44}).size(), 121u);
    // A full line reaches 9 + 74 + 34 + 32 = 149 characters.
    EXPECT_EQ(line(kPrefix, std::vector<unsigned char>(32, 'x')).size(), 149u);
}

// For prefixes of 100 characters or more, the columns begin at position 100 and the first 100
// prefix characters stay. A full line then ends at 100 + 140 = 240 whatever the prefix length, and
// a 4000-character prefix with one byte gives 100 + 74 + 34 + 1 = 209.
TEST(DumpLine, LongPrefixes) {
    const std::vector<unsigned char> full(32, 0x41), one(1, 0x41);
    struct {
        size_t plen;
        const std::vector<unsigned char> &bytes;
        size_t length;
    } cases[] = {
        {100, full, 240},
        {101, full, 240},
        {120, full, 240},  // the columns overwrite the tail of the prefix
        {120, one, 120},   // a short line leaves the prefix's own end in place
        {249, full, 240},
        {250, full, 240},  // cut so that the line fits
        {4000, one, 209},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.plen << " " << c.bytes.size());
        std::string prefix(c.plen, 'p');
        // Puts 'T' at index 7, where kPrefix carries its criteria letter.
        prefix[7] = 'T';
        const std::string l = line(prefix, c.bytes);
        EXPECT_EQ(l.size(), c.length);
        EXPECT_EQ(l.substr(0, 100), prefix.substr(0, 100));
        // The first byte, 0x41, shows as 41 right after the 100 kept prefix characters.
        EXPECT_EQ(l.substr(100, 3), " 41");
    }
}

// Eight lines of 32 bytes cover all 256 values. Each line's ASCII column (at 9 + 74) and EBCDIC
// column (at 9 + 108) are joined, so index b holds the character shown for byte b.
TEST(DumpLine, CharacterTables) {
    // Every byte value in both columns, 32 at a time.
    std::string ascii, ebcdic;
    for (int first = 0; first < 256; first += 32) {
        std::vector<unsigned char> bytes;
        for (int b = first; b < first + 32; ++b) bytes.push_back((unsigned char)b);
        const std::string l = line(kPrefix, bytes);
        ascii += l.substr(9 + 74, 32);
        ebcdic += l.substr(9 + 108, 32);
    }
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // In the ASCII column, bytes 0x20 to 0x7E show as themselves, except that 0x60 shows as an
        // apostrophe; every other byte shows as a dot.
        const char want = b == 0x60 ? '\'' : (b >= 0x20 && b <= 0x7E) ? (char)b : '.';
        EXPECT_EQ(ascii[b], want);
        // The EBCDIC column holds either a dot or a printable character other than a space, so
        // even 0x40 shows as a dot.
        EXPECT_TRUE(ebcdic[b] == '.' || (ebcdic[b] > 0x20 && ebcdic[b] < 0x7F));
    }
    // Each pair is a starting byte and the characters its run must show. A dot inside a run marks
    // a byte shown as a dot, and the later short entries pin single bytes inside the earlier runs.
    const std::pair<int, std::string> runs[] = {
        {0x81, "abcdefghi"}, {0x91, "jklmnopqr"}, {0xA2, "stuvwxyz"}, {0xC1, "ABCDEFGHI"},
        {0xD1, "JKLMNOPQR"}, {0xE2, "STUVWXYZ"}, {0xF0, "0123456789"}, {0x4A, "..<(+|&"},
        {0x5A, "!$*);."}, {0x6A, "|,%_>?"}, {0x7A, ":#@'=\""},
        // The exceptions to code page 037.
        {0x6A, "|"}, {0x79, "."}, {0x8B, "{"}, {0x9B, "}"}, {0xA1, "."}, {0xAD, "["}, {0xB0, "."},
        {0xBA, ".."}, {0xBD, "]"}, {0xC0, "{"}, {0xD0, "}"}, {0xE0, "\\"}, {0x40, "."},
        {0x60, "-/"}, {0x00, "."}, {0xFF, "."},
    };
    // The starting byte is streamed with the failure, so a mismatch names its run.
    for (const auto &r : runs) EXPECT_EQ(ebcdic.substr(r.first, r.second.size()), r.second) << r.first;
}

// ---- The road of a dump, in an armed isolated process ----

std::vector<std::string> texts(const XtrRing &r) {
    // The texts of r's entries, in the order the dumps wrote them.
    std::vector<std::string> out;
    for (const Entry &e : ring_fill::entries(r)) out.push_back(e.text);
    return out;
}

TEST(Dump, LinesReachTheRingsTheCriteriaChoose) {
    // A 33-byte dump splits into a 32-byte line l1 and a one-byte line l2 under one prefix. The
    // private ring takes every line, the D: line included. The main ring takes only the T: lines.
    // Component ring 98 takes only the dump made with ID 98, and ring 99 stays empty.
    ISOLATED({
        ring_fill::arm();
        std::vector<unsigned char> data(33);
        for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(0x41 + i % 26);
        const std::string l1 = line(kPrefix, std::vector<unsigned char>(data.begin(), data.begin() + 32));
        const std::string l2 = line(kPrefix, {data[32]});
        const std::string d1 = line("VADMEL D:", {data[0]});

        xtr_dump_bytes(kPrefix.c_str(), data.data(), 32);
        xtr_dump_bytes_cb(98, kPrefix.c_str(), data.data(), 33);
        xtr_dump_bytes_cb(97, "VADMEL D:", data.data(), 1);  // D: not selected; 97: no buffer

        using V = std::vector<std::string>;
        EXPECT_EQ(texts(ring_fill::private_ring()), (V{l1, l1, l2, d1}));
        EXPECT_EQ(texts(ring_fill::main_ring()), (V{l1, l1, l2}));
        EXPECT_EQ(texts(ring_fill::component_ring(98)), (V{l1, l2}));
        EXPECT_EQ(texts(ring_fill::component_ring(99)), V{});
        // One identity for the whole dump, a time per line.
        for (const Entry &e : ring_fill::entries(ring_fill::private_ring())) {
            // Every private entry carries the dumping process and thread.
            EXPECT_EQ(e.pid, (uint64_t)xtr_getpid());
            EXPECT_EQ(e.tid, (uint64_t)xtr_gettid());
            // usecs is the microsecond part of the time, so it stays below one million.
            EXPECT_LT(e.usecs, 1000000u);
            // time holds a real clock reading in seconds, not zero.
            EXPECT_GT(e.time, 1700000000u);
        }
    });
}

// A blank criteria letter is complained about in both rings, and its bytes are then dumped into
// the private ring only. A null address gives a bad-pointer complaint in both rings even with a
// count of zero. A zero count, or one with its top bit set, stores nothing. No case changes errno.
TEST(Dump, ComplaintsAndRefusals) {
    // After the table, a prefix too short for the letter's place and a null prefix each give a
    // complaint followed by their dump, the null one dumped as an empty prefix. A corrupt lock
    // word then makes the dump store nothing; its printed message is captured and dropped.
    ISOLATED({
        ring_fill::arm();
        const unsigned char bytes[4] = {1, 2, 3, 4};
        const std::string bad_letter =
            "XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX TRACE CRITERIA [ ] in [VADMEL  :]";
        const std::string bad_pointer =
            "XTRACE F: [VADMEL T:] #### BAD POINTER (0x00000000) PASSED TO xtr_dump_bytes ####";
        struct {
            const char *name;
            const char *prefix;
            const void *addr;
            uint32_t n;
            // The texts expected in the private and main rings, in order.
            std::vector<std::string> priv, main;
        } cases[] = {
            {"blank criteria letter: complaint, then the dump privately",
             "VADMEL  :", bytes, 4, {bad_letter, line("VADMEL  :", {1, 2, 3, 4})}, {bad_letter}},
            {"null address", "VADMEL T:", nullptr, 4, {bad_pointer}, {bad_pointer}},
            {"null address with no bytes", "VADMEL T:", nullptr, 0, {bad_pointer}, {bad_pointer}},
            {"no bytes", "VADMEL T:", bytes, 0, {}, {}},
            {"a count of 2^31 or more", "VADMEL T:", bytes, 0x80000000u, {}, {}},
            {"a count of 2^32 - 1", "VADMEL T:", bytes, 0xFFFFFFFFu, {}, {}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Both rings are emptied before each case, so each case sees only its own entries.
            for (const XtrRing &r : {ring_fill::private_ring(), ring_fill::main_ring()}) {
                *r.pbegin = 0;
                *r.pend = 0;
            }
            // errno is set to an odd value first, so any change made by the dump shows.
            errno = 1234;
            xtr_dump_bytes(c.prefix, c.addr, c.n);
            EXPECT_EQ(errno, 1234);
            EXPECT_EQ(texts(ring_fill::private_ring()), c.priv);
            EXPECT_EQ(texts(ring_fill::main_ring()), c.main);
        }
        // Prefixes too short to hold a criteria letter, or none at all, are
        // complained about and dumped without reading past their end.
        *xtr_hdrP.pbuffer = 0;
        xtr_hdrP.begin = 0;
        xtr_hdrP.end = 0;
        xtr_dump_bytes("abc", bytes, 4);
        xtr_dump_bytes(nullptr, bytes, 4);
        const std::vector<std::string> t = texts(ring_fill::private_ring());
        ASSERT_EQ(t.size(), 4u);
        EXPECT_EQ(t[1], line("abc", {1, 2, 3, 4}));
        EXPECT_EQ(t[3], line("", {1, 2, 3, 4}));

        // A refused lock drops the dump and keeps errno.
        const uint32_t end = xtr_hdrP.end;
        pxtr_hdr->semXtr.iSem = 7;
        testing::internal::CaptureStdout();
        errno = 77;
        xtr_dump_bytes(kPrefix.c_str(), bytes, 4);
        EXPECT_EQ(errno, 77);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(xtr_hdrP.end, end);
    });
}

// plant_foreign_block makes arming fail. Two dumps then store nothing, leave armed at 0 and the
// private ring's end at 0, and keep errno. The printed output is captured but not checked.
TEST(Dump, UnarmedProcessWhoseArmingFailsStoresNothing) {
    ISOLATED({
        ring_fill::plant_foreign_block();
        testing::internal::CaptureStdout();
        errno = 5;
        xtr_dump_bytes("VADMEL T:", "abc", 3);
        EXPECT_EQ(errno, 5);
        xtr_dump_bytes("VADMEL T:", "abc", 3);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(armed, 0u);
        EXPECT_EQ(xtr_hdrP.end, 0u);
    });
}

}  // namespace
