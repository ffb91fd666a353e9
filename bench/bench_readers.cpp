/*
 * bench_readers.cpp - cost of the ways back out of the trace memory.
 *
 *   BM_trace_call         one xtr_trace of "VADMEL T: value %d of %s", the
 *                         yardstick for the dump line
 *   BM_dump_line          one 32-byte xtr_dump_bytes line (149 characters,
 *                         selected for the main ring)
 *   BM_fetch_main_ring    the whole main ring, filled to capacity with lines
 *                         of 60 characters, fetched into a buffer that holds
 *                         it all (the general reader, any process)
 *
 * The program moves itself into a private IPC namespace before it arms, so
 * the machine's own trace block never sees a benchmark line; it refuses to
 * run where it cannot.
 */
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "private_ipc.h"
#include "trace.h"
#include "xtr_internal.h"

namespace {

void BM_trace_call(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) xtr_trace("VADMEL T: value %d of %s", i++, "abc");
}
BENCHMARK(BM_trace_call);

void BM_dump_line(benchmark::State &state) {
    unsigned char bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = (unsigned char)(i * 7 + 0x30);
    for (auto _ : state) xtr_dump_bytes("VADMEL T:", bytes, sizeof bytes);
}
BENCHMARK(BM_dump_line);

// Fill the main ring until it has wrapped, so it is as full as it gets.
unsigned fill_main_ring() {
    char text[64];
    const uint16_t len = (uint16_t)snprintf(text, sizeof text, "%-60.60s", "VADMEL T: a line");
    const unsigned entries = 3 * XTR_MAIN_RING_SIZE / (XTR_ENTRY_OVERHEAD + len);
    for (unsigned i = 0; i < entries; ++i) {
        if (xtr_lock_buf() != 0) continue;
        xtr_add_entry(text, len, 1234, 1235, 1765000000 + i, i % 1000000);
        xtr_unlock_buf();
    }
    return entries;
}

void BM_fetch_main_ring(benchmark::State &state) {
    fill_main_ring();
    std::vector<char> buf(XTR_MAIN_RING_SIZE + 4096);
    SPRET rc;
    size_t bytes = 0;
    for (auto _ : state) {
        xtr_fetch_pid_tid(buf.data(), (unsigned)buf.size(), 0, 0, 0, &rc);
        benchmark::DoNotOptimize(buf.data());
    }
    size_t lines = 0;
    for (size_t at = 0; at < buf.size() && buf[at]; at += strlen(&buf[at]) + 1, ++lines)
        bytes = at + strlen(&buf[at]) + 1;
    state.counters["lines"] = (double)lines;
    state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_fetch_main_ring)->Unit(benchmark::kMicrosecond);

// Before main and before anything arms: a private IPC namespace, or no run.
const bool kPrivateIpc = [] {
    if (bench_private_ipc("bench_readers")) return true;
    exit(1);
}();

}  // namespace

BENCHMARK_MAIN();
