// The shared block is an inter-process format: its figures are pinned here as
// well as by the header's static assertions, so a change shows up as a test.
#include <gtest/gtest.h>

#include "sandbox.h"
#include "trace.h"

TEST(Layout, HeaderFigures) {
    EXPECT_EQ(sizeof(TRACE_HDR), 2425424u);
    EXPECT_EQ(offsetof(TRACE_HDR, pbuffer), 518u);
    EXPECT_EQ(offsetof(TRACE_HDR, component_buffers), 66064u);
    EXPECT_EQ(sizeof(TRACE_P_HDR), 262176u);
    EXPECT_EQ(offsetof(TRACE_ENTRY, msg), 40u);
    EXPECT_EQ(componentBufferSizes[0], 262144u);
    EXPECT_EQ(componentBufferSizes[1], 2097152u);
    // Buffer 99 follows buffer 98's head, ring and two spare bytes.
    EXPECT_EQ(28 + componentBufferSizes[0] + 2, 262174u);
}

TEST(Sandbox, ChildFailureIsReported) {
    // The isolation helper must turn a failing child into a failing parent.
    int st = sandbox::run_raw([] { return 3; });
    if (WIFEXITED(st) && WEXITSTATUS(st) == sandbox::kSkipped) GTEST_SKIP();
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}
