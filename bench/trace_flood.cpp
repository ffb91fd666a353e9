/*
 * trace_flood.cpp - a writer that traces flat out, for the whole-command
 * benchmarks of xtrctl (bench/xtrctl.sh):
 *
 *   trace_flood N [RING [LENGTH [calls]]]
 *
 * traces N lines of LENGTH characters (default 60) with xtr_trace, or with
 * xtr_trace_cb into component ring RING (98 or 99; 0 for none), and prints
 * the lines per second it achieved.  With "calls" the lines read as
 * function calls, an entry, a line and an exit in turn, as timelines pair
 * them (xtrctl show -o trace-event).  It arms tracing, so it refuses to run
 * in the machine's own IPC namespace: start it under `unshare -i`.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: trace_flood N [RING [LENGTH]]\n");
        return 2;
    }
    if (!private_namespace()) {
        fprintf(stderr, "trace_flood: run it in a private IPC namespace (unshare -i)\n");
        return 1;
    }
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
