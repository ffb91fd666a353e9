// The trace lock: an uncontended lock+unlock, and the throughput of several
// processes x threads that each lock, store one trace entry in the main ring
// and unlock, against one thread alone.
//
// Arms tracing, so it runs only in a private IPC namespace (it enters one
// itself when started as root):
//     ./build/bench/bench_lock --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "private_ipc.h"
#include "trace.h"
#include "xtr_internal.h"

namespace {

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

const char kLine[] = "VADMEL T: value 12345 of abc";

void store_one(int32_t pid, int32_t tid) {
    xtr_add_entry(kLine, sizeof kLine - 1, pid, tid, 1700000000, 1);
}

void BM_LockUnlock(benchmark::State &state) {
    for (auto _ : state) {
        xtr_lock_buf();
        xtr_unlock_buf();
    }
}
BENCHMARK(BM_LockUnlock);

void BM_LockStoreUnlock(benchmark::State &state) {
    int32_t pid = xtr_getpid(), tid = xtr_gettid();
    for (auto _ : state) {
        if (xtr_lock_buf() == 0) {
            store_one(pid, tid);
            xtr_unlock_buf();
        }
    }
}
BENCHMARK(BM_LockStoreUnlock);

/* procs processes x threads threads, each locking, storing one entry and
 * unlocking kPerThread times, all released at once; the time is from the
 * start signal to the last worker's finish (process and thread start-up is
 * not counted).  Reports nanoseconds per lock round trip over the whole
 * group (lower is better) and the group's rate. */
struct Board {
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<int> done;
    double finished;
};

void BM_Throughput(benchmark::State &state) {
    const int procs = (int)state.range(0), threads = (int)state.range(1);
    const long kPerThread = 200000;
    Board *b = (Board *)mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    double total = 0;
    long ops = 0;
    for (auto _ : state) {
        new (b) Board();
        std::vector<pid_t> kids;
        for (int p = 0; p < procs; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                std::vector<std::thread> ts;
                for (int t = 0; t < threads; t++)
                    ts.emplace_back([b] {
                        int32_t me = xtr_getpid(), tid = xtr_gettid();
                        b->ready++;
                        while (!b->go) sched_yield();
                        for (long i = 0; i < kPerThread; i++) {
                            if (xtr_lock_buf() != 0) continue;
                            store_one(me, tid);
                            xtr_unlock_buf();
                        }
                        if (++b->done == b->ready) b->finished = now_s();
                    });
                for (auto &t : ts) t.join();
                _exit(0);
            }
            kids.push_back(pid);
        }
        while (b->ready < procs * threads) usleep(100);
        double t0 = now_s();
        b->go = 1;
        for (pid_t k : kids) waitpid(k, nullptr, 0);
        double took = b->finished - t0;
        state.SetIterationTime(took);
        total += took;
        ops += (long)procs * threads * kPerThread;
    }
    munmap(b, sizeof(Board));
    state.counters["ns_per_lock"] = total * 1e9 / (double)ops;
    state.counters["locks_per_s"] = (double)ops / total;
}
BENCHMARK(BM_Throughput)
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({2, 1})
    ->Args({2, 2})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!bench_private_ipc(argv[0])) return 2;
    if (arm_trace() != 0) {
        fprintf(stderr, "arming failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
