// Ring readers against arbitrary ring content.  Each input picks a ring
// (main, component 98 or 99, private), its begin and end (values above the
// capacity included), the caller's buffer size and filter, and fills the ring
// from begin on with its remaining bytes; then every reader of that ring runs
// over it: xtr_fetch, the general reader, the component dump and the
// first-failure dump.  They must not crash, hang, or touch memory outside
// the ring and the caller's buffer: everything of the shared block a reader
// of that ring has no business with is poisoned for AddressSanitizer while
// the readers run, and the caller's buffer is a heap block of exactly the
// size passed.
//
// The process arms inside a private IPC namespace so the machine's own trace
// block is never touched; without one the harness refuses to run.
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ring_walk.h"
#include "xtr_internal.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint32_t take(size_t bytes) {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes && n; ++i, ++p, --n) v |= (uint32_t)*p << (8 * i);
        return v;
    }
};

// Poison the rings of the block, all but [keep_from, keep_to), so a reader
// that leaves its ring is caught.  The header fields and the component
// offsets stay readable: every reader needs them.
void poison_all_but(PTRACE_HDR h, size_t keep_from, size_t keep_to) {
    unsigned char *b = reinterpret_cast<unsigned char *>(h);
    const size_t rings = offsetof(TRACE_HDR, pbuffer);
    const size_t offsets = offsetof(TRACE_HDR, component_buffer_offsets);
    const size_t comps = offsetof(TRACE_HDR, component_buffers);
    ASAN_POISON_MEMORY_REGION(b + rings, offsets - rings);
    ASAN_POISON_MEMORY_REGION(b + comps, sizeof(TRACE_HDR) - comps);
    if (keep_to > keep_from) ASAN_UNPOISON_MEMORY_REGION(b + keep_from, keep_to - keep_from);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (unshare(CLONE_NEWIPC) != 0) {
        fprintf(stderr, "fuzz_rings: no private IPC namespace (need root); refusing to run\n");
        exit(1);
    }
    // The readers report repairs on standard output; keep the fuzzer's quiet.
    if (!freopen("/dev/null", "w", stdout)) exit(1);
    if (arm_trace() != 0) {
        fprintf(stderr, "fuzz_rings: arming failed\n");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    const PTRACE_HDR h = pxtr_hdr;
    const uint32_t choice = in.take(1);
    const int which = (int)(choice % 4);
    const int id = which == 1 ? 98 : which == 2 ? 99 : 0;
    // Now and then the component ring's offset in the block is damaged too.
    const uint32_t saved_offsets[2] = {h->component_buffer_offsets[0], h->component_buffer_offsets[1]};
    if (id != 0 && (choice & 0x80)) h->component_buffer_offsets[id - 98] = in.take(4);
    XtrRing r = id != 0 ? xtr_component_ring(h, id)
                : which == 0 ? xtr_main_ring(h)
                             : xtr_private_ring(&xtr_hdrP, XTR_PRIVATE_RING_SIZE);
    // Positions mostly inside the ring, now and then beyond it.
    const uint32_t begin = in.take(4) % (r.cap + 64);
    const uint32_t end = in.take(4) % (r.cap + 64);
    const uint32_t bufsize = in.take(3) % 70000;
    const uint32_t filter = in.take(1);
    const uint32_t tid = in.take(1);

    unsigned char *b = reinterpret_cast<unsigned char *>(h);
    size_t ring_from = 0, ring_to = 0;
    if (r.data) {
        memset(r.data, 0, r.cap + 2);
        // The rest of the input is the ring's content from begin on, wrapping.
        const uint32_t start = begin <= r.cap ? begin : 0;
        for (size_t i = 0; i < in.n && i < r.cap + 2; ++i)
            r.data[(start + i) % (r.cap + 2)] = in.p[i];
        *r.pbegin = begin;
        *r.pend = end;
        if (r.poldest) *r.poldest = begin;
        ring_from = (size_t)(r.data - b);
        ring_to = ring_from + r.cap + 2;
    }
    if (which == 3 || !r.data)
        poison_all_but(h, 0, 0);  // no ring of the block may be read
    else if (which == 0)
        poison_all_but(h, ring_from, ring_to);
    else
        poison_all_but(h, ring_from - sizeof(XTR_COMPONENT_BUFFER_FIXED_PART), ring_to);

    char *out = static_cast<char *>(malloc(bufsize ? bufsize : 1));
    SPRET rc;
    const pid_t own = xtr_getpid();
    const pid_t pids[4] = {0, own, (pid_t)(filter >> 2), -1};
    const pid_t pid = which == 3 ? own : pids[filter % 4];
    xtr_fetch_pid_tid_clr_opt(out, bufsize, pid, (pid_t)(tid % 3), id, (int)(filter & 1) && id != 0,
                              &rc);
    if (which == 0) {
        unsigned n;
        xtr_fetch(out, 1, bufsize, &n, &rc);
        FILE *devnull = fopen("/dev/null", "w");
        xtr_emergency_buffer_dump(devnull);
        fclose(devnull);
    }
    if (id != 0) {
        xtr_dump_component_buffer(id, filter & 2 ? 1 : 0);
    }
    free(out);
    ASAN_UNPOISON_MEMORY_REGION(b, sizeof(TRACE_HDR));
    h->component_buffer_offsets[0] = saved_offsets[0];
    h->component_buffer_offsets[1] = saved_offsets[1];
    return 0;
}
