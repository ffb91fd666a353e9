/*
 * test_command.cpp - the vadmel command end to end: the real binary, run
 * inside private IPC and mount namespaces, with a fake log command at the log
 * command's path; plus what the built executable carries (module information
 * section, exported symbols).
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "elf_file.h"
#include "sandbox.h"
#include "vadmel_test_util.h"
#include "vadmelp.h"

namespace {

// Standard error is compared with this text as a whole, so the usage line is written with no
// newline after it.
const std::string kUsage = "Usage: vadmel \"SEALLogData String\"";
// These are the first and last lines the command puts in the ring for its own process; a run that
// stops early leaves only kFirst.
const std::string kFirst = "VADMEL T: -> vadmel(main)";
const std::string kLast = "VADMEL T: <- vadmel(main)";
// This is every list value in the test-mode sample: five three-letter items, each closed by "|",
// 20 characters in all.
const std::string kSampleList = "ABC|DEF|XYZ|CCC|DDD|";
// The fake log command writes this file when FAKE_LOG_RECORD names it, and vt::records reads back
// its argv, environment and descriptors; if the file is absent, the log command never ran.
const char *kRecord = "/opt/omvu/record";
// Standard error starts with this when the log command cannot be started; the system's reason text
// and a newline follow.
const std::string kCannotRun = "vadmel: cannot run /opt/omvu/vadmel: ";

// Splits a quoted property string into key and value pairs, in order. It expects the text to open
// and close with a quote and every pair to end in ";", as the sample does. For "\"a=1;b=;\"" the
// inner text is "a=1;b=;", giving (a, 1) and then (b, empty).
std::vector<std::pair<std::string, std::string>> pairs_of(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> out;
    // Drops the opening and closing quote characters.
    std::string inner = text.substr(1, text.size() - 2);
    size_t at = 0;
    while (at < inner.size()) {
        size_t semi = inner.find(';', at);
        std::string pair = inner.substr(at, semi - at);
        // The key ends at the first "=", so a value may itself contain "=".
        size_t eq = pair.find('=');
        out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        at = semi + 1;
    }
    return out;
}

// rfind with position 0 can only match at the start, so this is a prefix test; an indexed key such
// as "pCecMT.3" matches through its dotted prefix.
bool is_list_key(const std::string &key) {
    for (const char *k : {"pLocCode.", "pCecMT.", "pCecMS.", "pLocales.", "pMessages.",
                          "pClusterMTMS.", "pFixPackageInfo"})
        if (key.rfind(k, 0) == 0) return true;
    return false;
}

TEST(CommandTestMode, PrintsTheSampleTwiceAndTracesEntryAndExit) {
    // The block runs in private IPC and mount namespaces, so the trace ring and the files under
    // /opt/omvu belong to this run only. Test mode prints the same property string twice, as out1
    // and out2, and nothing on standard error; the length, the opening pairs and the pair count
    // pin the sample exactly.
    ISOLATED_MOUNTS({
        vt::Run r = vt::vadmel({"test"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.rfind("out1=", 0), 0u) << r.out;
        size_t nl = r.out.find('\n');
        ASSERT_NE(nl, std::string::npos);
        std::string text = r.out.substr(5, nl - 5);
        EXPECT_EQ(r.out, "out1=" + text + "\nout2=" + text + "\n");
        EXPECT_EQ(text.size(), 2257u);
        EXPECT_EQ(text.front(), '"');
        EXPECT_EQ(text.back(), '"');
        EXPECT_EQ(text.rfind("\"pCallHomeCandidate=HOMECANDIDATE;CalledHome=4;numOfFRULists=2;"
                             "pFRUListData=*;",
                             0),
                  0u);
        auto pairs = pairs_of(text);
        EXPECT_EQ(pairs.size(), 91u);
        int lists = 0;
        for (const auto &[key, value] : pairs) {
            // Only list values are compared here; the other values are left unchecked.
            if (!is_list_key(key)) continue;
            // The count must reach 2 + 2 * 5 + 1 = 13. The allocation test below finds these same
            // 13 lists as 21-byte requests: the 20-character list plus one byte.
            lists++;
            EXPECT_EQ(value, kSampleList) << key;
        }
        EXPECT_EQ(lists, 2 + 2 * 5 + 1);

        EXPECT_EQ(vt::ring_texts(r.pid),
                  (std::vector<std::string>{kFirst, "VADMEL T: vadmel `test'", kLast}));
    });
}

/* The sample's allocations, traced with the unit and line of each request. */
TEST(CommandTestMode, AllocationTracingFollowsTheEnvironmentSwitch) {
    // Setting KOVNA_TRACE_MEMCALLS, even to an empty value, turns on allocation tracing. The 16
    // requests (one record, two arrays, 13 lists) each give a request line and a result line, so
    // 32 lines sit between the argument line and the exit line. The record comes first; the
    // two-entry FRU list and node arrays may come anywhere after it.
    ISOLATED_MOUNTS({
        vt::Run r = vt::vadmel({"test"}, {"KOVNA_TRACE_MEMCALLS="});
        EXPECT_EQ(r.status, 0);
        auto texts = vt::ring_texts(r.pid);
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[0], kFirst);
        EXPECT_EQ(texts[1], "VADMEL T: vadmel `test'");
        EXPECT_EQ(texts.back(), kLast);
        std::vector<std::string> heap(texts.begin() + 2, texts.end() - 1);
        /* record, two arrays, 2 + 2 * 5 + 1 lists: one pair of lines each */
        ASSERT_EQ(heap.size(), 2u * 16u);
        std::regex before(R"(HEAPI__F: -> malloc\(size:(\d+) bytes, file: vadmel line number:(\d+)\))");
        std::regex after(R"(HEAPI__F: <- malloc at 0x([0-9A-F]{8}) successful for (\d+) bytes)");
        std::vector<int> sizes;
        for (size_t i = 0; i < heap.size(); i += 2) {
            // Lines come in pairs. The request line carries the size and the source line number;
            // the result line carries the address as eight upper-case hex digits and the size
            // again.
            std::smatch b, a;
            ASSERT_TRUE(std::regex_match(heap[i], b, before)) << heap[i];
            ASSERT_TRUE(std::regex_match(heap[i + 1], a, after)) << heap[i + 1];
            // Within each pair, the size asked for and the size reported must agree.
            EXPECT_EQ(b[1], a[2]);
            EXPECT_GT(std::stoi(b[2]), 0);
            sizes.push_back(std::stoi(b[1]));
            // An all-zero address would be the result line of a failed request.
            EXPECT_NE(a[1], "00000000") << "every allocation succeeded";
        }
        EXPECT_EQ(sizes[0], static_cast<int>(sizeof(SAELLogData)));
        EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 21), 13);
        EXPECT_EQ(std::count(sizes.begin(), sizes.end(), static_cast<int>(2 * sizeof(FRUListData))), 1);
        EXPECT_EQ(std::count(sizes.begin(), sizes.end(), static_cast<int>(2 * sizeof(NodeData))), 1);
    });
    // The same run with the variable unset leaves no allocation lines at all.
    ISOLATED_MOUNTS({
        vt::Run r = vt::vadmel({"test"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(vt::ring_texts(0, "HEAPI__").empty());
    });
}

// Zero, two and three arguments are all wrong counts. Each gives exit value 1, the usage text and
// only the entry trace line, because the command stops before its exit trace and before submitting
// anything.
TEST(CommandUsage, WrongArgumentCountGivesUsageAndExitOne) {
    const std::vector<std::vector<std::string>> cases = {{}, {"test", "test"}, {"a", "b", "c"}};
    for (const auto &args : cases) {
        ISOLATED_MOUNTS({
            ASSERT_TRUE(vt::install_fake_log_command());
            vt::Run r = vt::vadmel(args, {std::string("FAKE_LOG_RECORD=") + kRecord});
            EXPECT_EQ(r.exit_value(), 1) << args.size() << " arguments";
            EXPECT_EQ(r.err, kUsage);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(vt::ring_texts(r.pid), std::vector<std::string>{kFirst});
            EXPECT_FALSE(vt::exists(kRecord)) << "nothing was submitted";
        });
    }
}

/* The log command gets "vadmel" and the property string exactly as made,
 * with the caller's environment and open files. */
TEST(CommandSubmission, LogCommandReceivesNameAndTextByteForByte) {
    // The test-mode text is fed back in as the argument, so the log command must receive a text of
    // the known length, unchanged. The fake records its argv, environment and open descriptors.
    // This lets the test find the marked variable with its blanks and the descriptor, numbered 9
    // or higher, that is handed to vt::run.
    ISOLATED_MOUNTS({
        ASSERT_TRUE(vt::install_fake_log_command());
        vt::Run sample = vt::vadmel({"test"});
        std::string text = sample.out.substr(5, sample.out.find('\n') - 5);
        ASSERT_EQ(text.size(), 2257u);

        int fd = open("/opt/omvu/inherited", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        int kept = fcntl(fd, F_DUPFD_CLOEXEC, 9);
        vt::Run r = vt::run(VADMEL_BIN, {"vadmel", text},
                            {std::string("FAKE_LOG_RECORD=") + kRecord, "MARK=value with blanks"},
                            kept);
        EXPECT_EQ(r.status, 0);
        auto recs = vt::records(kRecord);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].argv, (std::vector<std::string>{"vadmel", text}));
        EXPECT_NE(std::find(recs[0].env.begin(), recs[0].env.end(), "MARK=value with blanks"),
                  recs[0].env.end());
        EXPECT_NE(std::find(recs[0].fds.begin(), recs[0].fds.end(), std::to_string(kept)),
                  recs[0].fds.end());
        EXPECT_EQ(vt::ring_texts(r.pid).back(), kLast);
    });
}

