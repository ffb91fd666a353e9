// Identity queries and the criteria decision, which sit on the path of every
// trace call.  The program arms tracing, so it first enters a private IPC
// namespace of its own and refuses to run where it cannot (run it as root).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "private_ipc.h"
#include "trace.h"
#include "xtr_internal.h"

static void BM_xtr_getpid(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(xtr_getpid());
}
BENCHMARK(BM_xtr_getpid);

static void BM_xtr_gettid(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(xtr_gettid());
}
BENCHMARK(BM_xtr_gettid);

static void BM_gettid_syscall(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_gettid));
}
BENCHMARK(BM_gettid_syscall);

static void set_criteria(int templates) {
    PTRACE_HDR h = xtr_get_hdr();
    for (int t = 0; t < XTR_NUM_TEMPLATES; ++t) {
        memcpy(h->template_[t].tc, t < templates ? "ZZZZZZ " : "       ", 7);
        memcpy(h->template_[t].criteria, "+   ", 4);
    }
    if (templates == 1) memcpy(h->template_[0].tc, "*      ", 7);
    xtr_build_control_information();
}

// Default criteria: the trace_all byte decides.
static void BM_pre_screen_default(benchmark::State &state) {
    set_criteria(1);
    for (auto _ : state) benchmark::DoNotOptimize(pre_screen("VADMEL T: value 1 of x"));
}
BENCHMARK(BM_pre_screen_default);

// Worst case: ten listed templates, none of which matches.
static void BM_pre_screen_ten_templates(benchmark::State &state) {
    set_criteria(10);
    for (auto _ : state) benchmark::DoNotOptimize(pre_screen("VADMEL T: value 1 of x"));
    set_criteria(1);
}
BENCHMARK(BM_pre_screen_ten_templates);

int main(int argc, char **argv) {
    if (!bench_private_ipc(argv[0])) return 1;
    if (arm_trace() != 0) return 1;
    xtr_gettid();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
