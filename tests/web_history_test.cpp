// SPDX-License-Identifier: MIT
// The history with the real parts: quendrix-web on loopback keeping a real
// SQLite file while ONLINE.PRO changes under it, quendrix-who reading and
// erasing from the same file, the sqlite3 program checking the file after
// the server was killed with SIGKILL in the middle of its writes, and the
// errors of a history that cannot be written, as an unprivileged account.
#include <gtest/gtest.h>

#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_history.h"
#include "tests/web_process.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;
using web_test::client;
using web_test::web_server;
using web_test::calls_become;
using web_test::calls_of;
using web_test::config;
using web_test::who;

const char* const setpriv = "/usr/bin/setpriv";
const char* const sqlite3_program = "/usr/bin/sqlite3";

TEST(WebHistory, ACallerOnAndOffIsKeptServedAndPrintedAndCanBeErased) {
    web_test::history_board on(2);
    const temp_dir& dir = on.dir;
    const std::string& file = on.file;
    web_server server(dir.path, {"--history", file});
    ASSERT_TRUE(server.listening()) << server.first_line;
    client stream(server.port);
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(stream.stream_head().result_int(), 200u);
    std::string seen;
    ASSERT_TRUE(stream.stream_until("event: history\n", seen, 2000)) << seen;

    dir.write("QUENDRIX.1", "Reading");
    dir.write("ONLINE.PRO", record("Alice Smith", "Bern") + online_pro::empty_records(1));
    ASSERT_TRUE(calls_become(server, [](const nlohmann::json& calls) {
        return calls.size() == 1 && calls[0]["name"] == "Alice Smith" && calls[0]["end"].is_null();
    }));
    // The board's event, and the history's after it with the call.
    seen.clear();
    ASSERT_TRUE(stream.stream_until("\"Alice Smith\"", seen, 2000)) << seen;
    ASSERT_TRUE(stream.stream_until("\"began\":\"seen\"", seen, 2000)) << seen;
    EXPECT_NE(seen.find("event: history\n"), std::string::npos);

    dir.write("ONLINE.PRO", online_pro::empty_records(2));
    ASSERT_TRUE(calls_become(server, [](const nlohmann::json& calls) {
        return calls.size() == 1 && calls[0]["ended"] == "left";
    }));
    auto call = calls_of(server)["calls"][0];
    EXPECT_EQ(call["node"], 1);
    EXPECT_EQ(call["kind"], "caller");
    EXPECT_EQ(call["city"], "Bern");
    EXPECT_EQ(call["began"], "seen");
    EXPECT_GE(call["end"].get<long long>(), call["start"].get<long long>());
    EXPECT_EQ(call["activities"][0]["text"], "Reading");

    // The usage of the last hour: the last bar has the one node.
    auto usage = client(server.port).get("/api/usage?hours=1");
    ASSERT_EQ(usage.result_int(), 200u);
    EXPECT_EQ(nlohmann::json::parse(usage.body())["bars"].back(), 1);
    // A bad parameter over HTTP: 400 with a JSON reason.
    auto bad = client(server.port).get("/api/calls?limit=1000");
    EXPECT_EQ(bad.result_int(), 400u);
    EXPECT_EQ(bad[web_test::http::field::content_type], "application/json; charset=utf-8");
    // The page carries the places the script fills.
    auto page = client(server.port).get("/");
    EXPECT_NE(page.body().find("Last callers"), std::string::npos);
    EXPECT_NE(page.body().find("<svg id=\"usage\""), std::string::npos);

    // quendrix-who reads the same file while the server writes it.
    auto text = who(dir, {"--last", "5", "--history", file});
    ASSERT_TRUE(text.exited_with(0)) << text.err;
    const std::string first_line = "Node  Name                      City             When              How long\n";
    EXPECT_EQ(text.out.substr(0, first_line.size()), first_line) << text.out;
    EXPECT_NE(text.out.find("   1  Alice Smith               Bern             20"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find(" \n"), std::string::npos) << "no trailing blanks";
    auto json = who(dir, {"--last", "5", "--json", "--history", file});
    ASSERT_TRUE(json.exited_with(0)) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["calls"], calls_of(server, "?limit=5")["calls"]);

    // Erased, in any case of letters: gone from the file, and the page's
    // stream is told within the server's next look at the file.
    seen.clear();
    auto forget = who(dir, {"--forget", "alice SMITH", "--history", file});
    ASSERT_TRUE(forget.exited_with(0)) << forget.err;
    EXPECT_EQ(forget.out, "erased 1 call of alice SMITH\n");
    EXPECT_TRUE(calls_become(server, [](const nlohmann::json& calls) { return calls.empty(); }));
    ASSERT_TRUE(stream.stream_until("\"calls\":[]", seen, 6000)) << seen;

    // A call open when the server stops is closed at the stop, marked so.
    dir.write("ONLINE.PRO", online_pro::empty_records(1) + record("Bob", "Oslo"));
    ASSERT_TRUE(calls_become(server, [](const nlohmann::json& calls) { return calls.size() == 1; }));
    int took = 0;
    ASSERT_TRUE(server.stop(SIGTERM, 5000, took));
    auto after = who(dir, {"--last", "1", "--json", "--history", file});
    ASSERT_TRUE(after.exited_with(0)) << after.err;
    auto bob = nlohmann::json::parse(after.out)["calls"][0];
    EXPECT_EQ(bob["name"], "Bob");
    EXPECT_EQ(bob["ended"], "stop");
    EXPECT_FALSE(bob["end"].is_null());
}

