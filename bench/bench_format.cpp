// The trace formatter against the C library on a typical trace line.  The
// formatter is pure (no arming), so this runs outside any namespace.
//
//   ./build/bench/bench_format --benchmark_min_time=0.2
//
// Compare BM_mysprintf / BM_myvsnprintf_1016 with BM_snprintf: the target is
// at least twice as fast as snprintf.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

#include "xtr_internal.h"

namespace {

const char kLine[] = "VADMEL T: value %d of %s";

int bounded(char *dest, size_t cap, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = myvsnprintf(dest, cap, fmt, ap);
    va_end(ap);
    return n;
}

int unbounded(char *dest, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = myvsprintf(dest, fmt, ap);
    va_end(ap);
    return n;
}

void BM_mysprintf(benchmark::State &state) {
    char buf[1024];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mysprintf(buf, kLine, i++, "abc"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_mysprintf);

void BM_myvsprintf(benchmark::State &state) {
    char buf[1024];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(unbounded(buf, kLine, i++, "abc"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_myvsprintf);

// The trace call's form: bounded by the room behind the first 8 characters.
void BM_myvsnprintf_1016(benchmark::State &state) {
    char buf[1024];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bounded(buf, 1016, kLine, i++, "abc"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_myvsnprintf_1016);

void BM_snprintf(benchmark::State &state) {
    char buf[1024];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(snprintf(buf, sizeof buf, kLine, i++, "abc"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_snprintf);

}  // namespace

BENCHMARK_MAIN();
