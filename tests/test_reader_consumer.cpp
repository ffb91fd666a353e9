// libxtr's continuous consumer: registration and its fields, the backlog
// taken in the same hold of the lock, drains that deliver every line exactly
// once and count every line they miss, the event semaphore, taking over a
// dead or (on request) a live registration, and withdrawing it.
#include <sys/sem.h>

#include <random>

#include "lock_support.h"
#include "reader_support.h"

namespace {

// Holds one consumer registration for the length of a test scope. Registration uses a 1000 ms lock
// bound, and an optional snapshot receives the backlog. The destructor unregisters only when
// registration returned XTR_READ_OK and c.a is non-null, so a refused registration is never
// withdrawn.
struct Consumer {
    xtr_consumer c;
    // Result of xtr_consumer_register: tests check it, and it gates the destructor.
    int rc;
    Consumer(xtr_attachment *a, int flags, xtr_snapshot *backlog = nullptr)
        : rc(xtr_consumer_register(a, flags, 1000, &c, backlog)) {}
    ~Consumer() {
        if (rc == XTR_READ_OK && c.a) xtr_consumer_unregister(&c, 1000);
    }
    // Drains with a 1000 ms bound and expects success. Each record's text is copied by
    // text_length, so the copy does not rely on a terminating NUL. c.c.lost is then read as the
    // count missed by this one drain.
    std::vector<std::string> drain() {
        EXPECT_EQ(xtr_consumer_drain(&c, 1000), XTR_READ_OK);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < c.drained.n; ++i)
            out.emplace_back(c.drained.records[i].text, c.drained.records[i].text_length);
        return out;
    }
};

// A priority registration writes pid, cont, cont_running and priority into the block, moves oldest
// to end and zeroes count. The three earlier lines come back as a backlog taken under the lock, so
// the drains that follow see only newer lines. Unregistering clears the four registration fields
// again.
TEST(ReaderConsumer, RegistersWithTheBacklogThenDrainsOnlyNewLines) {
    ISOLATED_BLOCK(h, {
        for (int i = 0; i < 3; ++i) xtr_trace("BEFORE T: %d", i);
        rs::Attached a;
        xtr_snapshot backlog;
        Consumer c(a.get(), XTR_CONSUMER_PRIORITY, &backlog);
        ASSERT_EQ(c.rc, XTR_READ_OK);
        EXPECT_EQ(h->pid, getpid());
        EXPECT_EQ(h->cont, 1);
        EXPECT_EQ(h->cont_running, 1);
        EXPECT_EQ(h->priority, 1);
        EXPECT_EQ(h->oldest, h->end);
        EXPECT_EQ(h->count, 0u);
        EXPECT_EQ(c.c.previous, 0);
        EXPECT_EQ(backlog.n, 3u);
        EXPECT_TRUE(backlog.locked);
        xtr_snapshot_free(&backlog);

        EXPECT_TRUE(c.drain().empty());
        xtr_trace("AFTER  T: one");
        xtr_trace("AFTER  T: two");
        EXPECT_EQ(c.drain(), (std::vector<std::string>{"AFTER  T: one", "AFTER  T: two"}));
        EXPECT_EQ(c.c.lost, 0u);
        EXPECT_EQ(h->count, 0u);
        EXPECT_EQ(h->oldest, h->end);
        EXPECT_TRUE(c.drain().empty());

        ASSERT_EQ(xtr_consumer_unregister(&c.c, 1000), XTR_READ_OK);
        EXPECT_EQ(h->pid, 0);
        EXPECT_EQ(h->cont, 0);
        EXPECT_EQ(h->cont_running, 0);
        EXPECT_EQ(h->priority, 0);
    });
}

