/*
 * connect.cpp - every connection to a store: how it is opened and
 * configured, how it waits for another connection's lock, and how long one
 * operation may run.
 *
 * The file may have been written by anyone in the directory's group, so a
 * connection is opened as if its schema were hostile even though every read
 * and write first checks it (schema_check.cpp): SQLITE_OPEN_NOFOLLOW (the
 * path's last component may not be a symbolic link; the directory is
 * resolved before, files.cpp), the defensive flag (no writable_schema, no
 * journal_mode=OFF, no writes to shadow tables), an untrusted schema (no
 * function or virtual table in a trigger, view, default or index that is
 * not innocuous), and triggers, views and extension loading switched off:
 * our schema has no trigger and no view, so a planted one can never run,
 * not even in the moment between a check and a statement.
 *
 * The run limit.  A progress handler, called every kProgressSteps virtual
 * machine instructions, stops the running statement (SQLITE_INTERRUPT) once
 * the operation's deadline has passed; an interrupted write rolls its
 * transaction back, so the write lock is released.  Time spent waiting for
 * a lock moves the deadline on, and so does time a caller spends between
 * rows (Timed::exclude): the limit is on the work the store itself does.
 */
#include <time.h>
#include <unistd.h>

#include "store_internal.h"

namespace vstore {

namespace {

constexpr int kProgressSteps = 1000;

int past_deadline(void *arg) {
    Watch &w = *static_cast<Watch *>(arg);
    if (w.deadline_us == 0 || monotonic_us() < w.deadline_us) return 0;
    w.expired = true;
    return 1;
}

}  // namespace

int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

/* Waiting for a lock another connection holds.  SQLite's busy_timeout backs
 * off to sleeps of 100 ms; with dozens of writers each holding the write
 * lock for a few milliseconds, a waiter that looks only every 100 ms can
 * find it taken every time and give up after the timeout while others come
 * and go.  This one looks every 1 to 2 ms (jittered, so that waiters do not
 * move in step) until kBusyTimeoutMs have passed since the wait began. */
int busy_wait(void *arg, int count) {
    Watch &w = *static_cast<Watch *>(arg);
    const int64_t now = monotonic_us();
    if (count == 0) w.wait_since_us = now;
    if (now - w.wait_since_us >= int64_t{kBusyTimeoutMs} * 1000) return 0;
    if (w.jitter == 0) w.jitter = static_cast<uint32_t>(getpid()) * 2654435761u | 1;
    w.jitter ^= w.jitter << 13;
    w.jitter ^= w.jitter >> 17;
    w.jitter ^= w.jitter << 5;
    struct timespec ts = {0, static_cast<long>(1000 + w.jitter % 1000) * 1000};
    nanosleep(&ts, nullptr);
    if (w.deadline_us) w.deadline_us += monotonic_us() - now;
    return 1;
}

int connect(Db &db, const std::string &resolved, bool write, Watch &w) {
    const int mode = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    int rc = db.open(resolved, mode | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (rc != SQLITE_OK) return rc;
    sqlite3 *h = db.get();
    const struct {
        int option, value;
    } config[] = {
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
        {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    };
    for (const auto &c : config) {
        int now = -1;
        rc = sqlite3_db_config(h, c.option, c.value, &now);
        if (rc != SQLITE_OK) return rc;
        if (now != c.value) return SQLITE_MISUSE; /* a library that cannot do this */
    }
    sqlite3_busy_handler(h, busy_wait, &w);
    sqlite3_progress_handler(h, kProgressSteps, past_deadline, &w);
    return SQLITE_OK;
}

}  // namespace vstore
