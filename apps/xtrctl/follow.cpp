/*
 * follow.cpp - `xtrctl follow`: the main ring as it grows, as `journalctl -f`
 * shows a journal: the last N lines, then every new line until interrupted.
 *
 * It is the machine's continuous consumer (reader_consumer.cpp has the
 * protocol): registered, it drains the ring whenever the writers post the
 * event semaphore and at least every 100 ms, so quiet traffic shows
 * promptly.  The lock is held only while a drain copies; formatting and
 * writing happen on the copy, so a slow terminal slows this command, never
 * the writers -- unless --priority asks the writers to throttle instead of
 * overwriting lines it has not read.
 *
 * Every line arrives once, in order; lines overwritten before they were read
 * are reported, never skipped silently: on standard error in the line forms,
 * in band as {"lost": N, ...} in JSON.  SIGINT, SIGTERM, SIGHUP or a closed
 * output end it after one last drain, so that every line appended before is
 * printed or reported lost; then the registration is withdrawn and the exit
 * value is 0.
 *
 * --resume goes on where the registration it takes over stood (a follower
 * that died, or one displaced with --take-over): the lines that follower
 * never read come first, with the number overwritten meanwhile.  And when
 * it stops, it parks its registration instead of withdrawing it (after the
 * last drain, the mark where it stopped), so that the next --resume -- a
 * service restarted by systemd -- delivers every line traced meanwhile or
 * reports it lost.  A block
 * that appears while follow waits for one -- at the start, or after the block
 * it followed was removed (noticed within about a second, and reported) --
 * is new to it, so all of its lines are delivered the same way.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <fmt/core.h>

#include "commands.h"
#include "common.h"
#include "term.h"
#include "time_arg.h"

namespace xtrctl {

namespace {

constexpr int kTimerMs = 100;       // drain at least this often
constexpr int kLockMs = 1000;       // one try for the lock, then try again
constexpr int kBlockPollMs = 200;   // while no block exists
constexpr int kPresenceMs = 500;    // how often the block is checked to be still at the key
constexpr size_t kFlushAt = 1 << 16;
constexpr uint32_t kBusyLines = 32;  // a drain this large is followed by another at once

void on_stop(int) { g_stop = 1; }

void install_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;  // no SA_RESTART: a blocked wait or write returns
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a closed output shows as EPIPE
}

void sleep_ms(int ms) {
    const struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Attach once the block exists; kDone, -1 (stopped) or the exit value.
 * *fresh tells whether it appeared only while this waited. */
int wait_for_block(xtr_attachment &a, bool said, bool *fresh) {
    for (;;) {
        const int rc = xtr_attach(&a, XTR_ATTACH_WRITE);
        if (rc != XTR_READ_NO_BLOCK) return rc == XTR_READ_OK ? kDone : attach(a, XTR_ATTACH_WRITE);
        *fresh = true;
        if (!said) {
            error(fmt::format("no trace block on this machine yet (key {:#x}); waiting for one "
                              "to appear",
                              XTR_SHM_KEY));
            said = true;
        }
        if (g_stop) return -1;
        sleep_ms(kBlockPollMs);
        if (g_stop) return -1;
    }
}

/* Whether a failed lock is worth waiting for: held (a writer recovers a
 * dead holder's lock) or holding no lock state at all (a writer resets a
 * corrupt word), or a wait cut short by a signal. */
bool lock_wait(int rc) {
    return rc == XTR_READ_BUSY || rc == XTR_READ_NOT_TRACE || rc == XTR_READ_INTERRUPTED;
}

void say_waiting(const xtr_attachment &a) {
    const int32_t word = a.hdr->semXtr.iSem;
    if (word == 1 || word == 2)
        error(fmt::format("waiting for the trace lock, held by {}", lock_owner(a)));
    else
        error(fmt::format("waiting for the trace lock, whose word is corrupt ({})", word));
}

/* Register, waiting while the lock cannot be had; kDone, -1 (stopped) or
 * the exit value. */
