/*
 * test_libraries.cpp - what the shared libraries carry: each exports exactly
 * the interface its installed headers declare (under its version node), is
 * named by its major version, and libxtr, which any process on the machine
 * may load, needs nothing at run time but the C library.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "elf_file.h"

namespace {

/* Exported names of a shared library (the version node's own symbol left
 * out). */
std::set<std::string> exports(const Elf &elf) {
    std::set<std::string> out;
    for (const auto &[name, sym] : elf.symbols(".dynsym"))
        if (sym.st_shndx != SHN_ABS) out.insert(name);
    return out;
}

/* Version definitions that the library carries (".gnu.version_d"). */
std::set<std::string> version_nodes(const Elf &elf) {
    std::set<std::string> out;
    for (const auto &[name, sym] : elf.symbols(".dynsym"))
        if (sym.st_shndx == SHN_ABS) out.insert(name);
    return out;
}

const std::set<std::string> kXtrInterface = {
    "pxtr_hdr", "gl_arm_fail_seen", "gl_cpu_freq", "gl_trace_count", "gl_ulTime", "gl_ulUsecs",
    "gl_mytimestamp", "componentBufferSizes", "xtr_mutex_sem",
    "xtr_get_hdr", "xtr_was_trace_running", "xtr_getpid", "xtr_gettid", "xtr_fork_child_init",
    "xtr_build_control_information", "xtr_lock_buf", "xtr_unlock_buf", "xtrWaitEventSem",
    "xtrResetEventSem", "xtrPostEventSem", "mysprintf", "xtr_trace", "xtr_trace_cb",
    "xtr_dump_bytes", "xtr_dump_bytes_cb", "xtr_fetch", "xtr_fetch_pid_tid_clr",
    "xtr_fetch_pid_tid", "xtr_fetch_tid", "xtr_fetch_pid", "xtr_dump_component_buffer",
    "actzmemdebug_malloc", "actzmemdebug_calloc", "actzmemdebug_realloc", "actzmemdebug_strdup",
    "actzmemdebug_free",
    // reader.h
    "xtr_attach", "xtr_detach", "xtr_reader_lock", "xtr_reader_unlock", "xtr_process_state",
    "xtr_process_state_name", "xtr_lock_state_name", "xtr_snapshot_take", "xtr_snapshot_free",
    "xtr_snapshot_problems", "xtr_status_read", "xtr_criteria_read", "xtr_criteria_set",
    "xtr_criteria_clear", "xtr_criteria_reset", "xtr_ring_clear", "xtr_consumer_register",
    "xtr_consumer_drain", "xtr_consumer_wait", "xtr_consumer_unregister", "xtr_consumer_park",
    "xtr_attachment_current", "xtr_ring_check",
};

const std::set<std::string> kVadmelInterface = {
    "setProperty", "getProperty", "buildKey", "itoa", "uitoa", "atoin", "atouin",
    "sizeof_nulllist", "nulllisttoa", "atonulllist", "vadmelp_makestr",
    "vadmelp_makeSAELLogData", "xplog_SAEL", "xplog_surveillence_error",
};

TEST(SharedLibraries, ExportExactlyTheirInterfaceUnderOneVersionNode) {
    const Elf xtr = Elf::load(XTR_SO), vadmel = Elf::load(VADMEL_SO);
    ASSERT_TRUE(xtr.valid() && vadmel.valid());
    EXPECT_EQ(exports(xtr), kXtrInterface);
    EXPECT_EQ(exports(vadmel), kVadmelInterface);
    EXPECT_EQ(version_nodes(xtr), std::set<std::string>{"XTR_1"});
    EXPECT_EQ(version_nodes(vadmel), std::set<std::string>{"VADMEL_1"});
}

TEST(SharedLibraries, AreNamedByTheirMajorVersion) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Elf::load(XTR_SO).dynamic_strings(DT_SONAME), V{"libxtr.so.1"});
    EXPECT_EQ(Elf::load(VADMEL_SO).dynamic_strings(DT_SONAME), V{"libvadmel.so.1"});
}

TEST(SharedLibraries, LibxtrNeedsOnlyTheCLibraryAtRunTime) {
#ifdef VADMEL_SANITIZED
    GTEST_SKIP() << "the sanitizer build links its runtimes; checked in the plain build";
#else
    using V = std::vector<std::string>;
    EXPECT_EQ(Elf::load(XTR_SO).dynamic_strings(DT_NEEDED), V{"libc.so.6"});
    EXPECT_EQ(Elf::load(VADMEL_SO).dynamic_strings(DT_NEEDED), V{"libc.so.6"});
#endif
}

}  // namespace
