// SPDX-License-Identifier: MIT
// The history of calls against what happens to a running server: a clock
// set far ahead (libfaketime in the server), a second server on the same
// file, a disk that fills up (a small tmpfs mounted for the test, as root)
// and a kill in the middle of a call. Each with the real quendrix-web and
// the real SQLite file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/small_tmpfs.h"
#include "tests/web_history.h"
#include "tests/web_process.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;
using web_test::calls_become;
using web_test::calls_of;
using web_test::who;
using web_test::web_server;

constexpr long long day = 24 * 3600 * 1000LL;

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* const faketime_library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The server's clock as libfaketime sets it from a file the test writes:
// "+0", or "+100d" for a clock 100 days ahead. The steady clock stays
// true, as it does when a real clock is set.
struct fake_clock {
    temp_dir dir;
    std::string file = dir.file("faketime");
    explicit fake_clock(const std::string& offset) { set(offset); }
    void set(const std::string& offset) const {
        std::ofstream(file + ".new") << offset << "\n";
        std::filesystem::rename(file + ".new", file);
    }
    runtime_test::environment environment() const {
        std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        return {{"LD_PRELOAD", faketime_library},
                {"FAKETIME_TIMESTAMP_FILE", file},
                {"FAKETIME_NO_CACHE", "1"},
                {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                // A sanitizer build's runtime wants to be loaded first.
                {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}};
    }
};

// A history with the calls named, each ended `days_ago` days before now.
void write_history(const temp_dir& dir, const std::string& file, const std::vector<std::pair<std::string, int>>& calls) {
    {
        web_server server(dir.path, {"--history", file});
        ASSERT_TRUE(server.listening()) << server.first_line;
        int took = 0;
        ASSERT_TRUE(server.stop(SIGTERM, 5000, took));
    }
    std::string sql;
    for (const auto& [name, days_ago] : calls) {
        const std::string at = std::to_string(now_ms() - days_ago * day);
        sql += "INSERT INTO calls(node, sysop, name, city, start_ms, end_ms, began, ended) VALUES(1, 0, '" + name +
               "', 'Bern', " + at + ", " + at + ", 'seen', 'left');";
    }
    auto r = runtime_test::run("/usr/bin/sqlite3", {file, sql}, {});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
}

std::vector<std::string> names_in(const web_server& server) {
    std::vector<std::string> names;
    const nlohmann::json calls = calls_of(server)["calls"];
    for (const auto& call : calls) names.push_back(call["name"]);
    return names;
}

// Prunes remove what is older than the days kept by the true time: a
// clock 100 days ahead, at the start or for a few seconds while the server
// runs, removes nothing the newest call does not make old.
TEST(WebHistoryFaults, AClockSetAheadPrunesNothingTheCallsDoNotMakeOld) {
    if (::access(faketime_library, R_OK) != 0) GTEST_SKIP() << "no libfaketime (Makefile TEST_PACKAGES)";
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "no sqlite3 program (Makefile TEST_PACKAGES)";
    struct clock_case {
        const char* what;
        const char* at_start;
        const char* for_a_while;  // set for 7 s once the server runs, then put right; null: none
    };
    for (const clock_case& c : {clock_case{"ahead at the start", "+100d", nullptr},
                                clock_case{"ahead for 7 s while the server runs", "+0", "+100d"}}) {
        SCOPED_TRACE(c.what);
        web_test::history_board on(1);
        const temp_dir& dir = on.dir;
        const std::string& file = on.file;
        write_history(dir, file, {{"Old", 100}, {"Recent", 1}});
        fake_clock clock(c.at_start);
        web_server server(dir.path, {"--history", file}, clock.environment());
        ASSERT_TRUE(server.listening()) << server.first_line;
        if (c.for_a_while != nullptr) {
            clock.set(c.for_a_while);
            ::sleep(7);
            clock.set("+0");
            ::sleep(2);
        }
        EXPECT_EQ(names_in(server), (std::vector<std::string>{"Recent"}));
        EXPECT_NE(server.errors_until("removed 1 call that ended before", 1000).find("(--history-days 90)"),
                  std::string::npos)
            << server.errors;
    }
}

// One server keeps a file at a time: a second one on the same file is
// refused in one line and touches nothing, while quendrix-who reads and
// erases beside the first.
TEST(WebHistoryFaults, ASecondServerOnTheSameFileIsRefused) {
    web_test::history_board on(2);
    const temp_dir& dir = on.dir;
    const std::string& file = on.file;
    web_server first(dir.path, {"--history", file});
    ASSERT_TRUE(first.listening()) << first.first_line;
    dir.write("ONLINE.PRO", record("Alice", "Bern") + record("Bob", "Oslo"));
    ASSERT_TRUE(calls_become(first, [](const nlohmann::json& calls) { return calls.size() == 2; }));

    auto second = runtime_test::run(runtime_test::program("quendrix-web"),
                                    {"--listen", "127.0.0.1:0", "--history", file}, {{"QUENDRIX_SYSTEM_DIR", dir.path}});
    EXPECT_TRUE(second.exited_with(1)) << second.out << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "quendrix-web: " + file + " is kept by another quendrix-web (one server writes a history at a time)\n");

