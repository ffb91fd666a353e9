/*
 * trace_flood.cpp - a writer that traces flat out, for the whole-command
 * benchmarks of xtrctl (bench/xtrctl.sh, bench/consumer_gone.sh):
 *
 *   trace_flood N [RING [LENGTH [calls]]]
 *   trace_flood -t SECONDS [INTERVAL_MS]
 *
 * The first form traces N lines of LENGTH characters (default 60) with
 * xtr_trace, or with xtr_trace_cb into component ring RING (98 or 99; 0 for
 * none), and prints the lines per second it achieved.  With "calls" the
 * lines read as function calls, an entry, a line and an exit in turn, as
 * timelines pair them (xtrctl show -o trace-event).  The second form traces
 * 60-character lines for SECONDS and prints, every INTERVAL_MS (default
 * 100), the end of the interval (seconds since the Epoch) and the rate
 * within it in lines per second, so that a script can line the rate up with
 * what it did to a consumer meanwhile.  It arms tracing, so it refuses to
 * run in the machine's own IPC namespace: start it under `unshare -i`.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "private_ipc.h"
#include "trace.h"

/* It must share the namespace of the xtrctl it is measured with, so it
 * cannot enter one of its own.  Where the namespace of process 1 cannot be
 * read (some containers), the caller names the host's namespace in
 * XTR_HOST_IPC_NS (the inode of its /proc/self/ns/ipc before `unshare -i`). */
static bool private_namespace() {
    const char *host = getenv("XTR_HOST_IPC_NS");
    if (!host || !*host) return !bench_in_host_ipc_namespace();
    struct stat self;
    return stat("/proc/self/ns/ipc", &self) == 0 && self.st_ino != strtoull(host, nullptr, 10);
}

static double seconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The writer counts with plain stores; a sampler thread reads the count. */
static int timed(double duration, int interval_ms) {
    std::atomic<long> written{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        const struct timespec step = {interval_ms / 1000, (long)(interval_ms % 1000) * 1000000L};
        long before = 0;
        double t0 = seconds(CLOCK_MONOTONIC);
        while (!done.load(std::memory_order_relaxed)) {
            nanosleep(&step, nullptr);
            const long now_written = written.load(std::memory_order_relaxed);
            const double t1 = seconds(CLOCK_MONOTONIC);
            printf("%.3f %.0f\n", seconds(CLOCK_REALTIME), (double)(now_written - before) / (t1 - t0));
            fflush(stdout);
            before = now_written;
            t0 = t1;
        }
    });
    const double end = seconds(CLOCK_MONOTONIC) + duration;
    for (long i = 0;; ++i) {
        xtr_trace("FLOOD  T: %010ld........................................", i);
        written.store(i + 1, std::memory_order_relaxed);
        if ((i & 63) == 0 && seconds(CLOCK_MONOTONIC) >= end) break;
    }
    done = true;
    sampler.join();
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: trace_flood N [RING [LENGTH [calls]]] | -t SECONDS [INTERVAL_MS]\n");
        return 2;
    }
    if (!private_namespace()) {
        fprintf(stderr, "trace_flood: run it in a private IPC namespace (unshare -i)\n");
        return 1;
    }
    if (strcmp(argv[1], "-t") == 0 && argc > 2)
        return timed(atof(argv[2]), argc > 3 && atoi(argv[3]) > 0 ? atoi(argv[3]) : 100);
    const long n = atol(argv[1]);
    const int ring = argc > 2 ? atoi(argv[2]) : 0;
    const int length = argc > 3 ? atoi(argv[3]) : 60;
    // "FLOOD  T: 0000000000" is 20 characters; the rest is padding (the
    // facility's formatter takes no '*' width).
    static char pad[1024];
    const int n_pad = length > 20 ? (length - 20 < 1000 ? length - 20 : 1000) : 0;
    for (int i = 0; i < n_pad; ++i) pad[i] = '.';
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const bool calls = argc > 4 && strcmp(argv[4], "calls") == 0;
    static const char *const kForms[] = {"FLOOD  T: %010ld%s", "FLOOD  T: -> step(%010ld%s",
                                         "FLOOD  T: %010ld%s", "FLOOD  T: <- step %010ld%s"};
    for (long i = 0; i < n; ++i) {
        const char *form = kForms[calls ? 1 + i % 3 : 0];
        if (ring)
            xtr_trace_cb(ring, form, i, pad);
        else
            xtr_trace(form, i, pad);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("%ld lines in %.3f s: %.0f lines/s\n", n, s, (double)n / s);
    return 0;
}
