/*
 * vadmels.cpp - submission of a record to the external log command.
 *
 * Each submission forks one child that replaces itself with the log command
 * (path fixed, no search of PATH, argument vector "vadmel" and the property
 * string, environment and open files inherited) and waits for it.  The gate
 * counts the log commands this process has running; admission (test and
 * increment) is one compare-and-swap, so no two threads can both take the
 * tenth place.  Waiting callers poll every 0.2 s, which keeps the gate free of
 * any lock that a fork could leave held in the child.
 *
 * Guarantees beyond the bare fork/exec/wait:
 *  - if no child can be created, the admission is given back and the call
 *    answers 28673 (not carried out) in both codes;
 *  - a wait interrupted by a signal is resumed, so the child is always reaped
 *    and the gate place always returned;
 *  - a child whose log command cannot be started says so on standard error
 *    ("vadmel: cannot run /opt/omvu/vadmel: " and the error's text) before
 *    it returns 127 to its caller;
 *  - if the wait fails for any other reason (the caller set SIGCHLD to be
 *    ignored, so the kernel reaped the child itself), no status exists and
 *    the call answers 28673 in both codes rather than inventing one;
 *  - the gate counts this process's commands only: a child forked while
 *    they run (by this submission or by any other fork of the caller)
 *    starts with a count of 0, since no wait in the child will ever return
 *    the parent's places.
 */
#include "vadmels.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace {

/* Log commands of this process now running (between admission and reaping). */
std::atomic<int> count{0};

constexpr useconds_t kGatePollUsecs = 200000;

void admit() {
    int now = count.load();
    for (;;) {
        if (now >= MAX_PARALLEL) {
            usleep(kGatePollUsecs);
            now = count.load();
        } else if (count.compare_exchange_weak(now, now + 1)) {
            return;
        }
    }
}

void leave() { count.fetch_sub(1); }

void forget_parents_commands() { count.store(0); }
__attribute__((constructor)) void watch_forks() {
    pthread_atfork(nullptr, nullptr, forget_parents_commands);
}

}  // namespace

extern "C" {

SPRET xplog_SAEL(SAELLogData *saelLog, PSPRET comp_rc) {
    SPRET ignored = 0;
    if (comp_rc == nullptr) comp_rc = &ignored;
    *comp_rc = 0;

    char *text = vadmelp_makestr(saelLog);
    if (text == nullptr) {
        *comp_rc = VADMELS_NOT_DONE;
        return VADMELS_NOT_DONE;
    }

    admit();
    pid_t child = fork();
    if (child < 0) {
        leave();
        free(text);
        *comp_rc = VADMELS_NOT_DONE;
        return VADMELS_NOT_DONE;
    }
    if (child == 0) {
        char name[] = "vadmel";
        char *argv[] = {name, text, nullptr};
        execv(VADMELS_LOG_COMMAND, argv);
        /* Say why, or the submitter sees only the exit value 127.  One
         * write(2) of a ready line: nothing in this child may take a lock
         * that another thread of the parent held at fork time. */
        int err = errno;
        const char prefix[] = "vadmel: cannot run " VADMELS_LOG_COMMAND ": ";
        char line[256];
        size_t n = sizeof prefix - 1;
        memcpy(line, prefix, n);
        const char *why = strerrordesc_np(err);
        if (why == nullptr) why = "unknown error";
        size_t w = strnlen(why, sizeof line - n - 1);
        memcpy(line + n, why, w);
        n += w;
        line[n++] = '\n';
        ssize_t ignored_rc = write(STDERR_FILENO, line, n);
        (void)ignored_rc;
        errno = err;
        /* The child carries on in its caller with this result, its gate at 0
         * (watch_forks). */
        free(text);
        return VADMELS_EXEC_FAILED;
    }

    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(child, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    leave();
    free(text);
    if (reaped != child) {
        *comp_rc = VADMELS_NOT_DONE;
        return VADMELS_NOT_DONE;
    }
    return status;
}

SPRET xplog_surveillence_error(xplog_surveillence_error_block *surveillenceErrorPtr,
                               PSPRET comp_rc) {
    (void)surveillenceErrorPtr;
    if (comp_rc != nullptr) *comp_rc = VADMELS_NOT_DONE;
    return VADMELS_ALWAYS_FAILS;
}

}  // extern "C"
