/*
 * reader_support.h - helpers for the tests of libxtr's reading side: an
 * attachment that is released at the end of a scope, a copy of a ring's
 * bytes and positions to prove that looking changed nothing, and the
 * creation of a block by another process (so the test process itself stays
 * unarmed, as a reader is).
 */
#ifndef VADMEL_TESTS_READER_SUPPORT_H
#define VADMEL_TESTS_READER_SUPPORT_H

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reader.h"
#include "ring_fill.h"
#include "trace_block.h"

namespace rs {

struct Attached {
    xtr_attachment a;
    int rc;
    explicit Attached(int mode = XTR_ATTACH_WRITE) : rc(xtr_attach(&a, mode)) {}
    ~Attached() { xtr_detach(&a); }
    xtr_attachment *operator->() { return &a; }
    xtr_attachment *get() { return &a; }
};

struct Snapshot {
    xtr_snapshot s;
    int rc;
    Snapshot(xtr_attachment *a, int ring, int timeout_ms = 1000)
        : rc(xtr_snapshot_take(a, ring, timeout_ms, &s)) {}
    ~Snapshot() { xtr_snapshot_free(&s); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < s.n; ++i)
            out.emplace_back(s.records[i].text, s.records[i].text_length);
        return out;
    }
    std::vector<std::string> problems() const {
        char p[8][XTR_PROBLEM_LEN];
        const int n = xtr_snapshot_problems(&s, p, 8);
        return std::vector<std::string>(p, p + n);
    }
};

/* A ring's storage and positions, to compare before and after. */
struct RingImage {
    std::vector<unsigned char> bytes;
    uint32_t begin = 0, end = 0, oldest = 0;
    explicit RingImage(const XtrRing &r) {
        if (!r.data) return;
        bytes.assign(r.data, r.data + r.cap + 2);
        begin = *r.pbegin;
        end = *r.pend;
        if (r.poldest) oldest = *r.poldest;
    }
    bool operator==(const RingImage &o) const {
        return bytes == o.bytes && begin == o.begin && end == o.end && oldest == o.oldest;
    }
};

/* Create the block from a child process that arms, traces each text as
 * "READER T: <text>" and exits, so that the caller remains unarmed. */
inline void create_from_child(const std::vector<std::string> &lines = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        if (arm_trace() != 0) _exit(1);
        for (const auto &l : lines) xtr_trace("READER T: %s", l.c_str());
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

inline pid_t reaped_child() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

inline std::string texts_joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &t : v) s += t + "\n";
    return s;
}

}  // namespace rs

#endif
