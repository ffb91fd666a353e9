/*
 * private_ipc.h - the benchmarks that arm tracing must never reach the
 * machine's own trace block: before anything arms, they stay in the private
 * IPC namespace they were started in (`unshare -i`) or enter a new one.
 */
#ifndef VADMEL_BENCH_PRIVATE_IPC_H
#define VADMEL_BENCH_PRIVATE_IPC_H

#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>

// True when this process shares the IPC namespace of process 1.
inline bool bench_in_host_ipc_namespace() {
    struct stat self, init;
    if (stat("/proc/self/ns/ipc", &self) != 0 || stat("/proc/1/ns/ipc", &init) != 0) return true;
    return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

// False, with a message, when no private IPC namespace can be had (not root).
inline bool bench_private_ipc(const char *prog) {
    if (!bench_in_host_ipc_namespace() || unshare(CLONE_NEWIPC) == 0) return true;
    fprintf(stderr, "%s: cannot enter a private IPC namespace; run it as root, e.g. `unshare -i %s`\n",
            prog, prog);
    return false;
}

#endif
