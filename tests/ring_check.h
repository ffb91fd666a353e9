/*
 * ring_check.h - read a trace ring directly, the way a reader walks it, and
 * check it on the way: the chain from begin must reach end exactly, every
 * entry must lie inside the ring and be whole (its length word equals 48 plus
 * its text length, the text is followed by its NUL), and the chain may wrap
 * at most once.  Tests use it on quiet rings (no writer running).
 */
#ifndef VADMEL_TESTS_RING_CHECK_H
#define VADMEL_TESTS_RING_CHECK_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "trace.h"
#include "xtr_internal.h"

namespace ringcheck {

struct Entry {
    uint32_t offset;
    uint16_t length;
    int64_t pid;
    int64_t tid;
    uint64_t time;
    uint64_t usecs;
    std::string text;
};

struct Ring {
    const volatile unsigned char *data = nullptr;
    uint32_t cap = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
};

struct Walk {
    std::string problem;  // empty when the ring is sound
    std::vector<Entry> entries;
    std::vector<uint32_t> markers;  // wrap markers the chain passed
    bool sound() const { return problem.empty(); }
};

inline uint16_t read16(const volatile unsigned char *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
inline uint64_t read64(const volatile unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/* With corrupt_wraps, a length word that would carry the chain past the
 * capacity counts as the wrap marker the writers take it for, so a ring
 * given with such a word can be followed as the writers see it. */
inline Walk walk(const Ring &r, bool corrupt_wraps = false) {
    Walk w;
    if (r.begin > r.cap || r.end > r.cap) {
        w.problem = "position beyond capacity: begin=" + std::to_string(r.begin) +
                    " end=" + std::to_string(r.end);
        return w;
    }
    uint32_t pos = r.begin;
    int wraps = 0;
    while (pos != r.end) {
        uint16_t len = read16(r.data + pos);
        if (corrupt_wraps && pos != 0 && (uint64_t)pos + len > r.cap) len = 0;
        if (len == 0) {
            if (pos == 0) {
                w.problem = "chain stops at offset 0 before end=" + std::to_string(r.end);
                return w;
            }
            if (++wraps > 1) {
                w.problem = "chain wraps twice";
                return w;
            }
            w.markers.push_back(pos);
            pos = 0;
            continue;
        }
        if (len < XTR_ENTRY_OVERHEAD || (uint64_t)pos + len > r.cap) {
            w.problem = "bad length " + std::to_string(len) + " at " + std::to_string(pos);
            return w;
        }
        if (pos < r.end && pos + len > r.end && (wraps > 0 || r.begin <= r.end)) {
            w.problem = "entry at " + std::to_string(pos) + " steps over end";
            return w;
        }
        // Quiet rings only: read the entry as plain memory, in bulk.
        const unsigned char *e = const_cast<const unsigned char *>(r.data + pos);
        Entry en;
        en.offset = pos;
        en.length = len;
        en.pid = (int64_t)read64(e + offsetof(TRACE_ENTRY, pid));
        en.tid = (int64_t)read64(e + offsetof(TRACE_ENTRY, tid));
        en.time = read64(e + offsetof(TRACE_ENTRY, time));
        en.usecs = read64(e + offsetof(TRACE_ENTRY, usecs));
        uint32_t n = len - XTR_ENTRY_OVERHEAD;
        if (memchr(e + XTR_ENTRY_HEAD, 0, n) != nullptr) {
            w.problem = "torn entry at " + std::to_string(pos) + ": NUL inside its text";
            return w;
        }
        en.text.assign((const char *)e + XTR_ENTRY_HEAD, n);
        if (e[XTR_ENTRY_HEAD + n] != '\0') {
            w.problem = "torn entry at " + std::to_string(pos) + ": text not terminated";
            return w;
        }
        w.entries.push_back(std::move(en));
        pos += len;
        if (w.entries.size() > r.cap / XTR_ENTRY_OVERHEAD + 1) {
            w.problem = "chain does not reach end";
            return w;
        }
    }
    return w;
}

inline Ring main_ring() {
    PTRACE_HDR h = pxtr_hdr;
    return Ring{h->pbuffer, XTR_MAIN_RING_SIZE, h->begin, h->end};
}

inline Ring private_ring() {
    return Ring{xtr_hdrP.pbuffer, XTR_PRIVATE_RING_SIZE, xtr_hdrP.begin, xtr_hdrP.end};
}

inline Ring component_ring(int id) {
    PTRACE_HDR h = pxtr_hdr;
    int i = id - XTR_FIRST_COMPONENT_BUFFER;
    // Buffer 99's head is not 4-byte aligned: read its fields byte-wise.
    const unsigned char *fp = h->component_buffers + h->component_buffer_offsets[i];
    uint32_t begin, end;
    memcpy(&begin, fp + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, begin), sizeof begin);
    memcpy(&end, fp + offsetof(XTR_COMPONENT_BUFFER_FIXED_PART, end), sizeof end);
    return Ring{fp + sizeof(XTR_COMPONENT_BUFFER_FIXED_PART), componentBufferSizes[i], begin, end};
}

inline std::vector<std::string> texts(const Walk &w) {
    std::vector<std::string> t;
    for (const auto &e : w.entries) t.push_back(e.text);
    return t;
}

}  // namespace ringcheck

#endif