int register_consumer(xtr_attachment &a, const ViewOptions &o, bool fresh, xtr_consumer &c,
                      xtr_snapshot &backlog) {
    const int flags = (o.priority ? XTR_CONSUMER_PRIORITY : 0) |
                      (o.take_over ? XTR_CONSUMER_TAKE_OVER : 0) |
                      (o.resume ? XTR_CONSUMER_RESUME : 0) | (fresh ? XTR_CONSUMER_FROM_MARK : 0);
    bool said = false;
    for (;;) {
        const int rc = xtr_consumer_register(&a, flags, kLockMs, &c, &backlog);
        if (rc == XTR_READ_OK) break;
        if (rc == XTR_READ_CONSUMER_LIVE) {
            error(fmt::format("process {} is already following the trace; use --take-over to "
                              "displace it",
                              c.previous));
            return kUsage;
        }
        if (!lock_wait(rc)) return failed(rc, "follow");
        if (g_stop) return -1;
        if (rc != XTR_READ_INTERRUPTED && !said) {
            say_waiting(a);
            said = true;
        }
        if (rc == XTR_READ_NOT_TRACE) sleep_ms(kTimerMs);  // refused at once: no busy loop
    }
    if (c.previous != 0) {
        const char *resuming = c.resumed ? ", resuming where it stopped" : "";
        if (c.previous_state == XTR_PROC_PARKED) {
            if (c.resumed) error(fmt::format("resuming where follower process {} stopped", c.previous));
        } else if (c.previous_state == XTR_PROC_ALIVE)
            error(fmt::format("taking over from consumer process {}{}", c.previous, resuming));
        else
            error(fmt::format("taking over from consumer process {}, which is no longer "
                              "running{}",
                              c.previous, resuming));
    }
    return kDone;
}

class Follower {
public:
    Follower(const ViewOptions &o)
        : o_(o), render_(o.format, o.utc, app::colour_wanted(1), "main",
                         o.format == Format::Json ? host_name() : "") {}

    /* Render records, writing out whenever a good piece has gathered; every
     * record is rendered even once stopping, so the last flush has it.
     * False once output has ended. */
    bool print(const xtr_record *r, uint32_t n) {
        const bool filtered = o_.filters.any();
        for (uint32_t i = 0; i < n && !out_.broken(); ++i) {
            if (filtered && !o_.filters.wants(r[i])) continue;
            render_.entry(out_.buf, r[i]);
            if (out_.buf.size() >= kFlushAt) out_.flush();
        }
        return !out_.broken();
    }

    /* Write out the rest: before waiting, so nothing lingers unseen. */
    bool flush() { return out_.buf.empty() || out_.flush(); }

    /* What registration found: the lines behind the mark after the number
     * lost before them (resumed), or the last -n lines. */
    bool backlog(const xtr_consumer &c, const xtr_snapshot &s) {
        warn_damage(s);
        if (c.resumed) return lost(c.lost) && print(s.records, s.n) && flush();
        for (const xtr_record *r : select_last(s, o_.filters, o_.lines))
            render_.entry(out_.buf, *r);
        return flush();
    }

    bool drained(const xtr_consumer &c) {
        damage(c.drained);
        return lost(c.lost) && print(c.drained.records, c.drained.n);
    }

    bool lost(uint64_t n) {
        if (n == 0) return true;
        if (render_.format() == Format::Json) {
            render_.lost(out_.buf, n);
            return true;
        }
        // The warning goes after the lines before the loss.
        flush();
        error(fmt::format("{} line{} lost (overwritten in the main ring before they were read)", n,
                          n == 1 ? "" : "s"));
        return !out_.broken();
    }

    /* The block went away: what its writers still add cannot be counted. */
    void removed() {
        if (render_.format() == Format::Json) {
            const app::usec_t now = app::now_usec();
            out_.buf += fmt::format("{{\"lost\":null,\"reason\":\"trace block removed\","
                                    "\"timestamp\":\"{}\",\"ring\":\"main\"}}\n",
                                    app::iso_time(now / 1000000, now % 1000000, true));
        }
        flush();
        error("the trace block was removed; lines still written to it cannot be read; waiting "
              "for a new block");
    }