// One setting names the history for quendrix-web and quendrix-who alike
// (--history still wins); without either quendrix-web keeps none. A caller
// on across a restart of the server is one call in Last callers, not two.
TEST(WebHistory, OneSettingNamesTheHistoryForBothAndARestartKeepsACallWhole) {
    temp_dir dir;
    dir.write("CONFIG.PRO", config(2));
    dir.write("ONLINE.PRO", record("Alice Smith", "Bern") + online_pro::empty_records(1));
    const std::string file = dir.file("named.sqlite");
    const runtime_test::environment named = {{"QUENDRIX_HISTORY", file}};
    auto who_named = [&](std::vector<std::string> arguments) {
        return runtime_test::run(runtime_test::program("quendrix-who"), std::move(arguments),
                                 {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_HISTORY", file}, {"TZ", "UTC"}});
    };
    long long start = 0;
    {
        web_server server(dir.path, {}, named);
        ASSERT_TRUE(server.listening()) << server.first_line;
        ASSERT_TRUE(calls_become(server, [](const nlohmann::json& calls) { return calls.size() == 1; }));
        start = calls_of(server)["calls"][0]["start"];
        auto last = who_named({"--last", "5"});
        EXPECT_TRUE(last.exited_with(0)) << last.err;
        EXPECT_NE(last.out.find("Alice Smith"), std::string::npos) << last.out;
        int took = 0;
        ASSERT_TRUE(server.stop(SIGTERM, 5000, took));
    }
    EXPECT_NE(who_named({"--last", "5"}).out.find("stop"), std::string::npos);
    {
        web_server server(dir.path, {}, named);
        ASSERT_TRUE(server.listening()) << server.first_line;
        ASSERT_TRUE(calls_become(server, [](const nlohmann::json& calls) { return calls.size() == 1 && calls[0]["end"].is_null(); }))
            << calls_of(server).dump();
        EXPECT_EQ(calls_of(server)["calls"][0]["start"], start) << "the call it was";
        auto last = who_named({"--last", "5"});
        EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 2) << last.out;
        EXPECT_NE(last.out.find("on now"), std::string::npos) << last.out;
        EXPECT_TRUE(who_named({"--forget", "alice smith"}).exited_with(0));
    }
    {
        SCOPED_TRACE("--history wins over the setting");
        const std::string other = dir.file("given.sqlite");
        web_server server(dir.path, {"--history", other}, named);
        ASSERT_TRUE(server.listening()) << server.first_line;
        EXPECT_TRUE(calls_become(server, [](const nlohmann::json& calls) { return calls.size() == 1; }));
        EXPECT_TRUE(dir.exists("given.sqlite"));
    }
    web_server none(dir.path);
    ASSERT_TRUE(none.listening());
    EXPECT_EQ(client(none.port).get("/api/calls").result_int(), 404u) << "no history unless told";
}

TEST(WebHistory, WithoutHistoryTheCallsAreNotFound) {
    temp_dir dir;
    dir.write("ONLINE.PRO", record("Alice"));
    web_server server(dir.path);
    ASSERT_TRUE(server.listening());
    for (const char* target : {"/api/calls", "/api/usage"}) {
        auto r = client(server.port).get(target);
        EXPECT_EQ(r.result_int(), 404u) << target;
        EXPECT_NE(r.body().find("--history"), std::string::npos);
    }
    EXPECT_EQ(client(server.port).get("/").body().find("Last callers"), std::string::npos);
}

// Another program holds the file's write lock for longer than the server
// waits: the server says so once on standard error, serves the board on,
// and keeps the calls again once the lock is gone.
TEST(WebHistory, AWriteThatCannotBeDoneIsToldAndTheBoardIsServedOn) {
    web_test::history_board on(1);
    const temp_dir& dir = on.dir;
    const std::string& file = on.file;
    web_server server(dir.path, {"--history", file});
    ASSERT_TRUE(server.listening()) << server.first_line;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    dir.write("ONLINE.PRO", record("Alice", "Bern"));
    std::string err;
    auto start = runtime_test::steady::now();
    while (err.find('\n') == std::string::npos && runtime_test::milliseconds_since(start) < 5000) {
        struct pollfd p{server.err, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char area[512];
        ssize_t n = ::read(server.err, area, sizeof area);
        if (n <= 0) break;
        err.append(area, static_cast<std::size_t>(n));
    }
    EXPECT_NE(err.find("quendrix-web: cannot write the history " + file + ": database is locked\n"), std::string::npos)
        << err;
    auto nodes = client(server.port).get("/api/nodes");
    EXPECT_EQ(nlohmann::json::parse(nodes.body())["nodes"][0]["name"], "Alice");
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The next change writes what the failed one could not.
    dir.write("QUENDRIX.1", "Reading");
    EXPECT_TRUE(calls_become(server, [](const nlohmann::json& calls) {
        return calls.size() == 1 && calls[0]["name"] == "Alice";
    }));
}

// Writes ONLINE.PRO over and over with callers coming and going, so that
// the server has a write of the history under way most of the time.
struct busy_board {
    const temp_dir& dir;
    std::atomic<bool> going{true};
    std::thread writer;
    explicit busy_board(const temp_dir& d) : dir(d) {
        writer = std::thread([this] {
            for (int i = 0; going; ++i) {
                std::string records;
                for (int node = 1; node <= 8; ++node)
                    records += (i + node) % 3 == 0 ? online_pro::empty_records(1)
                                                   : record("Caller " + std::to_string((i + node) % 50), "Town");
                std::string temporary = dir.file("ONLINE.PRO.new");
                dir.write("ONLINE.PRO.new", records);
                ::rename(temporary.c_str(), dir.file("ONLINE.PRO").c_str());
                dir.write("QUENDRIX." + std::to_string(i % 8 + 1), "Doing " + std::to_string(i % 7));
                ::usleep(3000);
            }
        });
    }
    ~busy_board() {
        going = false;
        writer.join();
    }
};

TEST(WebHistory, KilledMidWriteTheFilePassesTheIntegrityCheckAndTheNextStartClosesItsCalls) {
    if (::access(sqlite3_program, X_OK) != 0) GTEST_SKIP() << "no sqlite3 program (Makefile TEST_PACKAGES)";
    web_test::history_board on(8);
    const temp_dir& dir = on.dir;
    const std::string& file = on.file;
    std::mt19937 random(12345);
    auto board = std::make_unique<busy_board>(dir);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        web_server server(dir.path, {"--history", file});
        ASSERT_TRUE(server.listening()) << server.first_line;
        ::usleep(static_cast<useconds_t>(150000 + random() % 250000));
        ::kill(server.pid, SIGKILL);
        ASSERT_TRUE(runtime_test::wait_for(server.pid, server.status, 5000));
        server.ended = true;
        auto check = runtime_test::run(sqlite3_program, {file, "PRAGMA integrity_check;"}, {});
        ASSERT_TRUE(check.exited_with(0)) << check.err;
        EXPECT_EQ(check.out, "ok\n");
    }
    // The next start, on a board that stands still, closes the calls the
    // kills left open, as crashes, at the last time known; only the calls
    // it finds on the board are open.
    board.reset();
    web_server server(dir.path, {"--history", file});
    ASSERT_TRUE(server.listening()) << server.first_line;
    auto calls = calls_of(server, "?limit=100")["calls"];
    int crashed = 0;
    for (const auto& c : calls) {
        if (c["ended"] == "crash") {
            ++crashed;
            EXPECT_GE(c["end"].get<long long>(), c["start"].get<long long>());
        }
    }
    EXPECT_GT(crashed, 0) << calls.dump();
    auto crashes = runtime_test::run(sqlite3_program, {file, "SELECT count(*) > 0 FROM calls WHERE ended = 'crash';"}, {});
    EXPECT_EQ(crashes.out, "1\n") << crashes.err;
    auto open = runtime_test::run(sqlite3_program, {file, "SELECT count(*) FROM calls WHERE end_ms IS NULL AND id < "
                                                          "(SELECT min(id) FROM calls WHERE began = 'found' AND "
                                                          "id > (SELECT max(id) FROM calls WHERE ended = 'crash'));"},
                                  {});
    EXPECT_EQ(open.out, "0\n") << open.err;
}

// An account that may not write where the history is told to be: the
// server says so in one line naming the file and ends with status 1,
// before it listens.
TEST(WebHistory, AHistoryThatCannotBeWrittenStopsTheStartWithOneLine) {
    const bool as_root = ::geteuid() == 0;
    if (as_root && ::access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv";
    temp_dir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    dir.write("ONLINE.PRO", record("Alice"));
    ASSERT_EQ(::chmod(dir.file("ONLINE.PRO").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0755), 0);
    // Written once by the owner, then read-only for the account.
    dir.write("read-only.sqlite", "");
    {
        web_server owner(dir.path, {"--history", dir.file("read-only.sqlite")});
        ASSERT_TRUE(owner.listening()) << owner.first_line;
        int took = 0;
        ASSERT_TRUE(owner.stop(SIGTERM, 5000, took));
    }
    // A file the account may write, in a directory it may not: the
    // write-ahead log cannot be made beside it.
    dir.write("locked/writable.sqlite", dir.read("read-only.sqlite"));
    ASSERT_EQ(::chmod(dir.file("locked/writable.sqlite").c_str(), 0666), 0);
    if (!as_root) {
        ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0555), 0);
    }
    ASSERT_EQ(::chmod(dir.file("read-only.sqlite").c_str(), 0444), 0);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
        ASSERT_EQ(sqlite3_open(dir.file("open/foreign.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE mail(x)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        ASSERT_EQ(::chmod(dir.file("open/foreign.sqlite").c_str(), 0666), 0);
    }
    // A link to nowhere, where the account could make the file it names.
    ASSERT_EQ(::symlink(dir.file("open/made.sqlite").c_str(), dir.file("dangling.sqlite").c_str()), 0);
    struct refused {
        std::string file;
        const char* said;
    };
    for (const refused& r : {refused{dir.file("locked/history.sqlite"), "cannot open the history"},
                             refused{dir.file("read-only.sqlite"), "not writable"},
                             refused{dir.file("locked/writable.sqlite"), "not writable (the file and its directory must be)"},
                             refused{dir.file("open/foreign.sqlite"), "not a history"},
                             refused{dir.file("dangling.sqlite"), "a symbolic link"}}) {
        SCOPED_TRACE(r.file);
        std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--history", r.file};
        runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path}};
        auto result = as_root ? runtime_test::run(setpriv,
                                                  [&] {
                                                      std::vector<std::string> a = {"--reuid=65534", "--regid=65534",
                                                                                    "--clear-groups", "--",
                                                                                    runtime_test::program("quendrix-web")};
                                                      a.insert(a.end(), arguments.begin(), arguments.end());
                                                      return a;
                                                  }(),
                                                  env)
                              : runtime_test::run(runtime_test::program("quendrix-web"), arguments, env);
        EXPECT_TRUE(result.exited_with(1)) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(r.said), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(r.file), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    if (!as_root) ::chmod(dir.file("locked").c_str(), 0755);
    // The database of something else was left as it was.
    EXPECT_FALSE(dir.exists("open/foreign.sqlite-wal"));
    EXPECT_FALSE(dir.exists("open/made.sqlite")) << "the link's target was made";
    auto mode = runtime_test::run(sqlite3_program, {dir.file("open/foreign.sqlite"), "PRAGMA journal_mode;"}, {});
    EXPECT_EQ(mode.out, "delete\n");
    // The options' own errors: status 2.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--history-days", "0"}, std::vector<std::string>{"--history", ""}}) {
        auto result = runtime_test::run(runtime_test::program("quendrix-web"), arguments, {{"QUENDRIX_SYSTEM_DIR", dir.path}});
        EXPECT_TRUE(result.exited_with(2)) << arguments[0] << result.err;
    }
    auto last = who(dir, {"--last", "0"});
    EXPECT_TRUE(last.exited_with(2)) << last.err;
    auto missing = who(dir, {"--last", "5", "--history", dir.file("none.sqlite")});
    EXPECT_TRUE(missing.exited_with(1)) << missing.err;
    if (::access("/var/lib/quendrix-web/history.sqlite", F_OK) != 0) {
        auto fallback = who(dir, {"--last", "5"});
        EXPECT_TRUE(fallback.exited_with(1));
        EXPECT_NE(fallback.err.find("/var/lib/quendrix-web/history.sqlite"), std::string::npos) << fallback.err;
    }
    auto forget = who(dir, {"--forget", "Alice", "--history", dir.file("none.sqlite")});
    EXPECT_TRUE(forget.exited_with(1)) << forget.err;
    EXPECT_FALSE(dir.exists("none.sqlite")) << "reading and erasing make no file";
}

}  // namespace
