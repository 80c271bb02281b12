// SPDX-License-Identifier: MIT
// The real viewer in both output modes over a system directory that changes
// between its cycles: a terminal emulator fed each mode's stream shows the
// same screen after every cycle, while changes mode sends far less.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/runtime_output_screen.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using output_test::emulated_screen;
using runtime_test::drawings_in;
using runtime_test::temp_dir;

// One viewer on a pseudo-terminal of its own, over a system directory of
// its own; its screen as an emulator shows it after each cycle.
struct viewer_run {
    temp_dir dir;
    std::unique_ptr<runtime_test::pty_session> pty;
    std::size_t read_so_far = 0;
    emulated_screen screen;
    std::vector<std::string> sent_per_cycle;

    explicit viewer_run(const std::string& mode) {
        dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record("Bob", "Oslo") + online_pro::record("") + online_pro::record("Carol", "Graz"));
        dir.write("QUENDRIX.1", "Reading mail");
        // The title art that start-up shows through the host's menu function.
        dir.write("QUENDRIX.ANS", "\x1b[1;36mQuendrix\x1b[0m \x1b[33mboard\r\n\x1b[2;30H\x1b[44m  \x1b[0m");
        pty = std::make_unique<runtime_test::pty_session>(
            runtime_test::program("actview"), std::vector<std::string>{"1"},
            runtime_test::environment{{"QUENDRIX_SYSTEM_DIR", dir.path},
                                      {"QUENDRIX_NODE", "4"},
                                      {"QUENDRIX_NODES", "4"},
                                      {"QUENDRIX_OUTPUT", mode},
                                      {"QUENDRIX_OUTPUT_STATS", dir.file("stats")}});
    }
    unsigned long long drawings() const { return drawings_in(dir.file("stats")); }
    // Takes in what came since the last look.
    void take() {
        pty->read_until(std::string(1, '\0'), 150);
        std::string part = pty->output.substr(read_so_far);
        read_so_far = pty->output.size();
        screen.feed(part);
        sent_per_cycle.push_back(part);
    }
};

TEST(RuntimeOutputViewer, RealViewerLooksTheSameInBothModes) {
    viewer_run full("full"), changes("changes");
    viewer_run* runs[] = {&full, &changes};
    // What changes in the system directory before each cycle after the first.
    const std::vector<std::pair<const char*, std::function<void(viewer_run&)>>> changes_before = {
        {"nothing", [](viewer_run&) {}},
        {"Bob leaves node 2",
         [](viewer_run& r) {
             r.dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record("") + online_pro::record("") + online_pro::record("Carol", "Graz"));
         }},
        {"the sysop takes node 3", [](viewer_run& r) { r.dir.write("kemblaro.3", "Maintenance"); }},
        {"Alice's activity changes", [](viewer_run& r) { r.dir.write("QUENDRIX.1", "Writing a message"); }},
        {"nothing again", [](viewer_run&) {}},
    };

    for (std::size_t cycle = 0; cycle <= changes_before.size(); ++cycle) {
        const char* what = cycle == 0 ? "the first cycle" : changes_before[cycle - 1].first;
        for (viewer_run* r : runs) {
            // Each cycle is drawing number cycle + 1 (the first also draws
            // the frame); it has been sent when the count shows it.
            auto start = runtime_test::steady::now();
            while (r->drawings() < cycle + 1 && runtime_test::milliseconds_since(start) < 10000)
                r->pty->read_until(std::string(1, '\0'), 20);
            ASSERT_GE(r->drawings(), cycle + 1) << what;
            r->take();
            if (cycle < changes_before.size()) changes_before[cycle].second(*r);
        }
        EXPECT_EQ(output_test::differences(full.screen, changes.screen), "") << "after: " << what;
    }
    // The screens compared are the board's, with the changes on it.
    EXPECT_NE(changes.screen.character_row(4).find("Writing a message"), std::string::npos);
    EXPECT_NE(changes.screen.character_row(5).find("Waiting For A Call"), std::string::npos);
    EXPECT_NE(changes.screen.character_row(6).find("Currently In Use By The SysOp"), std::string::npos);
    for (viewer_run* r : runs) {
        r->pty->send("\r");
        ASSERT_TRUE(r->pty->wait_end());
        r->take();
    }
    EXPECT_EQ(output_test::differences(full.screen, changes.screen), "") << "after the end";
    EXPECT_TRUE(WIFEXITED(changes.pty->status) && WEXITSTATUS(changes.pty->status) == 0);

    // Cycles 2 and 6 changed nothing on the screen.
    EXPECT_LE(changes.sent_per_cycle[1].size(), 32u);
    EXPECT_EQ(changes.sent_per_cycle[5], "");
    EXPECT_GT(full.sent_per_cycle[5].size(), 4u * 80u) << "full mode sends every row again";
}

}  // namespace