// Bursts of random size between drains, some far larger than the ring: every
// line arrives at most once and in order, and the lines received plus the
// losses reported are the lines written, exactly -- also where lost_msg,
// which counts a wrap marker stepped over at the mark, says otherwise.
TEST(ReaderConsumer, EveryLineIsReceivedOnceOrCountedLost) {
    // The fixed seed makes every run write the same bursts, so a failing round can be replayed.
    ISOLATED_BLOCK(h, {
        rs::Attached a;
        Consumer c(a.get(), 0);
        ASSERT_EQ(c.rc, XTR_READ_OK);
        std::mt19937 rng(12345);
        uint64_t written = 0, received = 0, lost = 0;
        const uint32_t lost_msg_before = h->lost_msg;
        long next_expected = 0;
        for (int round = 0; round < 300; ++round) {
            // One round in four writes up to 2999 lines, the others up to 399. The large bursts
            // overflow the ring between drains and force losses, which the test later requires to
            // be non-zero.
            const int burst = (int)(rng() % 4) == 0 ? (int)(rng() % 3000) : (int)(rng() % 400);
            for (int i = 0; i < burst; ++i) {
                // Varying lengths, so wrap markers fall anywhere.
                xtr_trace("CONSUM T: %ld %.*s", (long)written, (int)(rng() % 60), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
                written++;
            }
            const auto got = c.drain();
            lost += c.c.lost;
            for (const auto &t : got) {
                // Offset 10 skips "CONSUM T: " to reach the sequence number.
                const long seq = strtol(t.c_str() + 10, nullptr, 10);
                // Greater-or-equal rather than equal, because lost lines leave gaps; a duplicate
                // or a step backwards still fails.
                ASSERT_GE(seq, next_expected) << "duplicate or out of order: " << t;
                next_expected = seq + 1;
                received++;
            }
            // After every drain, the lines received plus the losses reported must equal the lines
            // written, with nothing unaccounted for.
            ASSERT_EQ(received + lost, written) << "round " << round;
            // Requires the newest line written to have arrived in each drain, so losses only ever
            // fall before it.
            ASSERT_EQ((uint64_t)next_expected, written) << "round " << round;
        }
        EXPECT_GT(lost, 0u);
        EXPECT_GT(received, 0u);
        EXPECT_EQ(c.c.received_total, received);
        EXPECT_EQ(c.c.lost_total, lost);
        // lost_msg counts every real loss too, and the wrap markers besides.
        const uint32_t lost_msg = h->lost_msg - lost_msg_before;
        EXPECT_GE(lost_msg, lost);
    });
}

// A registered consumer waits on the event semaphore. A drain sets its value to 1, and a 200 ms
// wait with nothing written returns XTR_READ_OK after the timeout. After 101 appends the value is
// 0. A 5 s wait then returns well within a second, and the drain delivers all 101 lines.
TEST(ReaderConsumer, TheWritersWakeItAndATimeoutBoundsItsWait) {
    ISOLATED_BLOCK(h, {
        rs::Attached a;
        Consumer c(a.get(), 0);
        ASSERT_EQ(c.rc, XTR_READ_OK);
        ASSERT_TRUE(c.c.use_sem);
        c.drain();
        EXPECT_EQ(semctl(h->iEventSem, 0, GETVAL), 1) << "a drain resets the semaphore";
        double t0 = locktest::now_s();
        EXPECT_EQ(xtr_consumer_wait(&c.c, 200), XTR_READ_OK);
        EXPECT_GE(locktest::now_s() - t0, 0.15);
        for (int i = 0; i < 101; ++i) xtr_trace("WAKEUP T: %d", i);
        EXPECT_EQ(semctl(h->iEventSem, 0, GETVAL), 0) << "the 101st append posts";
        t0 = locktest::now_s();
        EXPECT_EQ(xtr_consumer_wait(&c.c, 5000), XTR_READ_OK);
        EXPECT_LT(locktest::now_s() - t0, 1.0);
        EXPECT_EQ(c.drain().size(), 101u);
    });
}

// With h->pid set to a reaped child, registration succeeds and reports that pid as DEAD, and
// leaving the scope clears h->pid. A live child registered with cont 1 refuses a plain
// registration but yields to XTR_CONSUMER_TAKE_OVER. Writing its pid back simulates being
// displaced in turn: the drain returns TAKEN_OVER and leaves oldest unmoved, count shows the
// writer counted the new line, and unregistering leaves the other owner's pid and cont in place.
TEST(ReaderConsumer, ADeadRegistrationIsTakenOverALiveOneOnlyOnRequest) {
    ISOLATED_BLOCK(h, {
        rs::Attached a;
        const pid_t dead = rs::reaped_child();
        h->pid = dead;
        {
            Consumer c(a.get(), 0);
            ASSERT_EQ(c.rc, XTR_READ_OK);
            EXPECT_EQ(c.c.previous, dead);
            EXPECT_EQ(c.c.previous_state, XTR_PROC_DEAD);
            EXPECT_EQ(h->pid, getpid());
        }
        EXPECT_EQ(h->pid, 0);

        pid_t live = fork();
        if (live == 0) {
            // Stays alive until the SIGKILL at the end, so its pid reads as a live process.
            for (;;) pause();
        }
        h->pid = live;
        h->cont = 1;
        {
            Consumer refused(a.get(), 0);
            EXPECT_EQ(refused.rc, XTR_READ_CONSUMER_LIVE);
            EXPECT_EQ(refused.c.previous, live);
            EXPECT_EQ(h->pid, live) << "a live consumer is not displaced";
        }
        {
            Consumer c(a.get(), XTR_CONSUMER_TAKE_OVER);
            ASSERT_EQ(c.rc, XTR_READ_OK);
            EXPECT_EQ(c.c.previous, live);
            EXPECT_EQ(c.c.previous_state, XTR_PROC_ALIVE);
            // Displaced in turn: the drain says so and changes nothing.
            h->pid = live;
            const uint32_t oldest = h->oldest;
            xtr_trace("TAKEN  T: not for the displaced");
            EXPECT_EQ(xtr_consumer_drain(&c.c, 1000), XTR_READ_TAKEN_OVER);
            EXPECT_EQ(c.c.previous, live);
            EXPECT_EQ(h->oldest, oldest);
            EXPECT_EQ(h->count, 1u);
            ASSERT_EQ(xtr_consumer_unregister(&c.c, 1000), XTR_READ_OK);
            EXPECT_EQ(h->pid, live) << "the new owner's registration stays";
            EXPECT_EQ(h->cont, 1);
        }
        kill(live, SIGKILL);
        waitpid(live, nullptr, 0);
    });
}

// Oldest set to 5 lands inside the first entry, as if another program had moved the mark. The
// drain flags XTR_DAMAGE_OLDEST, reads from begin so both lines arrive, and moves oldest back to
// end.
TEST(ReaderConsumer, AMarkMovedByAnotherProgramIsReportedAndReadFromBegin) {
    ISOLATED_BLOCK(h, {
        rs::Attached a;
        Consumer c(a.get(), 0);
        ASSERT_EQ(c.rc, XTR_READ_OK);
        xtr_trace("MARKED T: one");
        xtr_trace("MARKED T: two");
        h->oldest = 5;  // inside the first entry
        const auto got = c.drain();
        EXPECT_TRUE(c.c.drained.damage & XTR_DAMAGE_OLDEST);
        EXPECT_EQ(got, (std::vector<std::string>{"MARKED T: one", "MARKED T: two"}));
        EXPECT_EQ(h->oldest, h->end);
    });
}

// A read-only attachment cannot register, and h->pid stays 0, so the refusal wrote nothing.
// Because rc is not XTR_READ_OK, the destructor does not unregister.
TEST(ReaderConsumer, RefusesAReadOnlyAttachment) {
    ISOLATED_BLOCK(h, {
        rs::Attached ro(XTR_ATTACH_READ);
        Consumer c(ro.get(), 0);
        EXPECT_EQ(c.rc, XTR_READ_DENIED);
        EXPECT_EQ(h->pid, 0);
    });
}

}  // namespace