/* Letter case matters ("TEST" is a property string), and the empty text
 * parses like any other: both submit the record of defaults. */
TEST(CommandSubmission, TextsWithoutKeysSubmitTheDefaultRecord) {
    // None of these arguments has a key that is read, so the record keeps its defaults and
    // vt::kDefaultText is submitted. The trace quotes the argument between ` and ' and reports
    // sysrc 0 comp_rc 0.
    for (const std::string arg : {"TEST", "", "Test", "garbage without pairs"}) {
        ISOLATED_MOUNTS({
            ASSERT_TRUE(vt::install_fake_log_command());
            vt::Run r = vt::vadmel({arg}, {std::string("FAKE_LOG_RECORD=") + kRecord});
            EXPECT_EQ(r.status, 0) << arg;
            EXPECT_EQ(r.out, "");
            auto recs = vt::records(kRecord);
            ASSERT_EQ(recs.size(), 1u) << arg;
            EXPECT_EQ(recs[0].argv, (std::vector<std::string>{"vadmel", vt::kDefaultText}));
            EXPECT_EQ(vt::ring_texts(r.pid),
                      (std::vector<std::string>{kFirst, "VADMEL T: vadmel `" + arg + "'",
                                                "VADMEL T: sysrc 0 comp_rc 0", kLast}));
        });
    }
}

