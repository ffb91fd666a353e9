/*
 * common.h - what xtrctl's subcommands share: exit values, one-line errors,
 * attaching with the right message, and the standard output sink.
 */
#ifndef XTRCTL_COMMON_H
#define XTRCTL_COMMON_H

#include <signal.h>

#include <string>

#include "reader.h"

namespace xtrctl {

/* Exit values (an interface: documented in --help and xtrctl(1)). */
enum Exit {
    kDone = 0,
    kNoBlock = 1,   // no trace block on this machine; also output that cannot be written
    kUsage = 2,     // usage error, or a request the block's state refuses
    kNotTrace = 3,  // not a trace block, damaged beyond reading, lock not to be had
    kDenied = 4     // permission denied
};

/* Set by SIGINT, SIGTERM and SIGHUP once follow has installed its handlers. */
extern volatile sig_atomic_t g_stop;

/* "xtrctl: " and the message on standard error, as one line. */
void error(const std::string &message);

/* Attach in mode; on failure print the cause and return the exit value
 * (kDone on success). */
int attach(xtr_attachment &a, int mode);

/* The exit value for a failed library call, after printing what failed. */
int failed(int rc, const std::string &what);

/* Standard output, written with write(2) in large pieces: a closed pipe ends
 * output quietly, and a write interrupted by a stop signal gives up for now,
 * keeping what it has not written. */
class Out {
public:
    std::string buf;
    /* Write out what buf holds; false once output is closed or broken. */
    bool flush();
    bool broken() const { return broken_; }
    int error_number() const { return errno_; }

private:
    bool broken_ = false;
    int errno_ = 0;
};

}  // namespace xtrctl

#endif
