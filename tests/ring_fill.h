/*
 * ring_fill.h - helpers for the reader tests: entries written by hand into a
 * ring of the armed process (so readers can be tested on exactly the content
 * a case needs, corrupt content included) and a failing arming.
 */
#ifndef VADMEL_TESTS_RING_FILL_H
#define VADMEL_TESTS_RING_FILL_H

#include <gtest/gtest.h>

#include <string.h>
#include <sys/shm.h>

#include <string>
#include <vector>

#include "ring_walk.h"
#include "sandbox.h"
#include "trace.h"
#include "xtr_internal.h"

namespace ring_fill {

struct Entry {
    std::string text;
    uint64_t pid = 43, tid = 44, time = 5, usecs = 7;
};

// Write e at pos as a writer would; returns the offset behind it.
inline uint32_t put(const XtrRing &r, uint32_t pos, const Entry &e) {
    const uint16_t len = (uint16_t)(XTR_ENTRY_OVERHEAD + e.text.size());
    unsigned char *p = r.data + pos;
    memcpy(p, &len, 2);
    memcpy(p + 8, &e.pid, 8);
    memcpy(p + 16, &e.tid, 8);
    memcpy(p + 24, &e.time, 8);
    memcpy(p + 32, &e.usecs, 8);
    memcpy(p + XTR_ENTRY_HEAD, e.text.c_str(), e.text.size() + 1);
    return pos + len;
}

// Append e at end (no wrapping: the tests keep their rings short).
inline void append(const XtrRing &r, const Entry &e) { *r.pend = put(r, *r.pend, e); }

inline void set_length(const XtrRing &r, uint32_t pos, uint16_t len) { memcpy(r.data + pos, &len, 2); }
inline uint16_t length_at(const XtrRing &r, uint32_t pos) {
    uint16_t len;
    memcpy(&len, r.data + pos, 2);
    return len;
}

// The entries of a ring, oldest first, as the readers' walker sees them.
inline std::vector<Entry> entries(const XtrRing &r) {
    std::vector<Entry> out;
    XtrWalk w;
    xtr_walk_start(&w, r);
    PMSG e;
    uint32_t pos, len;
    while (xtr_walk_next(&w, &e, &pos, &len) == XTR_STEP_ENTRY)
        out.push_back({std::string(e->msg, xtr_entry_text_length(e, len)), e->pid, e->tid, e->time,
                       e->usecs});
    return out;
}

// Arm (in an isolated child) and return the header; the rings start empty.
inline PTRACE_HDR arm() {
    EXPECT_EQ(arm_trace(), 0);
    return pxtr_hdr;
}

inline XtrRing main_ring() { return xtr_main_ring(pxtr_hdr); }
inline XtrRing component_ring(int id) { return xtr_component_ring(pxtr_hdr, id); }
inline XtrRing private_ring() { return xtr_private_ring(&xtr_hdrP, XTR_PRIVATE_RING_SIZE); }

// Leave a block with a wrong eyecatcher at the key, so that arming fails.
inline void plant_foreign_block() {
    int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    void *p = shmat(id, nullptr, 0);
    ASSERT_NE(p, (void *)-1);
    memcpy(p, "NOT A TRACE BLK!", 16);
    shmdt(p);
}

// The line a reader prints for e, without its NUL or line feed.
inline std::string line_of(const Entry &e) {
    char head[64];
    snprintf(head, sizeof head, "%010lu.%06lu %08lX:%08lX ", (unsigned long)e.time,
             (unsigned long)(e.usecs % 1000000), (unsigned long)(uint32_t)e.pid,
             (unsigned long)(uint32_t)e.tid);
    return head + e.text;
}

}  // namespace ring_fill

#endif
