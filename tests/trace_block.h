/*
 * trace_block.h - a shared trace block and helpers for the lock and ring
 * tests.  Only ever used inside a sandboxed child (private IPC namespace), so
 * the block created here is never the machine's own.
 */
#ifndef VADMEL_TESTS_TRACE_BLOCK_H
#define VADMEL_TESTS_TRACE_BLOCK_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox.h"
#include "xtr_internal.h"

/* A scenario in a sandboxed child that starts from a freshly armed block,
 * named h in the body. */
#define ISOLATED_BLOCK(h, ...)                  \
    ISOLATED({                                  \
        PTRACE_HDR h = block::create();         \
        ASSERT_NE(h, nullptr);                  \
        __VA_ARGS__                             \
    })
#define ISOLATED_MOUNTS_BLOCK(h, ...)           \
    ISOLATED_MOUNTS({                           \
        PTRACE_HDR h = block::create();         \
        ASSERT_NE(h, nullptr);                  \
        __VA_ARGS__                             \
    })

namespace block {

/* Arm the process (inside the sandbox's private IPC namespace, so the
 * block it creates is never the machine's own) and return the block. */
inline PTRACE_HDR create() {
    if (arm_trace() != 0) return nullptr;
    return pxtr_hdr;
}

/* Captures what the code under test prints on standard output. */
class Stdout {
public:
    Stdout() {
        fflush(stdout);
        saved_ = dup(1);
        fd_ = memfd_create("captured_stdout", 0);
        dup2(fd_, 1);
    }
    ~Stdout() { restore(); }
    /* Everything printed so far; ends the capture, so that failures of the
     * test itself are seen again. */
    std::string text() {
        if (saved_ < 0) return text_;
        fflush(stdout);
        std::string s;
        char buf[4096];
        for (off_t at = 0;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, at);
            if (n <= 0) break;
            s.append(buf, (size_t)n);
            at += n;
        }
        text_ = s;
        restore();
        return s;
    }
    void restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
    int fd_ = -1;
    std::string text_;
};

inline std::string read_file(const char *path) {
    std::string s;
    FILE *f = fopen(path, "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

/* One entry as found in a ring. */
struct Entry {
    uint32_t at;
    uint16_t length;
    uint64_t pid, tid, time, usecs;
    std::string text;
};

/* Walk a ring's chain from begin to end by the ring rules.  Fails the test
 * (and stops) on anything a sound ring cannot hold. */
inline std::vector<Entry> walk(const unsigned char *data, uint32_t cap, uint32_t begin,
                               uint32_t end) {
    std::vector<Entry> out;
    uint32_t i = begin;
    int wraps = 0;
    while (i != end) {
        uint16_t len;
        memcpy(&len, data + i, 2);
        if (len == 0) {
            EXPECT_NE(i, 0u) << "chain ended at offset 0 before reaching end " << end;
            if (i == 0 || ++wraps > 1) break;
            i = 0;
            continue;
        }
        EXPECT_GE(len, XTR_ENTRY_OVERHEAD) << "at " << i;
        EXPECT_LE(i + len, cap) << "entry at " << i << " leaves the ring";
        if (len < XTR_ENTRY_OVERHEAD || i + len > cap) break;
        Entry e;
        e.at = i;
        e.length = len;
        memcpy(&e.pid, data + i + 8, 8);
        memcpy(&e.tid, data + i + 16, 8);
        memcpy(&e.time, data + i + 24, 8);
        memcpy(&e.usecs, data + i + 32, 8);
        const char *msg = (const char *)data + i + XTR_ENTRY_HEAD;
        size_t n = len - XTR_ENTRY_OVERHEAD;
        EXPECT_EQ(msg[n], '\0') << "entry at " << i << " is not terminated";
        e.text.assign(msg, strnlen(msg, n));
        out.push_back(e);
        i += len;
        if (out.size() > cap / XTR_ENTRY_OVERHEAD + 1) {
            ADD_FAILURE() << "chain does not reach end";
            break;
        }
    }
    return out;
}

}  // namespace block

#endif
