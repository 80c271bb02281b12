// SPDX-License-Identifier: MIT
// The real default limit for a door line that takes nothing: a telnet caller
// whose client stays connected but no longer reads counts as gone after a
// minute without progress, and the viewer ends with status 0. The test waits
// that minute in full, so it carries the CTest label "long".
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>

#include "tests/online_pro.h"
#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

TEST(RuntimeDoorStallMinute, ClientThatTakesNothingForAMinuteIsGone) {
    temp_dir dir;
    temp_dir door;
    door_test::line_pair line;
    // A local stream socket: all the door sent and the caller did not take
    // waits at the caller's end, where the test can see it. A small buffer
    // fills within a few drawings.
    line.local();
    int small = 4096;
    ::setsockopt(line.door, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string records;
    for (int k = 1; k <= 19; ++k) records += online_pro::record("Caller " + std::to_string(k), "Town");
    dir.write("ONLINE.PRO", records);
    door.write("DOOR32.SYS", door_test::door32("2", line.handle(), "1"));

    // Every drawing sends the whole table, so the line fills whatever changes.
    door_test::door_process viewer(runtime_test::program("actview"), {"1"},
                                   {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", door.file("DOOR32.SYS")},
                                    {"QUENDRIX_NODES", "19"}, {"QUENDRIX_OUTPUT", "full"},
                                    {"QUENDRIX_MULTITASKER", "none"}});
    line.close_door();

    // The caller's side reads nothing; the test watches how much is waiting
    // there, which grows as long as the door makes progress.
    int queued = -1;
    auto last_progress = runtime_test::steady::now();
    while (!viewer.wait_end(100) && runtime_test::milliseconds_since(viewer.started) < 150000) {
        int now_queued = 0;
        ::ioctl(line.far, FIONREAD, &now_queued);
        if (now_queued != queued) {
            queued = now_queued;
            last_progress = runtime_test::steady::now();
        }
    }
    ASSERT_TRUE(viewer.ended) << "the viewer still runs " << runtime_test::milliseconds_since(viewer.started)
                              << " ms after its start";
    const int stalled_ms = runtime_test::milliseconds_since(last_progress);
    EXPECT_TRUE(viewer.exited_with(0)) << "carrier loss ends the plug-in with status 0";
    EXPECT_GT(queued, 0) << "the door sent until the line was full";
    EXPECT_GE(viewer.lifetime_ms, 60000) << "not before a minute";
    EXPECT_GE(stalled_ms, 58000) << "the line took nothing for a minute before the end";
    EXPECT_LE(stalled_ms, 75000) << "the end comes soon after the minute";
    EXPECT_EQ(viewer.out, "");
    EXPECT_EQ(viewer.err, "");
}

}  // namespace
