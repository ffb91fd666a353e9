/*
 * bench_reader.cpp - cost of libxtr's reading side (what xtrctl runs on).
 *
 *   BM_lock_hold_main     how long a snapshot of the full main ring holds the
 *                         trace lock: lock, copy positions and chain, unlock
 *                         (what writers wait behind); manual time
 *   BM_snapshot_main      a whole snapshot of the full main ring: allocate,
 *                         copy under the lock, walk the copy, free
 *   BM_snapshot_ring99    the same for component ring 99, 2 MiB, full
 *   BM_drain_500          one consumer drain of 500 new lines (copy under
 *                         the lock, walk), the follow loop's unit of work
 *
 * The rings are filled with lines of 60 characters.  The program moves
 * itself into a private IPC namespace before it arms, so the machine's own
 * trace block never sees a benchmark line; it refuses to run where it cannot.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "private_ipc.h"
#include "reader_internal.h"
#include "xtr_internal.h"

namespace {

void fill(int ring, unsigned cap) {
    char text[64];
    const uint16_t len = (uint16_t)snprintf(text, sizeof text, "%-60.60s", "BENCH  T: a line");
    const unsigned entries = 2 * cap / (XTR_ENTRY_OVERHEAD + len);
    for (unsigned i = 0; i < entries; ++i) {
        if (xtr_lock_buf() != 0) continue;
        if (ring == XTR_RING_MAIN)
            xtr_add_entry(text, len, 1234, 1235, 1765000000 + i, i % 1000000);
        else
            xtr_add_entry_cb(ring, text, len, 1234, 1235, 1765000000 + i, i % 1000000);
        xtr_unlock_buf();
    }
}

struct Setup {
    xtr_attachment a;
    Setup() {
        if (arm_trace() != 0 || xtr_attach(&a, XTR_ATTACH_WRITE) != XTR_READ_OK) abort();
        fill(XTR_RING_MAIN, XTR_MAIN_RING_SIZE);
        fill(99, componentBufferSizes[1]);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

double seconds(const struct timespec &a, const struct timespec &b) {
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

void BM_lock_hold_main(benchmark::State &state) {
    xtr_attachment *a = &setup().a;
    xtr_snapshot s;
    XtrRing live;
    xtr_reader_ring(a, XTR_RING_MAIN, &live);
    if (!xtr_snapshot_alloc(&s, XTR_RING_MAIN, live.cap)) abort();
    for (auto _ : state) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        if (xtr_reader_lock(a, 1000) != XTR_READ_OK) abort();
        xtr_snapshot_copy(&s, live, a->hdr);
        xtr_reader_unlock(a);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.counters["bytes"] = (double)(s.end >= s.begin ? s.end - s.begin : s.capacity - s.begin + s.end);
    xtr_snapshot_free(&s);
}
BENCHMARK(BM_lock_hold_main)->UseManualTime()->Unit(benchmark::kMicrosecond);

void snapshot(benchmark::State &state, int ring) {
    xtr_attachment *a = &setup().a;
    uint32_t n = 0;
    for (auto _ : state) {
        xtr_snapshot s;
        if (xtr_snapshot_take(a, ring, 1000, &s) != XTR_READ_OK || !s.locked) abort();
        n = s.n;
        xtr_snapshot_free(&s);
    }
    state.counters["entries"] = n;
}
void BM_snapshot_main(benchmark::State &state) { snapshot(state, XTR_RING_MAIN); }
void BM_snapshot_ring99(benchmark::State &state) { snapshot(state, 99); }
BENCHMARK(BM_snapshot_main)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_snapshot_ring99)->Unit(benchmark::kMicrosecond);

void BM_drain_500(benchmark::State &state) {
    xtr_attachment *a = &setup().a;
    xtr_consumer c;
    if (xtr_consumer_register(a, 0, 1000, &c, nullptr) != XTR_READ_OK) abort();
    char text[64];
    const uint16_t len = (uint16_t)snprintf(text, sizeof text, "%-60.60s", "BENCH  T: a line");
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 500; ++i) {
            if (xtr_lock_buf() != 0) continue;
            xtr_add_entry(text, len, 1234, 1235, 1765000000, (uint64_t)i);
            xtr_unlock_buf();
        }
        state.ResumeTiming();
        if (xtr_consumer_drain(&c, 1000) != XTR_READ_OK || c.drained.n != 500) abort();
    }
    xtr_consumer_unregister(&c, 1000);
}
BENCHMARK(BM_drain_500)->Unit(benchmark::kMicrosecond);

// Before main and before anything arms: a private IPC namespace, or no run.
const bool kPrivateIpc = [] {
    if (bench_private_ipc("bench_reader")) return true;
    exit(1);
}();

}  // namespace

BENCHMARK_MAIN();
