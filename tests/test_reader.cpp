// libxtr's reading side, one concern at a time: attaching without creating
// or arming, snapshots that show what reads soundly and never change the
// block, the bounded lock that never breaks another holder's, the status
// against the block's true fields, and the criteria and clearing edits.
#include <pthread.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>
#include <thread>

#include "lock_support.h"
#include "reader_support.h"

using ring_fill::Entry;

namespace {

// Appends three entries with a distinct pid, tid, time and usecs each, so a snapshot's records can
// be matched field by field. The texts of 13 and 15 characters give entries of 61 and 63 bytes,
// which places them at offsets 0, 61 and 122; the main ring's end then lies at 185.
void put3(const XtrRing &r) {
    ring_fill::append(r, Entry{"AAAAAA T: one", 101, 102, 1000, 1});
    ring_fill::append(r, Entry{"BBBBBB F: two", 201, 202, 2000, 2});
    ring_fill::append(r, Entry{"CCCCCC D: three", 301, 302, 3000, 3});
}

// With no segment at the key, every attach mode must report XTR_READ_NO_BLOCK. The writing modes
// are included, so none of them may create the segment or the semaphore set. Attaching also must
// not arm the caller, so armed stays 0.
TEST(ReaderAttach, NoBlockIsReportedAndNoneIsCreated) {
    ISOLATED({
        for (int mode : {XTR_ATTACH_READ, XTR_ATTACH_WRITE, XTR_ATTACH_PREFER_WRITE}) {
            // Each mode gets a fresh Attached, so each mode's refusal is checked on its own.
            rs::Attached a(mode);
            EXPECT_EQ(a.rc, XTR_READ_NO_BLOCK);
            EXPECT_EQ(a->hdr, nullptr);
        }
        errno = 0;
        EXPECT_LT(shmget(XTR_SHM_KEY, 0, 0), 0);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_LT(semget(XTR_SEM_KEY, 0, 0), 0);
        EXPECT_EQ(armed, 0u);
    });
}

// A segment at the key that is not a trace block is refused in two forms. The first is a planted
// block with a foreign eyecatcher, which the attachment still copies out so it can be shown. The
// second is a bare segment too small to hold a header, whose size the attachment reports.
TEST(ReaderAttach, RefusesAForeignOrTooSmallSegment) {
    ISOLATED({
        ring_fill::plant_foreign_block();
        rs::Attached a(XTR_ATTACH_READ);
        EXPECT_EQ(a.rc, XTR_READ_NOT_TRACE);
        EXPECT_EQ(a->hdr, nullptr);
        EXPECT_STREQ(a->eyecatcher, "NOT A TRACE BLK!");
    });
    // Created at 4096 bytes and never written: refused as not a trace block, and not grown or
    // initialised.
    ISOLATED({
        ASSERT_GE(shmget(XTR_SHM_KEY, 4096, IPC_CREAT | 0666), 0);
        rs::Attached a(XTR_ATTACH_READ);
        EXPECT_EQ(a.rc, XTR_READ_NOT_TRACE);
        EXPECT_EQ(a->size, 4096u);
    });
}

// The block is made by a child, and this process has never traced. Attaching for reading must
// leave it unarmed, so armed, pxtr_hdr and xtr_getpid() keep their unarmed values. A read-only
// attachment is denied the lock, so the snapshot is copied without it (locked false, lock_result
// DENIED) and still shows the child's line.
TEST(ReaderAttach, AttachesWithoutArmingTheCaller) {
    ISOLATED({
        rs::create_from_child({"hello"});
        rs::Attached a(XTR_ATTACH_READ);
        ASSERT_EQ(a.rc, XTR_READ_OK);
        EXPECT_EQ(armed, 0u);
        EXPECT_EQ(pxtr_hdr, nullptr);
        EXPECT_EQ(xtr_getpid(), 0);
        EXPECT_FALSE(a->writable);
        EXPECT_GE(a->sem_id, 0);
        EXPECT_EQ(a->attached, 1u);
        EXPECT_EQ(xtr_reader_lock(a.get(), 100), XTR_READ_DENIED);
        rs::Snapshot s(a.get(), XTR_RING_MAIN);
        ASSERT_EQ(s.rc, XTR_READ_OK);
        EXPECT_FALSE(s.s.locked);
        EXPECT_EQ(s.s.lock_result, XTR_READ_DENIED);
        EXPECT_EQ(s.texts(), std::vector<std::string>{"READER T: hello"});
    });
}

// The eyecatcher holds only a prefix of "TRACE BUFFER", the state a creator leaves while it is
// still writing it. Attaching must wait instead of refusing, and succeeds once the thread
// completes the eyecatcher.
TEST(ReaderAttach, WaitsForACreatorStillInitialising) {
    ISOLATED({
        int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | 0666);
        ASSERT_GE(id, 0);
        auto *h = static_cast<PTRACE_HDR>(shmat(id, nullptr, 0));
        memcpy(h->eyecatcher, "TRACE BU", 8);  // a prefix: still being written
        std::thread creator([h] {
            // The 200 ms delay makes the attach begin while the eyecatcher is still incomplete.
            usleep(200000);
            // Only the full eyecatcher lets the waiting attach return XTR_READ_OK.
            memcpy(h->eyecatcher, "TRACE BUFFER", 12);
        });
        rs::Attached a(XTR_ATTACH_READ);
        creator.join();
        EXPECT_EQ(a.rc, XTR_READ_OK);
        shmdt(h);
    });
}

