// The trace lock's hung-owner rule: an owner that stays alive but holds the
// lock for more than 60 seconds is declared hung, the first-failure dump is
// written and the lock is reset.  Labelled slow: it waits out the minute.
#include <gtest/gtest.h>

#include "lock_support.h"

namespace {

TEST(SlowRecovery, OwnerHoldingMoreThanSixtySecondsIsDeclaredHung) {
    ISOLATED_FOR(true, 150, {
        PTRACE_HDR h = block::create();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mkdir("/ffdc/trace", 0755), 0);
        pid_t owner = locktest::holder(false);  // alive, never releases
        ASSERT_GT(owner, 0);
        block::Stdout out;
        double t0 = locktest::now_s();
        int rc = xtr_lock_buf();
        double took = locktest::now_s() - t0;
        std::string got = out.text();
        kill(owner, SIGKILL);
        waitpid(owner, nullptr, 0);
        EXPECT_EQ(rc, 0);
        EXPECT_GT(took, 60.0);
        EXPECT_LT(took, 70.0);
        std::string who = locktest::hex(owner) + "/" + locktest::hex(owner);
        EXPECT_EQ(locktest::count_of(got, "\nTRACE: ERROR! Semaphore held too long! Last owning "
                                          "PID/TID=" + who + "\n"),
                  1u)
            << got;
        EXPECT_EQ(locktest::count_of(
                      got, "TRACE: Declared previous owner hung and reset semaphore.\n\n"),
                  1u);
        std::string fedc = block::read_file("/ffdc/trace/tracefedc.trm");
        EXPECT_EQ(fedc.rfind("\nTRACE: ERROR! Semaphore held too long! Last owning PID/TID=" + who,
                             0),
                  0u)
            << fedc;
        EXPECT_EQ(xtr_unlock_buf(), 0);
    });
}

}  // namespace
