// libxtr's reading side: the status against the block's true fields
// (including owners and consumers that are gone), and the edits an operator
// makes -- criteria set, clear and reset, and emptying a component ring.
#include <sys/sem.h>

#include "lock_support.h"
#include "reader_support.h"

using ring_fill::Entry;

namespace {

// Matches a stable substring of any of the first nproblems messages, so tests do not depend on a
// message's full wording.
bool has_problem(const xtr_status &st, const std::string &part) {
    for (int i = 0; i < st.nproblems; ++i)
        if (std::string(st.problems[i]).find(part) != std::string::npos) return true;
    return false;
}

// Joins the problems one per line, to show in failure messages.
std::string problems_of(const xtr_status &st) {
    std::string s;
    for (int i = 0; i < st.nproblems; ++i) s += std::string(st.problems[i]) + "\n";
    return s;
}

// Five main lines and one xtr_trace_cb line give main six entries and ring 98 one, so the cb call
// also stores into main. Status must report the block's own fields: main and ring-99 capacities of
// 65536 and 2097152, a free lock owned by this live process, no consumer, and the event
// semaphore's current value. It also reports the default criteria, with template 0 "*      " and
// its marks "++  " giving trace_all[0] and trace_none[3].
TEST(ReaderStatus, ReportsTheBlocksFieldsAsStored) {
    ISOLATED_BLOCK(h, {
        for (int i = 0; i < 5; ++i) xtr_trace("STATUS T: line %d", i);
        xtr_trace_cb(98, "STATUS T: into 98 too");
        h->oldest = h->end;  // as a consumer would leave it
        h->memoryTraceEnabled = 1;
        rs::Attached a(XTR_ATTACH_READ);
        xtr_status st;
        ASSERT_EQ(xtr_status_read(a.get(), &st), XTR_READ_OK);
        EXPECT_EQ(st.nproblems, 0) << problems_of(st);
        EXPECT_EQ(st.shmid, shmget(XTR_SHM_KEY, 0, 0));
        EXPECT_EQ(st.size, (uint64_t)XTR_HDR_SIZE);
        EXPECT_EQ(st.attached, 2u);  // this process twice: armed and reading
        EXPECT_EQ(st.initialized, 1);
        EXPECT_EQ(st.main.begin, h->begin);
        EXPECT_EQ(st.main.end, h->end);
        EXPECT_EQ(st.oldest, h->oldest);
        EXPECT_EQ(st.count, 6u);
        EXPECT_EQ(st.lost, 0u);
        EXPECT_EQ(st.main.entries, 6u);
        EXPECT_EQ(st.main.bytes, (uint64_t)h->end);
        EXPECT_EQ(st.main.capacity, 65536u);
        EXPECT_EQ(st.components[0].ring, 98);
        EXPECT_EQ(st.components[0].entries, 1u);
        EXPECT_EQ(st.components[1].entries, 0u);
        EXPECT_EQ(st.components[1].capacity, 2097152u);
        EXPECT_EQ(st.lock_state, XTR_LOCK_FREE);
        EXPECT_EQ(st.owner_pid, (uint64_t)getpid());
        EXPECT_EQ(st.owner_state, XTR_PROC_ALIVE);
        EXPECT_EQ(st.consumer_pid, 0);
        EXPECT_EQ(st.consumer_state, XTR_PROC_NONE);
        EXPECT_EQ(st.memory_trace, 1);
        EXPECT_EQ(st.event_sem_id, h->iEventSem);
        EXPECT_EQ(st.event_sem_value, semctl(h->iEventSem, 0, GETVAL));
        EXPECT_TRUE(st.criteria.templates[0].in_use);
        EXPECT_FALSE(st.criteria.templates[1].in_use);
        EXPECT_EQ(std::string(st.criteria.templates[0].pattern), "*      ");
        EXPECT_EQ(std::string(st.criteria.templates[0].criteria, 4), "++  ");
        EXPECT_EQ(st.criteria.trace_all[0], 1);
        EXPECT_EQ(st.criteria.trace_none[3], 1);
        EXPECT_EQ(st.criteria.active, 1);
    });
}

// killed_holder leaves lock word 1 with a dead owner. Status must not wait for the lock: it
// reports HELD, names the dead owner among the problems, and leaves the word at 1. A word of 9 is
// then reported as CORRUPT, with its value quoted.
TEST(ReaderStatus, NamesALockHeldByADeadOwnerWithoutTakingIt) {
    ISOLATED_BLOCK(h, {
        const pid_t dead = locktest::killed_holder();
        ASSERT_GT(dead, 0);
        rs::Attached a(XTR_ATTACH_READ);
        xtr_status st;
        const double t0 = locktest::now_s();
        ASSERT_EQ(xtr_status_read(a.get(), &st), XTR_READ_OK);
        EXPECT_LT(locktest::now_s() - t0, 0.5) << "status must not wait for the lock";
        EXPECT_EQ(st.lock_state, XTR_LOCK_HELD);
        EXPECT_EQ(st.lock_word, 1);
        EXPECT_EQ(st.owner_pid, (uint64_t)dead);
        EXPECT_EQ(st.owner_state, XTR_PROC_DEAD);
        EXPECT_TRUE(has_problem(st, "the lock is held by process " + std::to_string(dead)))
            << problems_of(st);
        EXPECT_EQ(h->semXtr.iSem, 1);

        h->semXtr.iSem = 9;
        ASSERT_EQ(xtr_status_read(a.get(), &st), XTR_READ_OK);
        EXPECT_EQ(st.lock_state, XTR_LOCK_CORRUPT);
        EXPECT_TRUE(has_problem(st, "the lock word holds 9")) << problems_of(st);
    });
}

// A reaped child's pid reads as DEAD and raises a consumer problem. A child that has exited but is
// not yet reaped reads as ZOMBIE; the 100 ms sleep gives it time to exit. This process's own pid
// reads as ALIVE with no consumer problem.
TEST(ReaderStatus, NamesADeadOrZombieConsumer) {
    ISOLATED_BLOCK(h, {
        rs::Attached a(XTR_ATTACH_READ);
        xtr_status st;
        h->pid = rs::reaped_child();
        h->cont = 1;
        ASSERT_EQ(xtr_status_read(a.get(), &st), XTR_READ_OK);
        EXPECT_EQ(st.consumer_pid, h->pid);
        EXPECT_EQ(st.consumer_state, XTR_PROC_DEAD);
        EXPECT_EQ(st.cont, 1);
        EXPECT_TRUE(has_problem(st, "the registered consumer")) << problems_of(st);

        pid_t zombie = fork();
        if (zombie == 0) _exit(0);
        usleep(100000);  // exited, not yet reaped
        h->pid = zombie;
        ASSERT_EQ(xtr_status_read(a.get(), &st), XTR_READ_OK);
        EXPECT_EQ(st.consumer_state, XTR_PROC_ZOMBIE);
        waitpid(zombie, nullptr, 0);

        h->pid = getpid();
        ASSERT_EQ(xtr_status_read(a.get(), &st), XTR_READ_OK);
        EXPECT_EQ(st.consumer_state, XTR_PROC_ALIVE);
        EXPECT_FALSE(has_problem(st, "consumer"));
    });
}

// Four faults planted at once must each yield their own problem. Template 3 is edited without a
// rebuild, so the derived criteria data disagree. The event semaphore id is shifted by 1000, so
// its value reads -1. bInitialized is 0, and end is 65537, one past the capacity of 65536. Status
// leaves every one of them as found.
TEST(ReaderStatus, NamesCriteriaAndSemaphoreTroubleAndDamagedRings) {
    ISOLATED_BLOCK(h, {
        rs::Attached a(XTR_ATTACH_READ);
        xtr_status st;
        memcpy(h->template_[3].tc, "vadmel ", 7);  // edited, never rebuilt
        h->template_[3].criteria[0] = 'y';
        const int sem = h->iEventSem;
        h->iEventSem = sem + 1000;
        h->bInitialized = 0;
        h->end = 65537;
        ASSERT_EQ(xtr_status_read(a.get(), &st), XTR_READ_OK);
        EXPECT_TRUE(has_problem(st, "criteria control data")) << problems_of(st);
        EXPECT_TRUE(has_problem(st, "names event semaphore set")) << problems_of(st);
        EXPECT_TRUE(has_problem(st, "bInitialized is 0")) << problems_of(st);
        EXPECT_TRUE(has_problem(st, "main ring: end 65537 lies beyond the capacity 65536"))
            << problems_of(st);
        EXPECT_EQ(st.event_sem_value, -1);
        EXPECT_EQ(h->end, 65537u);
        EXPECT_EQ(h->template_[3].tc[0], 'v') << "status must not rebuild the criteria";
    });
}

// What a block's derived criteria data are after the library's own rebuild.
struct Derived {
    // The derived criteria fields laid end to end, so two states compare as one byte string.
    std::vector<unsigned char> bytes;
    explicit Derived(PTRACE_HDR h) {
        auto add = [&](const void *p, size_t n) {
            const auto *b = static_cast<const unsigned char *>(p);
            bytes.insert(bytes.end(), b, b + n);
        };
        add(h->template_, sizeof h->template_);
        add(h->template_length, sizeof h->template_length);
        add(h->type, sizeof h->type);
        // Only the first four bytes of trace_all and trace_none are taken.
        add((const void *)h->trace_all, 4);
        add((const void *)h->trace_none, 4);
        // Copied into a uint16_t so exactly two bytes are added, whatever the field's own type.
        uint16_t active = h->active;
        add(&active, 2);
    }
    bool operator==(const Derived &o) const { return bytes == o.bytes; }
};

// Setting template 2 stores the pattern upper-cased and blank-padded, and marks "tf" and "D" as
// "++- ". The derived fields are updated in the same call, so xtr_build_control_information
// afterward must change nothing. Clearing template 0 blanks it, so T is no longer traced by all.
// Reset restores the single "*      " template with its defaults.
TEST(ReaderCriteria, EditsAreFollowedByTheRebuild) {
    ISOLATED_BLOCK(h, {
        rs::Attached a;
        int locked = 0;
        ASSERT_EQ(xtr_criteria_set(a.get(), 2, "vadmel", "tf", "D", 77, 0, 1000, &locked),
                  XTR_READ_OK);
        EXPECT_EQ(locked, 1);
        const TEMPLATE &t = h->template_[2];
        EXPECT_EQ(std::string(t.tc, 7), "VADMEL ");
        EXPECT_EQ(std::string(t.criteria, 4), "++- ");
        EXPECT_EQ(t.pid, 77u);
        EXPECT_EQ(t.tid, 0u);
        EXPECT_EQ(h->template_length[2], 6);
        EXPECT_EQ(h->type[2][0], 1);  // D: template 2 alone
        EXPECT_EQ(h->trace_all[0], 0);  // T: two templates now
        const Derived edited(h);
        xtr_build_control_information();
        EXPECT_TRUE(Derived(h) == edited) << "the edit left data a rebuild would change";

        ASSERT_EQ(xtr_criteria_clear(a.get(), 0, 1000, &locked), XTR_READ_OK);
        EXPECT_EQ(h->template_[0].tc[0], ' ');
        EXPECT_EQ(h->trace_all[0], 0);
        EXPECT_EQ(h->type[0][0], 1);

        ASSERT_EQ(xtr_criteria_reset(a.get(), 1000, &locked), XTR_READ_OK);
        EXPECT_EQ(std::string(h->template_[0].tc, 7), "*      ");
        EXPECT_EQ(h->template_[2].tc[0], ' ');
        EXPECT_EQ(h->template_[2].pid, 0u);
        EXPECT_EQ(h->trace_all[0], 1);
        EXPECT_EQ(h->trace_all[1], 1);
        EXPECT_EQ(h->trace_none[2], 1);
        EXPECT_EQ(h->active, 1);
    });
}

// Each bad argument is refused: indexes 10 and -1, an empty pattern, eight characters where seven
// fit, a space inside the pattern, type X, and a lower-case letter in the third argument, where
// "tf" was accepted in lower case in the second. A read-only attachment is denied set and reset,
// and the derived data stay as before.
TEST(ReaderCriteria, RefusesBadTemplatesAndReadOnlyAttachments) {
    ISOLATED_BLOCK(h, {
        const Derived before(h);
        rs::Attached a;
        int locked = 0;
        EXPECT_EQ(xtr_criteria_set(a.get(), 10, "X", "T", "", 0, 0, 100, &locked), XTR_READ_INVALID);
        EXPECT_EQ(xtr_criteria_set(a.get(), -1, "X", "T", "", 0, 0, 100, &locked), XTR_READ_INVALID);
        EXPECT_EQ(xtr_criteria_set(a.get(), 1, "", "T", "", 0, 0, 100, &locked), XTR_READ_INVALID);
        EXPECT_EQ(xtr_criteria_set(a.get(), 1, "TOOLONGX", "T", "", 0, 0, 100, &locked), XTR_READ_INVALID);
        EXPECT_EQ(xtr_criteria_set(a.get(), 1, "A B", "T", "", 0, 0, 100, &locked), XTR_READ_INVALID);
        EXPECT_EQ(xtr_criteria_set(a.get(), 1, "ABC", "X", "", 0, 0, 100, &locked), XTR_READ_INVALID);
        EXPECT_EQ(xtr_criteria_set(a.get(), 1, "ABC", "T", "t", 0, 0, 100, &locked), XTR_READ_INVALID);
        EXPECT_EQ(xtr_criteria_clear(a.get(), 10, 100, &locked), XTR_READ_INVALID);
        rs::Attached ro(XTR_ATTACH_READ);
        EXPECT_EQ(xtr_criteria_set(ro.get(), 1, "ABC", "T", "", 0, 0, 100, &locked), XTR_READ_DENIED);
        EXPECT_EQ(xtr_criteria_reset(ro.get(), 100, &locked), XTR_READ_DENIED);
        EXPECT_TRUE(Derived(h) == before);
    });
}

// With the lock held by a child, a set bounded at 100 ms still applies the edit (type[1][0]
// becomes 2) and reports locked as 0. Killing the child afterward only ends it.
TEST(ReaderCriteria, AnEditGoesAheadWithoutALockThatCannotBeHad) {
    ISOLATED_BLOCK(h, {
        const pid_t holder = locktest::holder(false);
        ASSERT_GT(holder, 0);
        rs::Attached a;
        int locked = 1;
        EXPECT_EQ(xtr_criteria_set(a.get(), 1, "XTR", "F", "", 0, 0, 100, &locked), XTR_READ_OK);
        EXPECT_EQ(locked, 0);
        EXPECT_EQ(h->type[1][0], 2);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    });
}

// Clearing applies only to component rings: main and 97 are invalid. While a child holds the lock,
// clearing reports BUSY and leaves ring 98 as it was. Once the lock is free, begin, end and all
// cap + 2 data bytes become 0, ring 99 is untouched, and a new line is stored as the ring's only
// entry.
TEST(ReaderClear, EmptiesAComponentRingUnderTheLockOnly) {
    ISOLATED_BLOCK(h, {
        for (int i = 0; i < 10; ++i) xtr_trace_cb(98, "CLEARM T: line %d", i);
        const XtrRing r98 = ring_fill::component_ring(98);
        ASSERT_NE(*r98.pend, 0u);
        rs::Attached a;
        EXPECT_EQ(xtr_ring_clear(a.get(), XTR_RING_MAIN, 100), XTR_READ_INVALID);
        EXPECT_EQ(xtr_ring_clear(a.get(), 97, 100), XTR_READ_INVALID);

        const pid_t holder = locktest::holder(false);
        ASSERT_GT(holder, 0);
        EXPECT_EQ(xtr_ring_clear(a.get(), 98, 200), XTR_READ_BUSY);
        EXPECT_NE(*r98.pend, 0u);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        h->semXtr.iSem = 0;  // as a writer's recovery would leave it

        ASSERT_EQ(xtr_ring_clear(a.get(), 98, 1000), XTR_READ_OK);
        EXPECT_EQ(*r98.pbegin, 0u);
        EXPECT_EQ(*r98.pend, 0u);
        for (uint32_t i = 0; i < r98.cap + 2; ++i) ASSERT_EQ(r98.data[i], 0) << "at " << i;
        EXPECT_EQ(ring_fill::entries(ring_fill::component_ring(99)).size(), 0u);
        xtr_trace_cb(98, "CLEARM T: after");
        EXPECT_EQ(ring_fill::entries(r98).size(), 1u);
    });
}

}  // namespace