// A default attachment takes the lock for the snapshot (locked is true). Record 1 lies at offset
// 61 with length 61, and the bytes total 61 + 61 + 63 = 185. Comparing RingImage before and after
// shows the copy wrote nothing into the ring.
TEST(ReaderSnapshot, CopiesTheEntriesUnderTheLockInTheReadersName) {
    ISOLATED_BLOCK(h, {
        put3(ring_fill::main_ring());
        const rs::RingImage before(ring_fill::main_ring());
        rs::Attached a;
        ASSERT_EQ(a.rc, XTR_READ_OK);
        rs::Snapshot s(a.get(), XTR_RING_MAIN);
        ASSERT_EQ(s.rc, XTR_READ_OK);
        EXPECT_TRUE(s.s.locked);
        EXPECT_EQ(s.s.damage, 0);
        ASSERT_EQ(s.s.n, 3u);
        EXPECT_EQ(s.texts(), (std::vector<std::string>{"AAAAAA T: one", "BBBBBB F: two",
                                                       "CCCCCC D: three"}));
        const xtr_record &r = s.s.records[1];
        EXPECT_EQ(r.pid, 201u);
        EXPECT_EQ(r.tid, 202u);
        EXPECT_EQ(r.time, 2000u);
        EXPECT_EQ(r.usecs, 2u);
        EXPECT_EQ(r.offset, 61u);
        EXPECT_EQ(r.length, 61u);
        EXPECT_EQ(s.s.bytes, 61u + 61u + 63u);
        // The lock is free again and names the reader by its real identity.
        EXPECT_EQ(h->semXtr.iSem, 0);
        EXPECT_EQ(h->semXtr.ulOwningPID, (uint64_t)getpid());
        EXPECT_EQ(h->semXtr.ulOwningTID, (uint64_t)syscall(SYS_gettid));
        EXPECT_TRUE(rs::RingImage(ring_fill::main_ring()) == before);
    });
}

// 3000 lines overflow the main ring, so end falls below begin. The expected order comes from
// ring_fill::entries, an independent walk of the same ring. The snapshot must match that walk and
// end with the last line written.
TEST(ReaderSnapshot, FollowsAWrappedRingAsTheWritersLeftIt) {
    ISOLATED_BLOCK(h, {
        for (int i = 0; i < 3000; ++i) xtr_trace("WRAPTS T: line %d of the wrap test", i);
        ASSERT_LT(h->end, h->begin) << "the ring should have wrapped";
        std::vector<std::string> expected;
        for (const auto &e : ring_fill::entries(ring_fill::main_ring())) expected.push_back(e.text);
        rs::Attached a;
        rs::Snapshot s(a.get(), XTR_RING_MAIN);
        ASSERT_EQ(s.rc, XTR_READ_OK);
        EXPECT_EQ(s.s.damage, 0);
        EXPECT_EQ(s.texts(), expected);
        EXPECT_EQ(s.texts().back(), "WRAPTS T: line 2999 of the wrap test");
    });
}