    auto last = who(dir, {"--last", "5", "--history", file});
    EXPECT_TRUE(last.exited_with(0)) << last.err;
    EXPECT_NE(last.out.find("Alice"), std::string::npos) << last.out;
    auto forget = who(dir, {"--forget", "bob", "--history", file});
    EXPECT_TRUE(forget.exited_with(0)) << forget.err;

    dir.write("ONLINE.PRO", online_pro::empty_records(2));
    ASSERT_TRUE(calls_become(first, [](const nlohmann::json& calls) {
        return calls.size() == 1 && calls[0]["name"] == "Alice" && calls[0]["ended"] == "left";
    })) << calls_of(first).dump();
}

// A disk that fills up: what could not be written is written once there is
// room again, and what a stop still cannot write is logged call by call.
TEST(WebHistoryFaults, OnAFullDiskNoCallIsLostUntold) {
    runtime_test::small_tmpfs fs("size=1m");
    if (!fs.mounted) GTEST_SKIP() << "no full file system to write on: " << fs.why_not;
    temp_dir dir;
    dir.write("CONFIG.PRO", web_test::config(2));
    dir.write("ONLINE.PRO", online_pro::empty_records(2));
    const std::string file = fs.mount_point.file("history.sqlite");
    web_server server(dir.path, {"--history", file});
    ASSERT_TRUE(server.listening()) << server.first_line;
    dir.write("ONLINE.PRO", record("Alice", "Bern") + online_pro::empty_records(1));
    ASSERT_TRUE(calls_become(server, [](const nlohmann::json& calls) { return calls.size() == 1; }));

    ASSERT_TRUE(fs.fill("filler"));
    dir.write("ONLINE.PRO", online_pro::empty_records(1) + record("Bob", "Oslo"));
    EXPECT_NE(server.errors_until("No space left", 5000).find("cannot write the history"), std::string::npos)
        << server.errors;
    std::filesystem::remove(fs.mount_point.file("filler"));
    EXPECT_TRUE(calls_become(server, [](const nlohmann::json& calls) {
        return calls.size() == 2 && calls[0]["name"] == "Bob" && calls[0]["end"].is_null() &&
               calls[1]["name"] == "Alice" && calls[1]["ended"] == "left";
    }, 5000)) << calls_of(server).dump();
    EXPECT_NE(server.errors_until("written again", 2000).find("the history is written again: 2 calls kept"),
              std::string::npos)
        << server.errors;

    // Full again when Bob leaves and the server stops: Bob's end is told.
    ASSERT_TRUE(fs.fill("filler"));
    dir.write("ONLINE.PRO", online_pro::empty_records(2));
    ::usleep(1500 * 1000);
    int took = 0;
    ASSERT_TRUE(server.stop(SIGTERM, 5000, took));
    EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0);
    EXPECT_NE(server.errors_until("", 0).find("the history lost the call on node 2 of \"Bob\" from "),
              std::string::npos)
        << server.errors;
}

// Killed in the middle of a call: the next start closes it at the last
// time the server was known alive, at most five seconds short.
TEST(WebHistoryFaults, ACallCutByAKillEndsAtMostFiveSecondsShort) {
    web_test::history_board on(1);
    const temp_dir& dir = on.dir;
    const std::string& file = on.file;
    long long killed_at = 0;
    {
        web_server server(dir.path, {"--history", file});
        ASSERT_TRUE(server.listening()) << server.first_line;
        dir.write("ONLINE.PRO", record("Alice", "Bern"));
        ASSERT_TRUE(calls_become(server, [](const nlohmann::json& calls) { return calls.size() == 1; }));
        ::sleep(8);
        killed_at = now_ms();
        int took = 0;
        ASSERT_TRUE(server.stop(SIGKILL, 5000, took));
    }
    dir.write("ONLINE.PRO", online_pro::empty_records(1));
    web_server server(dir.path, {"--history", file});
    ASSERT_TRUE(server.listening()) << server.first_line;
    auto call = calls_of(server)["calls"][0];
    EXPECT_EQ(call["ended"], "crash");
    EXPECT_GE(call["end"].get<long long>(), killed_at - 5000 - 500) << "killed at " << killed_at;
    EXPECT_LE(call["end"].get<long long>(), killed_at);
}

}  // namespace
