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

/* The lock and the writers take the identity and the attachment from the
 * arming unit; these weak definitions give them the same answers (the kernel's
 * IDs, the block attached below) while that unit is not linked in. */
extern "C" {
__attribute__((weak)) volatile PTRACE_HDR pxtr_hdr = nullptr;
__attribute__((weak)) pid_t xtr_getpid(void) { return getpid(); }
__attribute__((weak)) pid_t xtr_gettid(void) { return (pid_t)syscall(SYS_gettid); }
}

/* RUN_ISOLATED with a void body, so that ASSERT_* may end the scenario. */
#define ISOLATED(...) RUN_ISOLATED([&]() { __VA_ARGS__ }();)
#define ISOLATED_MOUNTS(...) RUN_ISOLATED_MOUNTS([&]() { __VA_ARGS__ }();)
#define ISOLATED_FOR(mounts, timeout_s, ...) \
    RUN_ISOLATED_WITH(mounts, timeout_s, [&]() { __VA_ARGS__ }();)

namespace block {

/* Create (in the current, private IPC namespace) and attach a zeroed block
 * laid out as a creating process leaves it, with its event semaphore. */
inline PTRACE_HDR create() {
    int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | XTR_PERMS);
    if (id < 0) return nullptr;
    void *p = shmat(id, nullptr, 0);
    if (p == (void *)-1) return nullptr;
    PTRACE_HDR h = (PTRACE_HDR)p;
    memset(p, 0, XTR_HDR_SIZE);
    uint32_t off = 0;
    for (int i = 0; i < XTR_NUM_COMPONENT_BUFFERS; i++) {
        h->component_buffer_offsets[i] = off;
        PXTR_COMPONENT_BUFFER_FIXED_PART f =
            (PXTR_COMPONENT_BUFFER_FIXED_PART)(h->component_buffers + off);
        char eye[16] = {};
        snprintf(eye, sizeof eye, "TRACE BUF %d", XTR_FIRST_COMPONENT_BUFFER + i);
        memcpy(f->pszEyeCatcher, eye, sizeof eye);
        uint32_t cap = componentBufferSizes[i];
        memcpy((char *)f + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, length), &cap, 4);
        off += sizeof(XTR_COMPONENT_BUFFER_FIXED_PART) + cap + 2;
    }
    int sem = semget(XTR_SEM_KEY, 1, IPC_CREAT | XTR_PERMS);
    h->iEventSem = sem;
    memcpy(h->eyecatcher, "TRACE BUFFER\0\0\0\0", 16);
    h->bInitialized = 1;
    pxtr_hdr = h;
    return h;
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