/* The exit value maps the log command's wait status as shells do; the trace
 * keeps the raw status. */
TEST(CommandSubmission, ExitValueFollowsTheLogCommand) {
    struct Case {
        const char *name;
        std::vector<std::string> env;
        bool install;
        // This is the value a shell would show for the log command.
        int exit_value;
        // This is the wait status exactly as the trace prints it after "sysrc".
        int raw_status;
    };
    // A normal exit N is traced as N shifted left 8 bits, so exit 3 gives 768. Death by signal S
    // is traced as S and exits 128 + S, so SIGTERM gives 15 and 143. A missing log command makes
    // the forked child exit 127, traced as 32512.
    const Case cases[] = {
        {"exits 0", {}, true, 0, 0},
        {"exits 3", {"FAKE_LOG_EXIT=3"}, true, 3, 3 << 8},
        {"exits 255", {"FAKE_LOG_EXIT=255"}, true, 255, 255 << 8},
        {"killed by SIGTERM", {"FAKE_LOG_SIGNAL=15"}, true, 128 + 15, 15},
        {"killed by SIGKILL", {"FAKE_LOG_SIGNAL=9"}, true, 128 + 9, 9},
        {"missing", {}, false, 127, 127 << 8},
    };
    for (const Case &c : cases) {
        // Each case gets fresh namespaces, so without the install the log command's path holds
        // nothing.
        ISOLATED_MOUNTS({
            if (c.install) {
                ASSERT_TRUE(vt::install_fake_log_command());
            }
            vt::Run r = vt::vadmel({vt::kDefaultText}, c.env);
            EXPECT_EQ(r.exit_value(), c.exit_value) << c.name;
            auto texts = vt::ring_texts(r.pid);
            ASSERT_EQ(texts.size(), 4u) << c.name;
            EXPECT_EQ(texts[2], "VADMEL T: sysrc " + std::to_string(c.raw_status) + " comp_rc 0")
                << c.name;
            EXPECT_EQ(texts[3], kLast);
            EXPECT_EQ(r.err, c.install ? "" : kCannotRun + "No such file or directory\n") << c.name;
            if (!c.install) {
                /* The child that could not start the log command wrote its own
                 * closing lines with 127 before it ended. */
                std::vector<std::string> child;
                // Ring entries from any process other than the command's are the forked child's.
                for (const auto &e : vt::main_ring())
                    if (e.pid != r.pid) child.push_back(e.text);
                EXPECT_EQ(child, (std::vector<std::string>{"VADMEL T: sysrc 127 comp_rc 0", kLast}));
            }
        });
    }
}