    void damage(const xtr_snapshot &s) {
        // Reported when it changes, not on every drain.
        if (s.damage == last_damage_) return;
        last_damage_ = s.damage;
        warn_damage(s);
    }

    const Out &out() const { return out_; }

private:
    const ViewOptions &o_;
    Renderer render_;
    Out out_;
    int last_damage_ = 0;
};

enum class End { Stopped, TakenOver, Removed, Failed };

/* Drain the block until a signal, a closed output, a takeover or the
 * block's removal ends it (the last drain of a removed block included). */
End follow_block(xtr_attachment &a, xtr_consumer &c, Follower &f, int *exit_value) {
    bool said_busy = false;
    int64_t next_check = now_ms() + kPresenceMs;
    while (!g_stop && !f.out().broken()) {
        bool gone = false;
        if (now_ms() >= next_check) {
            gone = !xtr_attachment_current(&a);
            next_check = now_ms() + kPresenceMs;
        }
        const int rc = xtr_consumer_drain(&c, kLockMs);
        if (rc == XTR_READ_TAKEN_OVER) {
            f.flush();
            error(fmt::format("process {} has taken the registration over; stopping", c.previous));
            return End::TakenOver;
        }
        if (rc == XTR_READ_OK) {
            said_busy = false;
            f.drained(c);
        } else if (lock_wait(rc) && rc != XTR_READ_INTERRUPTED) {
            if (!said_busy) say_waiting(a);
            said_busy = true;
        } else if (!lock_wait(rc)) {
            *exit_value = failed(rc, "follow");
            return End::Failed;
        }
        if (gone) return End::Removed;
        // While lines pour in, drain again at once: waiting for the writers'
        // post lets count pass 100, and from there every append costs its
        // writer a semaphore call.
        const bool busy = rc == XTR_READ_OK && c.drained.n >= kBusyLines;
        if (!busy) f.flush();
        if (!g_stop && !busy) xtr_consumer_wait(&c, kTimerMs);
    }
    return End::Stopped;
}

/* After a stop: the lines appended before it, printed or counted lost. */
void last_drain(xtr_consumer &c, Follower &f) {
    const int rc = xtr_consumer_drain(&c, kLockMs);
    if (rc == XTR_READ_OK)
        f.drained(c);
    else if (rc != XTR_READ_TAKEN_OVER)
        error("the last lines could not be read: the trace lock could not be had in time");
}

}  // namespace

int run_follow(const ViewOptions &o) {
    install_handlers();
    Follower f(o);
    bool said = false, fresh = false;
    int exit_value = kDone;
    for (;;) {
        xtr_attachment a;
        int rc = wait_for_block(a, said, &fresh);
        if (rc != kDone) return rc < 0 ? kDone : rc;
        xtr_consumer c;
        xtr_snapshot backlog;
        rc = register_consumer(a, o, fresh, c, backlog);
        if (rc != kDone) {
            xtr_detach(&a);
            return rc < 0 ? kDone : rc;
        }
        f.backlog(c, backlog);
        xtr_snapshot_free(&backlog);

        const End end = follow_block(a, c, f, &exit_value);
        if (end == End::Stopped) last_drain(c, f);
        if (end == End::Removed) f.removed();
        // Lines drained but not yet written are written still (a second
        // signal interrupts a write that blocks).
        if (!f.out().broken()) f.flush();
        // A follower that resumes leaves its registration for the next one
        // to resume from, so that nothing traced while none runs is skipped.
        if (end == End::TakenOver)
            xtr_snapshot_free(&c.drained);
        else if (o.resume && end != End::Removed)
            xtr_consumer_park(&c, kLockMs);
        else
            xtr_consumer_unregister(&c, kLockMs);
        xtr_detach(&a);
        if (end != End::Removed || g_stop || f.out().broken()) break;
        // Whatever block is found from now on was made after the removal.
        said = true;
        fresh = true;
    }
    if (f.out().broken() && f.out().error_number() != EPIPE) {
        error(fmt::format("cannot write the output: {}", strerror(f.out().error_number())));
        return kNoBlock;
    }
    return exit_value;
}

}  // namespace xtrctl
