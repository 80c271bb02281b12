// SPDX-License-Identifier: MIT
// The processor time the real actview takes on a pseudo-terminal while its
// key reader waits for the rest of a cursor key. The wait gives time back
// to the host tick by tick; a byte that came meanwhile and waits untaken
// must not end every later time slice at once, or the wait turns into a
// loop that holds the processor until its ticks are up. Measured as the
// child's own processor time (/proc/PID/stat), never as wall time: the
// bounds are many times what a sound wait costs and well below a spin.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

// User and system time of a process so far, in milliseconds.
long processor_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    const std::size_t paren = all.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(all.substr(paren + 2));
    std::string field;
    long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) user = std::stol(field);
        if (number == 15) system = std::stol(field);
    }
    return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// How the keys come: the first two bytes of "ESC [ A" together, the last a
// little later, as a slow line or a busy network delivers them.
struct key_row {
    const char* name;
    int keys;         // cursor keys sent
    int gap_ms;       // between "ESC [" and "A"
    int between_ms;   // after each key, before the next
    long bound_ms;    // processor time the viewer may take for all of them
};

// A split key costs a wait of three ticks (about 165 ms); a held key's
// repeats come faster than that, so one wait follows the other without a
// pause. A spinning wait takes about 150 ms of processor time per split key
// and most of a core while the key is held.
const key_row key_rows[] = {
    {"split_keys", 5, 5, 250, 120},
    {"held_key", 60, 5, 28, 300},
};

// The multitasker the viewer runs under decides how it gives time back:
// the release calls, or (none) the host's idling of a plug-in that polls.
const char* const multitaskers[] = {"general", "desqview", "none"};

class RuntimeKeyWaitProcessor : public ::testing::TestWithParam<std::tuple<key_row, const char*>> {};

TEST_P(RuntimeKeyWaitProcessor, TheWaitForTheRestOfACursorKeyHoldsNoProcessor) {
    const key_row& row = std::get<0>(GetParam());
    const char* multitasker = std::get<1>(GetParam());
    temp_dir dir;
    dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::empty_records(1));
    // The longest interval: no refresh cycle is drawn while the keys come.
    runtime_test::pty_session viewer(runtime_test::program("actview"), {"10"},
                                     {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "2"},
                                      {"QUENDRIX_NODES", "2"}, {"QUENDRIX_MULTITASKER", multitasker}});
    ASSERT_TRUE(viewer.read_until("To Exit")) << "the frame is drawn";
    viewer.still_running_after(300);  // its first refresh is over

    const long before = processor_ms(viewer.pid);
    ASSERT_GE(before, 0);
    for (int k = 0; k < row.keys; ++k) {
        viewer.send("\x1b[");
        viewer.read_until(std::string(1, '\0'), row.gap_ms);
        viewer.send("A");
        viewer.read_until(std::string(1, '\0'), row.between_ms);
    }
    viewer.still_running_after(400);  // the last wait is over
    const long spent = processor_ms(viewer.pid) - before;
    EXPECT_LT(spent, row.bound_ms) << row.keys << " cursor keys under " << multitasker;

    viewer.send("\r");
    ASSERT_TRUE(viewer.wait_end());
    EXPECT_TRUE(WIFEXITED(viewer.status) && WEXITSTATUS(viewer.status) == 0);
}

INSTANTIATE_TEST_SUITE_P(, RuntimeKeyWaitProcessor,
                         ::testing::Combine(::testing::ValuesIn(key_rows), ::testing::ValuesIn(multitaskers)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param);
                         });

}  // namespace
