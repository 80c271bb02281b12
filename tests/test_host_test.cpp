// SPDX-License-Identifier: MIT
// The scripted test host itself: recording, fault injection, ending.
#include <gtest/gtest.h>

#include "host/host.h"
#include "testhost/test_host.h"

namespace {

// The second print turns the result of the allocation into text, so a test can read from the
// stream whether it failed.
void probe_plugin(int, char**) {
    host::print("%s-%d", "a", 7);
    void* block = host::mem_alloc(10);
    host::print(block == nullptr ? "null" : "block");
    // Also reached with a null block when the allocation was made to fail.
    host::mem_free(block);
    host::end_plugin();
}

TEST(TestHost, RecordsCallsAndEndsThroughEndPlugin) {
    testhost::test_host t;
    EXPECT_TRUE(t.run(probe_plugin, {"probe"}));
    EXPECT_EQ(t.stream(), "a-7block");
    EXPECT_EQ(t.blocks_in_use(), 0);
    EXPECT_EQ(t.call_names().back(), "end_plugin");
}

TEST(TestHost, FailsTheNthCallOfOneService) {
    testhost::test_host t;
    // Calls are counted from 1, so this hits the probe's only allocation.
    t.fail(host::service_mem_alloc, 1);
    EXPECT_TRUE(t.run(probe_plugin, {"probe"}));
    EXPECT_EQ(t.stream(), "a-7null");
}

}  // namespace
