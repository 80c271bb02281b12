// SPDX-License-Identifier: MIT
// quendrix-web's watch of the board, in-process, with the kernel's change
// events ignored: every change a host or a plug-in makes is still found by
// the look each second and reaches the board within 2 seconds, also a
// second change within the same timestamp tick, and with nothing changing
// the look reads nothing in full. What neither finds is read within 30
// seconds. With the kernel's events heeded, a change is read once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "web/board_watch.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;

struct WebWatch : ::testing::Test {
    temp_dir dir;
    boost::asio::io_context io{1};
    int changes = 0;

    void SetUp() override {
        dir.write("ONLINE.PRO", record("Alice", "Bern") + record("Bob", "Oslo") + record(""));
        dir.write("QUENDRIX.1", "Reading");
        dir.write("kemblaro.3", "Maintenance");
    }

    // Runs the watch until `done` holds for its board or `limit_ms` passed;
    // the milliseconds it took, or -1.
    int run_until(web::board_watch& watch, const std::function<bool(const board::snapshot&)>& done, int limit_ms) {
        auto start = runtime_test::steady::now();
        while (!done(watch.now())) {
            int left = limit_ms - runtime_test::milliseconds_since(start);
            if (left <= 0) return -1;
            io.run_one_for(std::chrono::milliseconds(left));
        }
        return runtime_test::milliseconds_since(start);
    }
};

TEST_F(WebWatch, TheLookEachSecondFindsWhatTheKernelDoesNotTell) {
    web::board_watch watch(io, {dir.path + "/", 3}, [this] { ++changes; }, web::board_watch::kernel_events::ignored);
    std::string error;
    ASSERT_TRUE(watch.start(error)) << error;
    ASSERT_EQ(watch.now().rows.size(), 3u);

    struct timespec before{};  // ONLINE.PRO's modification time before its last rewrite
    auto rewrite_online = [&](const std::string& third) {
        struct stat st{};
        ::stat(dir.file("ONLINE.PRO").c_str(), &st);
        before = st.st_mtim;
        dir.write("ONLINE.PRO", record("Alice", "Bern") + record("Bob", "Oslo") + record(third, "Rome"));
    };
    const struct {
        const char* what;
        std::function<void()> change;
        std::function<bool(const board::snapshot&)> done;
    } cases[] = {
        {"an activity file replaced by a rename",
         [&] {
             dir.write("QUENDRIX.2.new", "Downloading");
             ::rename(dir.file("QUENDRIX.2.new").c_str(), dir.file("QUENDRIX.2").c_str());
         },
         [](const board::snapshot& b) { return b.rows[1].activity == "Downloading"; }},
        {"a sysop file that comes", [&] { dir.write("kemblaro.1", "Backups"); },
         [](const board::snapshot& b) {
             return b.rows[0].state == board::node_state::sysop && b.rows[0].activity == "Backups";
         }},
        {"a sysop file that goes", [&] { ::unlink(dir.file("kemblaro.3").c_str()); },
         [](const board::snapshot& b) { return b.rows[2].state == board::node_state::waiting; }},
        {"ONLINE.PRO rewritten in place, the same size", [&] { rewrite_online("Carol"); },
         [](const board::snapshot& b) { return b.rows[2].name == "Carol"; }},
        // Its size and modification time as they were: as when the second
        // write falls within the timestamp tick of the first.
        {"ONLINE.PRO rewritten again within the same tick",
         [&] {
             rewrite_online("Dave");
             const struct timespec times[2] = {{0, UTIME_OMIT}, before};
             ::utimensat(AT_FDCWD, dir.file("ONLINE.PRO").c_str(), times, 0);
         },
         [](const board::snapshot& b) { return b.rows[2].name == "Dave"; }},
    };
    for (const auto& c : cases) {
        const int changes_before = changes;
        c.change();
        const int took = run_until(watch, c.done, 2000);
        EXPECT_GE(took, 0) << c.what << ": not on the board within 2 s: " << watch.json();
        EXPECT_GT(changes, changes_before) << c.what;
    }

    // Nothing changing: once the last change is two seconds old, the look
    // each second reads nothing in full.
    run_until(watch, [](const board::snapshot&) { return false; }, 3500);
    const auto reads = watch.full_reads();
    run_until(watch, [](const board::snapshot&) { return false; }, 2500);
    EXPECT_EQ(watch.full_reads(), reads);
}

// An activity file rewritten in place changes neither the directory nor
// ONLINE.PRO; where the kernel's events do not come, the read every 30
// seconds finds it.
TEST_F(WebWatch, WhatTheLookCannotSeeIsReadWithinThirtySeconds) {
    web::board_watch watch(io, {dir.path + "/", 3}, [this] { ++changes; }, web::board_watch::kernel_events::ignored);
    std::string error;
    ASSERT_TRUE(watch.start(error)) << error;
    run_until(watch, [](const board::snapshot&) { return false; }, 3500);  // past the reads again of a tick
    dir.write("QUENDRIX.1", "Writing");
    // The last read came before the write; the looks come a second apart.
    EXPECT_GE(run_until(watch, [](const board::snapshot& b) { return b.rows[0].activity == "Writing"; }, 32000), 0)
        << watch.json();
}

// Where the kernel tells of changes, each change is read once: not again
// at the next look, although it fell within a timestamp tick of the read.
TEST_F(WebWatch, AChangeIsReadOnce) {
    web::board_watch watch(io, {dir.path + "/", 3}, [this] { ++changes; });
    std::string error;
    ASSERT_TRUE(watch.start(error)) << error;
    run_until(watch, [](const board::snapshot&) { return false; }, 300);
    // The new file is made beside the directory, so that the change comes
    // as one event however the test is scheduled.
    temp_dir beside;
    const struct {
        const char* what;
        std::function<void()> change;
        std::function<bool(const board::snapshot&)> done;
    } cases[] = {
        {"an activity file replaced by a rename",
         [&] {
             beside.write("QUENDRIX.2", "Downloading");
             ::rename(beside.file("QUENDRIX.2").c_str(), dir.file("QUENDRIX.2").c_str());
         },
         [](const board::snapshot& b) { return b.rows[1].activity == "Downloading"; }},
        {"an activity file rewritten in place", [&] { dir.write("QUENDRIX.1", "Chatting"); },
         [](const board::snapshot& b) { return b.rows[0].activity == "Chatting"; }},
    };
    for (const auto& c : cases) {
        const auto reads = watch.full_reads();
        const int changes_before = changes;
        c.change();
        EXPECT_GE(run_until(watch, c.done, 2000), 0) << c.what << ": " << watch.json();
        // Past the next two looks.
        run_until(watch, [](const board::snapshot&) { return false; }, 2200);
        EXPECT_EQ(watch.full_reads(), reads + 1) << c.what;
        EXPECT_EQ(changes, changes_before + 1) << c.what;
    }
}

}  // namespace
