/*
 * bench_trace.cpp - cost of one trace call, and of its peers.
 *
 *   BM_xtr_trace          one xtr_trace of "VADMEL T: value %d of %s", selected
 *                         for the main ring, single thread
 *   BM_floor              what no trace call can avoid: one cycle-counter read,
 *                         one compare-and-swap and two copies of the already
 *                         formatted line (head and text) into two rings
 *   BM_spdlog_ring        the same line through spdlog into its in-memory ring
 *                         sink (when spdlog is installed)
 *   BM_lttng_ust_tracef   the same line through LTTng-UST tracef, into whatever
 *                         session is running (when LTTng-UST is installed;
 *                         bench/peers.sh starts one)
 *   BM_throughput/P/T     P processes with T threads each tracing at once,
 *                         reported as lines per second of all writers together
 *
 * Tracing arms against the SysV block of the IPC namespace the program runs
 * in.  The machine's own block must never see benchmark lines, so the program
 * moves itself into a private IPC namespace before anything is traced and
 * refuses to run if it cannot.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include "private_ipc.h"
#include "trace.h"

#ifdef VADMEL_HAVE_SPDLOG
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#endif
#ifdef VADMEL_HAVE_LTTNG_UST
#include <lttng/tracef.h>
#endif

namespace {

void BM_xtr_trace(benchmark::State &state) {
    xtr_trace("VADMEL T: benchmark arms");
    int i = 0;
    for (auto _ : state) xtr_trace("VADMEL T: value %d of %s", i++, "abc");
}
BENCHMARK(BM_xtr_trace);

// Two rings of the main and private ring's sizes, written the way the trace
// call writes: a 40-byte head and the text with its NUL, packed back to back.
struct FloorRing {
    unsigned char data[XTR_PRIVATE_RING_SIZE + 2];
    uint32_t end = 0;
    uint32_t cap;
    void put(const TRACE_ENTRY &head, const char *text, size_t n) {
        const uint32_t len = (uint32_t)(n + XTR_ENTRY_OVERHEAD);
        if (end + len >= cap) end = 0;
        memcpy(data + end, &head, XTR_ENTRY_HEAD);
        memcpy(data + end + XTR_ENTRY_HEAD, text, n + 1);
        end += len;
    }
};

void BM_floor(benchmark::State &state) {
    static FloorRing main_ring, private_ring;
    main_ring.cap = XTR_MAIN_RING_SIZE;
    private_ring.cap = XTR_PRIVATE_RING_SIZE;
    std::atomic<int> word{0};
    char line[64];
    const size_t n = (size_t)snprintf(line, sizeof line, "VADMEL T: value %d of %s", 12345, "abc");
    TRACE_ENTRY head{};
    head.length = (uint16_t)(n + XTR_ENTRY_OVERHEAD);
    head.pid = (uint64_t)getpid();
    head.tid = head.pid;
    for (auto _ : state) {
        head.time = __rdtsc();
        int expected = 0;
        word.compare_exchange_strong(expected, 1);
        main_ring.put(head, line, n);
        private_ring.put(head, line, n);
        word.store(0, std::memory_order_release);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_floor);

#ifdef VADMEL_HAVE_SPDLOG
void BM_spdlog_ring(benchmark::State &state) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    spdlog::logger logger("bench", sink);
    logger.set_level(spdlog::level::info);
    int i = 0;
    for (auto _ : state) logger.info("VADMEL T: value {} of {}", i++, "abc");
    benchmark::DoNotOptimize(sink->last_raw(1));
}
BENCHMARK(BM_spdlog_ring);
#endif

#ifdef VADMEL_HAVE_LTTNG_UST
void BM_lttng_ust_tracef(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) lttng_ust_tracef("VADMEL T: value %d of %s", i++, "abc");
}
BENCHMARK(BM_lttng_ust_tracef);
#endif

// Throughput: P processes x T threads, each writing kLines lines once a gate
// in shared memory opens; the time is from the gate to the last writer done.
constexpr int kLines = 100000;

struct Gate {
    std::atomic<int> ready;
    std::atomic<int> open;
    std::atomic<int> done;
};

void *throughput_thread(void *arg) {
    auto *g = (Gate *)arg;
    g->ready.fetch_add(1);
    while (g->open.load(std::memory_order_acquire) == 0) sched_yield();
    for (int i = 0; i < kLines; ++i) xtr_trace("VADMEL T: value %d of %s", i, "abc");
    g->done.fetch_add(1);
    return nullptr;
}

void BM_throughput(benchmark::State &state) {
    const int procs = (int)state.range(0);
    const int threads = (int)state.range(1);
    xtr_trace("VADMEL T: benchmark arms");  // the block exists before the writers fork
    auto *g = (Gate *)mmap(nullptr, sizeof(Gate), PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if ((void *)g == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    for (auto _ : state) {
        new (g) Gate{};
        pid_t pids[8];
        for (int p = 0; p < procs; ++p) {
            pids[p] = fork();
            if (pids[p] == 0) {
                pthread_t th[8];
                for (int t = 0; t < threads; ++t) pthread_create(&th[t], nullptr, throughput_thread, g);
                for (int t = 0; t < threads; ++t) pthread_join(th[t], nullptr);
                _exit(0);
            }
        }
        while (g->ready.load() < procs * threads) usleep(1000);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        g->open.store(1, std::memory_order_release);
        while (g->done.load(std::memory_order_acquire) < procs * threads) sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        for (int p = 0; p < procs; ++p) waitpid(pids[p], nullptr, 0);
        state.SetIterationTime((double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9);
    }
    state.SetItemsProcessed(state.iterations() * procs * threads * kLines);
    munmap(g, sizeof(Gate));
}
BENCHMARK(BM_throughput)->Args({1, 1})->Args({2, 2})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!bench_private_ipc(argv[0])) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