// Each kind of damage is planted and then undone before the next. A length word of 7 at offset 61
// cuts the chain after the first entry. End 70000 lies outside the ring, so no entry is shown.
// Oldest at 70 falls inside the second entry (61 to 121) and is flagged, yet all three entries are
// listed. Oldest at 185 equals end and counts as sound.
TEST(ReaderSnapshot, ReportsDamageShowsWhatReadsSoundlyAndRepairsNothing) {
    ISOLATED_BLOCK(h, {
        const XtrRing m = ring_fill::main_ring();
        put3(m);
        rs::Attached a;
        // A broken length word: the entries before it are shown.
        ring_fill::set_length(m, 61, 7);
        {
            const rs::RingImage before(m);
            rs::Snapshot s(a.get(), XTR_RING_MAIN);
            EXPECT_EQ(s.texts(), std::vector<std::string>{"AAAAAA T: one"});
            EXPECT_EQ(s.s.damage, XTR_DAMAGE_CHAIN);
            EXPECT_EQ(s.s.cut_offset, 61u);
            EXPECT_EQ(s.s.cut_length, 7u);
            ASSERT_EQ(s.problems().size(), 1u);
            EXPECT_EQ(s.problems()[0], "main ring: the entry chain breaks at offset 61 (length word "
                                       "7); what lies behind it cannot be read");
            EXPECT_TRUE(rs::RingImage(m) == before) << "the block was changed";
        }
        ring_fill::set_length(m, 61, 61);
        // Positions out of range: as a fetch would read it, nothing changed.
        h->end = 70000;
        {
            rs::Snapshot s(a.get(), XTR_RING_MAIN);
            EXPECT_EQ(s.s.damage, XTR_DAMAGE_END);
            EXPECT_EQ(s.s.bad_end, 70000u);
            EXPECT_EQ(s.s.n, 0u);
            EXPECT_EQ(h->end, 70000u);
        }
        h->end = 185;
        // A consumer mark inside an entry.
        h->oldest = 70;
        {
            rs::Snapshot s(a.get(), XTR_RING_MAIN);
            EXPECT_EQ(s.s.damage, XTR_DAMAGE_OLDEST);
            EXPECT_EQ(s.s.n, 3u);
        }
        h->oldest = 185;  // at end: on the chain
        EXPECT_EQ(rs::Snapshot(a.get(), XTR_RING_MAIN).s.damage, 0);

        // Component rings: a wrong eyecatcher is reported, the ring still read;
        // an offset that leaves the block makes the ring unreadable.
        const XtrRing c98 = ring_fill::component_ring(98);
        ring_fill::append(c98, Entry{"COMPNT T: in 98"});
        memcpy(c98.data - 28, "TRACE BUF 97", 12);
        {
            rs::Snapshot s(a.get(), 98);
            EXPECT_EQ(s.s.damage, XTR_DAMAGE_EYECATCHER);
            EXPECT_EQ(s.texts(), std::vector<std::string>{"COMPNT T: in 98"});
        }
        h->component_buffer_offsets[1] = 0x7fffffff;
        {
            rs::Snapshot s(a.get(), 99);
            EXPECT_EQ(s.rc, XTR_READ_NOT_TRACE);
            EXPECT_EQ(s.s.damage, XTR_DAMAGE_LOCATION);
        }
        EXPECT_EQ(rs::Snapshot(a.get(), 97).rc, XTR_READ_INVALID);
    });
}

// A child holds the main lock. A snapshot bounded at 300 ms waits about that long, reports BUSY,
// and still copies the three entries unlocked. The lock word and its owner pid stay as the holder
// left them.
TEST(ReaderLock, AStuckLockDelaysAReaderOnlyBrieflyAndIsLeftAlone) {
    ISOLATED_BLOCK(h, {
        put3(ring_fill::main_ring());
        const pid_t holder = locktest::holder(false);
        ASSERT_GT(holder, 0);
        rs::Attached a;
        const double t0 = locktest::now_s();
        rs::Snapshot s(a.get(), XTR_RING_MAIN, 300);
        const double waited = locktest::now_s() - t0;
        ASSERT_EQ(s.rc, XTR_READ_OK);
        EXPECT_FALSE(s.s.locked);
        EXPECT_EQ(s.s.lock_result, XTR_READ_BUSY);
        EXPECT_GE(waited, 0.25);
        EXPECT_LT(waited, 2.0);
        EXPECT_EQ(s.s.n, 3u);
        EXPECT_NE(h->semXtr.iSem, 0);
        EXPECT_EQ(h->semXtr.ulOwningPID, (uint64_t)holder);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        // Dead or not, a reader does not break it: that is the writers' job.
        rs::Snapshot again(a.get(), XTR_RING_MAIN, 100);
        EXPECT_FALSE(again.s.locked);
        EXPECT_EQ(h->semXtr.ulOwningPID, (uint64_t)holder);
    });
}

// Lock word 7 is neither 0 (free) nor 1 (held). The bounded lock reports it as not a trace block,
// and the snapshot records that result while leaving the 7 in place.
TEST(ReaderLock, ACorruptWordIsNotTouched) {
    ISOLATED_BLOCK(h, {
        h->semXtr.iSem = 7;
        rs::Attached a;
        EXPECT_EQ(xtr_reader_lock(a.get(), 100), XTR_READ_NOT_TRACE);
        rs::Snapshot s(a.get(), XTR_RING_MAIN, 100);
        EXPECT_EQ(s.s.lock_result, XTR_READ_NOT_TRACE);
        EXPECT_EQ(h->semXtr.iSem, 7);
    });
}

// While a reader holds the lock, a writer's first trace must block: after 200 ms the writer has
// not finished and end is still 0. Releasing the lock lets it store exactly one entry and leave
// the lock word at 0.
TEST(ReaderLock, ExcludesWritersLikeAnyHolder) {
    ISOLATED_BLOCK(h, {
        rs::Attached a;
        ASSERT_EQ(xtr_reader_lock(a.get(), 100), XTR_READ_OK);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            // Blocks here until xtr_reader_unlock releases the lock.
            xtr_trace("EXCLUD T: written after the reader let go");
            // Set only once the trace has returned, so the main thread can tell a writer that is
            // still blocked from one that has finished.
            done = true;
        });
        usleep(200000);
        EXPECT_FALSE(done.load());
        EXPECT_EQ(h->end, 0u);
        xtr_reader_unlock(a.get());
        writer.join();
        EXPECT_EQ(h->semXtr.iSem, 0);
        EXPECT_EQ(ring_fill::entries(ring_fill::main_ring()).size(), 1u);
    });
}

}  // namespace