/* A log command that is there but cannot be run is named with the reason,
 * and the exit value is still 127. */
TEST(CommandSubmission, LogCommandThatCannotRunIsNamedOnStandardError) {
    struct Case {
        const char *name;
        mode_t mode;
        const char *reason;
    };
    // Mode 0644 makes exec fail with the permission reason. Mode 0755 with content that is not a
    // program fails with the format reason. The exit value is 127 either way.
    for (const Case &c : {Case{"not executable", 0644, "Permission denied"},
                          Case{"not a program", 0755, "Exec format error"}}) {
        ISOLATED_MOUNTS({
            ASSERT_TRUE(vt::install_fake_log_command());
            if (c.mode == 0755) {
                // Overwrites the fake with bytes that are not a program; the path stays, so only
                // the exec fails.
                FILE *f = fopen(vt::kLogCommand, "w");
                ASSERT_NE(f, nullptr);
                fputs("\x01\x02 not an executable\n", f);
                fclose(f);
            }
            ASSERT_EQ(chmod(vt::kLogCommand, c.mode), 0);
            vt::Run r = vt::vadmel({vt::kDefaultText}, {"FAKE_LOG_EXIT=0"});
            EXPECT_EQ(r.exit_value(), 127) << c.name;
            EXPECT_EQ(r.err, kCannotRun + c.reason + "\n") << c.name;
        });
    }
}

/* A record that cannot become a property string is not submitted (exit 1, the
 * low bits of 28673); an argument that gives no record exits 4.  Neither
 * starts the log command. */
TEST(CommandSubmission, RecordsThatCannotBeSubmittedGiveTheirOwnExitValues) {
    struct Case {
        const char *name;
        std::string arg;
        int exit_value;
        std::string sysrc_line;
    };
    // The first case puts 9000 characters into one value, more than the property string can hold.
    // Its status 28673 is 0x7001, and an exit value keeps only the low 8 bits, 1. The second case
    // asks for 9000 nodes and gets no record at all, so it exits 4 with comp_rc 0.
    const Case cases[] = {
        {"text too long", "\"pCallHomeCandidate=" + std::string(9000, 'x') + ";\"", 1,
         "VADMEL T: sysrc 28673 comp_rc 28673"},
        {"no record", "numOfNodes=9000;pNodeData=*;", 4, "VADMEL T: sysrc 4 comp_rc 0"},
    };
    for (const Case &c : cases) {
        // In both cases the record file must stay absent and exactly four trace lines appear.
        ISOLATED_MOUNTS({
            ASSERT_TRUE(vt::install_fake_log_command());
            vt::Run r = vt::vadmel({c.arg}, {std::string("FAKE_LOG_RECORD=") + kRecord});
            EXPECT_EQ(r.exit_value(), c.exit_value) << c.name;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(vt::exists(kRecord)) << c.name << ": the log command ran";
            auto texts = vt::ring_texts(r.pid);
            ASSERT_EQ(texts.size(), 4u) << c.name;
            EXPECT_EQ(texts[2], c.sysrc_line) << c.name;
            EXPECT_EQ(texts[3], kLast);
        });
    }
}

/* ---- What the executable carries ---------------------------------------- */

Elf load_vadmel() { return Elf::load(VADMEL_BIN); }

// Reads the module information section of the built binary. Each record lies between an
// @@MODULE_INFO_<KEY>_BEGIN@@ marker and its _END@@ marker and is closed by a NUL. It starts at a
// section offset divisible by 32, with only zero bytes since the previous record, and the five
// keys appear in the listed order.
TEST(CommandExecutable, ModuleInformationRecordsInOrderOn32ByteBoundaries) {
    Elf elf = load_vadmel();
    // A load that produced less than an ELF header stops the test here, before any section lookup.
    ASSERT_GT(elf.data.size(), sizeof(Elf64_Ehdr));
    const Elf64_Shdr *sec = elf.find(".common_module_info");
    ASSERT_NE(sec, nullptr);
    // The section is allocated but not writable, so the records are part of the loaded, read-only
    // image.
    EXPECT_TRUE(sec->sh_flags & SHF_ALLOC);
    EXPECT_FALSE(sec->sh_flags & SHF_WRITE) << "the record is read-only";
    std::string body = elf.contents(*sec);

    // The build directory is recorded with " (Private)" after it, and SUMMARY joins the driver
    // name and this text with one space.
    const std::string dir = std::string(VADMEL_BUILD_DIR) + " (Private)";
    const std::string driver = VADMEL_DRIVER_NAME;
    struct Rec {
        const char *key, *symbol;
        std::string value;
        bool is_pattern;
    };
    const Rec recs[] = {
        {"COPYRIGHT", "__tesqamoduleinfo__copyright", "[^@]+", true},
        {"DRIVER", "__tesqamoduleinfo__driver", driver, false},
        {"BUILDDATA", "__tesqamoduleinfo__builddata",
         "Module vadmel was built on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} at [0-9]{2}:[0-9]{2}:[0-9]{2}",
         true},
        {"BUILDDIR", "__tesqamoduleinfo__builddir", dir, false},
        {"SUMMARY", "__tesqamoduleinfo__summary", driver + " " + dir, false},
    };
    // Maps each name in the static symbol table to its entry.
    auto symtab = elf.symbols(".symtab");
    // Holds the offset just past the previous record's NUL. Searching from here enforces the order
    // and lets the gap be checked for zero bytes.
    size_t at = 0;
    for (const Rec &rec : recs) {
        std::string begin = std::string("@@MODULE_INFO_") + rec.key + "_BEGIN@@";
        std::string end = std::string("@@MODULE_INFO_") + rec.key + "_END@@";
        size_t b = body.find(begin, at);
        ASSERT_NE(b, std::string::npos) << rec.key;
        EXPECT_EQ(b % 32, 0u) << rec.key;
        EXPECT_TRUE(std::all_of(body.begin() + at, body.begin() + b, [](char c) { return c == 0; }))
            << "zero bytes before " << rec.key;
        // The end marker is searched for from the begin marker and must be followed by a NUL
        // inside the section.
        size_t e = body.find(end, b);
        ASSERT_NE(e, std::string::npos) << rec.key;
        ASSERT_LT(e + end.size(), body.size());
        EXPECT_EQ(body[e + end.size()], '\0');
        std::string value = body.substr(b + begin.size(), e - b - begin.size());
        if (rec.is_pattern)
            EXPECT_TRUE(std::regex_match(value, std::regex(rec.value))) << rec.key << ": " << value;
        else
            EXPECT_EQ(value, rec.value) << rec.key;
        /* The symbol names the record and is sized to it. */
        auto s = symtab.find(rec.symbol);
        // A found symbol must sit at the section address plus the record's offset. It must span
        // from the begin marker through the closing NUL: a record at offset 64 whose end marker
        // finishes at 160 has size 97.
        if (s != symtab.end()) {
            EXPECT_EQ(s->second.st_value, sec->sh_addr + b) << rec.symbol;
            EXPECT_EQ(s->second.st_size, e + end.size() + 1 - b) << rec.symbol;
            EXPECT_EQ(ELF64_ST_BIND(s->second.st_info), STB_GLOBAL) << rec.symbol;
        } else {
            ADD_FAILURE() << rec.symbol << " missing from the symbol table";
        }
        // The next record may not start before this record's NUL.
        at = e + end.size() + 1;
    }
}

// The dynamic symbol table must hold each of the nine wanted names, and in the plain build nothing
// else.
TEST(CommandExecutable, ExportsExactlyTheSubmissionAndTraceGlobals) {
    Elf elf = load_vadmel();
    auto dyn = elf.symbols(".dynsym");
    const std::set<std::string> wanted = {"xplog_SAEL",     "xplog_surveillence_error",
                                          "pxtr_hdr",       "gl_trace_count",
                                          "gl_mytimestamp", "gl_ulTime",
                                          "gl_ulUsecs",     "gl_cpu_freq",
                                          "gl_arm_fail_seen"};
    for (const auto &name : wanted) EXPECT_EQ(dyn.count(name), 1u) << name << " not exported";
#ifdef VADMEL_SANITIZED
    // A sanitized build still checks the nine names above but skips the exact-set comparison.
    GTEST_SKIP() << "the sanitizer runtime exports its own symbols; exact set checked in the plain build";
#else
    std::set<std::string> got;
    for (const auto &[name, sym] : dyn) got.insert(name);
    EXPECT_EQ(got, wanted);
#endif
}

}  // namespace
