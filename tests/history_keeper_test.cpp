// SPDX-License-Identifier: MIT
// The history of calls as the server keeps it, in-process on a real SQLite
// file: calls begin and end as the board changes (a table of board
// sequences), activities keep the time first seen, a stop and a crash
// close what is open and say so, old calls are pruned, a file of an older
// schema is brought forward and one of a newer or foreign kind is refused,
// and the answers page and check their parameters.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/runtime_process.h"
#include "web/history.h"

namespace {

using history::millis;
using runtime_test::temp_dir;

board::node_row caller(int node, const std::string& name, const std::string& city, const std::string& activity) {
    return {node, board::node_state::caller, name, city, activity};
}
// A sysop row carries neither name nor city, so the call it leads to is expected with an empty
// name and the sysop flag set.
board::node_row sysop(int node, const std::string& activity = "Maintenance") {
    return {node, board::node_state::sysop, "", "", activity};
}
board::node_row waiting(int node) { return {node, board::node_state::waiting, "", "", ""}; }

// One read of the board, `at` milliseconds after the test's start;
// unreadable: ONLINE.PRO did not open.
struct step {
    millis at;
    // The snapshot's node count is taken from the number of rows, so a step with fewer rows than
    // the one before stands for a shorter ONLINE.PRO.
    std::vector<board::node_row> rows;
    bool readable = true;
};

// What is expected of one call, newest first; end -1: still open.
struct expected_call {
    // Start, end and the activities' times are offsets in milliseconds from the test's t0, like
    // step::at; the comparison adds t0 before it looks at them.
    int node;
    bool sysop;
    std::string name;
    millis start;
    millis end;
    // "found" for a caller already there at the keeper's first read, "seen" for one who came at a
    // later read.
    std::string began;
    // Empty while the call is open.
    std::string ended;
    std::vector<history::activity> activities;
};

// One board sequence and the calls it must leave in the file. Every case gets a keeper and a file
// of its own, so its first step is also that keeper's first read.
struct sequence_case {
    const char* what;
    std::vector<step> steps;
    std::vector<expected_call> calls;
};

// Reads the calls through a second, read-only store, so a test sees what is in the file and not
// what a keeper holds in memory. It returns one page, newest first. A failure is reported by
// EXPECT and the test goes on with what was read, so callers check the size before they index.
std::vector<history::call> all_calls(const std::string& file) {
    history::store store;
    std::string error;
    EXPECT_TRUE(store.open(file, history::store::access::read_only, error)) << error;
    std::vector<history::call> calls;
    EXPECT_TRUE(store.calls(history::calls_per_page, 0, calls)) << store.error();
    return calls;
}

// A keeper started on a file (a new one in a directory of its own unless
// given) as the server starts it; `started` says whether it did.
struct started_keeper {
    // The order of the members matters: file is built from dir, and keeper from io and file.
    // Destruction runs the other way, so the keeper is gone before the io_context and the
    // directory it uses.
    temp_dir dir;
    std::string file;  // in `dir` unless given
    // No test here calls run on it; the keeper is driven by direct calls of seen and stop, with
    // times the test chooses.
    boost::asio::io_context io;
    web::history_keeper keeper;
    bool started = false;
    explicit started_keeper(const std::string& given = "", int keep_days = 90)
        : file(given.empty() ? dir.file("history.sqlite") : given), keeper(io, file, keep_days, nullptr) {
        // ASSERT_TRUE cannot be used in a constructor because it returns from the function. The
        // result is kept in started instead, and each test asserts on that before it uses the
        // keeper.
        std::string error;
        started = keeper.start(error);
        EXPECT_TRUE(started) << error;
    }
};

TEST(HistoryKeeper, CallsFollowTheBoard) {
    // In each case the steps come first, then the calls expected, newest first. When Bob replaces
    // Alice at 4000, that one read is both her end and his start. In the last case neither the
    // unreadable read at 2000 nor the one-row board at 3000 ends Bob's call on node 2; only the
    // waiting row at 5000 does, so he has one call, with "Reading" still dated 1000.
    const std::vector<sequence_case> cases = {
        {"a caller logs on and off",
         {{0, {waiting(1)}}, {1000, {caller(1, "Alice", "Bern", "Browsing")}}, {5000, {waiting(1)}}},
         {{1, false, "Alice", 1000, 5000, "seen", "left", {{"Browsing", 1000}}}}},
        {"each activity is kept once, with the time first seen",
         {{0, {waiting(1)}},
          {1000, {caller(1, "Alice", "Bern", "Reading")}},
          {2000, {caller(1, "Alice", "Bern", "Downloading")}},
          {3000, {caller(1, "Alice", "Bern", "Reading")}}},
         {{1, false, "Alice", 1000, -1, "seen", "", {{"Reading", 1000}, {"Downloading", 2000}}}}},
        {"a new name on the record ends the call and begins another",
         {{0, {waiting(1)}}, {1000, {caller(1, "Alice", "Bern", "Reading")}}, {4000, {caller(1, "Bob", "Oslo", "Reading")}}},
         {{1, false, "Bob", 4000, -1, "seen", "", {{"Reading", 4000}}},
          {1, false, "Alice", 1000, 4000, "seen", "left", {{"Reading", 1000}}}}},
        {"sysop use is kept as such, and ends a caller's call",
         {{0, {caller(1, "Alice", "Bern", "Reading")}}, {2000, {sysop(1)}}, {3000, {waiting(1)}}},
         {{1, true, "", 2000, 3000, "seen", "left", {{"Maintenance", 2000}}},
          {1, false, "Alice", 0, 2000, "found", "left", {{"Reading", 0}}}}},
        {"callers on the board at the first read were on before: found",
         {{0, {caller(1, "Alice", "Bern", "Reading"), caller(2, "Bob", "Oslo", "Browsing")}},
          {1000, {caller(1, "Alice", "Bern", "Reading"), waiting(2)}}},
         {{2, false, "Bob", 0, 1000, "found", "left", {{"Browsing", 0}}},
          {1, false, "Alice", 0, -1, "found", "", {{"Reading", 0}}}}},
        {"an unreadable board, or a node beyond a short ONLINE.PRO, ends nothing",
         {{0, {waiting(1), waiting(2)}},
          {1000, {waiting(1), caller(2, "Bob", "Oslo", "Reading")}},
          {2000, {}, false},
          {3000, {waiting(1)}},
          {4000, {waiting(1), caller(2, "Bob", "Oslo", "Reading")}},
          {5000, {waiting(1), waiting(2)}}},
         {{2, false, "Bob", 1000, 5000, "seen", "left", {{"Reading", 1000}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        started_keeper kept;
        ASSERT_TRUE(kept.started);
        web::history_keeper& keeper = kept.keeper;
        const std::string& file = kept.file;
        // The offsets are added to the present time, so a sequence of several seconds is played at
        // once, without waiting.
        const millis t0 = web::now_millis();
        for (const step& s : c.steps) {
            board::snapshot board{static_cast<int>(s.rows.size()), s.rows};
            keeper.seen(board, s.readable, t0 + s.at);
        }
        // The keeper is still running here, neither stopped nor destroyed, so this passes only if
        // seen has its changes in the file by the time it returns.
        const auto calls = all_calls(file);
        // Fatal on purpose: the loop below uses one index for both lists.
        ASSERT_EQ(calls.size(), c.calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& got = calls[i];
            const auto& want = c.calls[i];
            EXPECT_EQ(got.node, want.node) << i;
            EXPECT_EQ(got.sysop, want.sysop) << i;
            EXPECT_EQ(got.name, want.name) << i;
            EXPECT_EQ(got.start, t0 + want.start) << i;
            // The store gives 0 as the end of an open call. The table uses -1 for that, because an
            // offset of 0 would mean an end at t0 itself.
            EXPECT_EQ(got.end, want.end < 0 ? 0 : t0 + want.end) << i;
            EXPECT_EQ(got.began, want.began) << i;
            EXPECT_EQ(got.ended, want.ended) << i;
            std::vector<history::activity> activities = want.activities;
            // Works on a copy, since the cases are const; the texts stay and only the times move
            // from offsets to real times.
            for (auto& a : activities) a.seen += t0;
            EXPECT_EQ(got.activities, activities) << i;
        }
    }
}

TEST(HistoryKeeper, ACallKeepsItsFirstActivitiesOnly) {
    started_keeper kept;
    ASSERT_TRUE(kept.started);
    web::history_keeper& keeper = kept.keeper;
    const std::string& file = kept.file;
    const millis t0 = web::now_millis();
    // Six activities more than a call may keep, each with a text of its own so that none counts as
    // a repeat. With a limit of N, "Door 0" to "Door N-1" stay and the six later ones are dropped,
    // which is why the last one kept is checked by its number.
    for (int i = 0; i < history::activities_per_call + 6; ++i)
        keeper.seen({1, {caller(1, "Alice", "Bern", "Door " + std::to_string(i))}}, true, t0 + i);
    const auto calls = all_calls(file);
    ASSERT_EQ(calls.size(), 1u);
    // Must be fatal, since back() on an empty list is undefined.
    ASSERT_EQ(calls[0].activities.size(), static_cast<std::size_t>(history::activities_per_call));
    EXPECT_EQ(calls[0].activities.back().text, "Door " + std::to_string(history::activities_per_call - 1));
}

// A caller erased while still on: the call that comes next gets an id of
// its own, and the erased caller's end closes nothing else.
TEST(HistoryKeeper, ACallerErasedWhileOnLeavesOtherCallsAlone) {
    started_keeper kept;
    ASSERT_TRUE(kept.started);
    web::history_keeper& keeper = kept.keeper;
    const std::string& file = kept.file;
    const millis t0 = web::now_millis();
    keeper.seen({2, {caller(1, "Alice", "Bern", "Reading"), waiting(2)}}, true, t0);
    {
        // A second connection erases Alice while the keeper has the same file open. The keeper is
        // not told, so it still takes her for a caller on node 1 with an open call.
        history::store other;
        std::string error;
        ASSERT_TRUE(other.open(file, history::store::access::existing, error)) << error;
        // The name is matched without regard to case, and the answer is the number of calls
        // erased.
        EXPECT_EQ(other.forget("alice"), 1);
    }
    // Alice's unchanged row must not bring her call back, while Bob's begins here. If his call
    // were given the id she had, the keeper would hold one id for two nodes.
    keeper.seen({2, {caller(1, "Alice", "Bern", "Reading"), caller(2, "Bob", "Oslo", "Reading")}}, true, t0 + 1000);
    // Now the keeper ends Alice's call, whose row is gone. With a shared id this would close Bob's
    // call; instead his stays open and takes a second activity in the same read.
    keeper.seen({2, {waiting(1), caller(2, "Bob", "Oslo", "Chatting")}}, true, t0 + 2000);
    const auto calls = all_calls(file);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "Bob");
    EXPECT_EQ(calls[0].end, 0) << "still open";
    EXPECT_EQ(calls[0].activities,
              (std::vector<history::activity>{{"Reading", t0 + 1000}, {"Chatting", t0 + 2000}}));
}

TEST(HistoryKeeper, AStopClosesOpenCallsAtTheStopAndACrashAtTheLastTimeKnown) {
    temp_dir dir;
    const std::string file = dir.file("history.sqlite");
    const millis t0 = web::now_millis();
    {
        // The block ends this keeper before the next one opens the same file, as one server
        // process follows another.
        started_keeper kept(file);
        ASSERT_TRUE(kept.started);
        kept.keeper.seen({1, {caller(1, "Alice", "Bern", "Reading")}}, true, t0 + 1000);
        kept.keeper.stop(t0 + 9000);
    }
    {
        // This one ends without a stop, as after kill -9: its call stays open
        // in the file.
        started_keeper kept(file);
        ASSERT_TRUE(kept.started);
        kept.keeper.seen({1, {caller(1, "Bob", "Oslo", "Reading")}}, true, t0 + 20000);
        // The later read moves the last known time from t0 + 20000 to t0 + 25000, and the call
        // left open must be closed at the later one, not at its start.
        kept.keeper.seen({1, {caller(1, "Bob", "Oslo", "Chatting")}}, true, t0 + 25000);
    }
    started_keeper kept(file);
    ASSERT_TRUE(kept.started);
    // No board has been read since the third start, so the closing of Bob's call is the work of
    // start alone.
    const auto calls = all_calls(file);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "Bob");
    EXPECT_EQ(calls[0].ended, "crash");
    EXPECT_EQ(calls[0].end, t0 + 25000) << "closed at the last sign of life";
    EXPECT_EQ(calls[1].name, "Alice");
    EXPECT_EQ(calls[1].ended, "stop");
    EXPECT_EQ(calls[1].end, t0 + 9000);
}

// A caller still on the board when the server starts again, under the
// same name and city on the same node, goes on as the call it was, after a
// stop and after a crash alike; anyone else is a call of their own.
TEST(HistoryKeeper, ACallerStillOnAfterARestartGoesOnAsTheSameCall) {
    struct restart_case {
        const char* what;
        bool crash;
        board::node_row after;
        std::size_t calls;  // in the file after the restart
    };
    // Only the row read after the restart differs, apart from the crash case. One call in the file
    // means Alice's was continued; two mean hers stayed closed and a new one began.
    const std::vector<restart_case> cases = {
        {"the same caller, after a stop", false, caller(1, "Alice", "Bern", "Chatting"), 1},
        {"the same caller, after a crash", true, caller(1, "Alice", "Bern", "Chatting"), 1},
        {"another city", false, caller(1, "Alice", "Oslo", "Chatting"), 2},
        {"another name", false, caller(1, "Bob", "Bern", "Chatting"), 2},
        {"the sysop", false, sysop(1), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string file = dir.file("history.sqlite");
        const millis t0 = web::now_millis();
        {
            started_keeper kept(file);
            ASSERT_TRUE(kept.started);
            kept.keeper.seen({1, {caller(1, "Alice", "Bern", "Reading")}}, true, t0);
            // Without the stop, the keeper is just destroyed and the call stays open in the file,
            // which is how a crash looks to the next start.
            if (!c.crash) kept.keeper.stop(t0 + 1000);
        }
        started_keeper kept(file);
        ASSERT_TRUE(kept.started);
        // The first read after the restart decides whether the call goes on. By then start has
        // already closed it as a stop or a crash, so going on means opening it again.
        kept.keeper.seen({1, {c.after}}, true, t0 + 2000);
        const auto calls = all_calls(file);
        ASSERT_EQ(calls.size(), c.calls);
        // In every case the newest call is open: either the continued one, its end taken away
        // again, or the new one.
        EXPECT_EQ(calls[0].end, 0) << "open";
        if (c.calls == 1) {
            EXPECT_EQ(calls[0].start, t0) << "the call it was, as it began";
            EXPECT_EQ(calls[0].activities,
                      (std::vector<history::activity>{{"Reading", t0}, {"Chatting", t0 + 2000}}));
        } else {
            EXPECT_EQ(calls[0].start, t0 + 2000);
            // Each case that expects two calls stopped its first keeper properly, so "crash"
            // cannot occur here.
            EXPECT_EQ(calls[1].ended, "stop");
        }
        // A continued call must also end like any other: "left" takes the place of the earlier
        // "stop" or "crash".
        kept.keeper.seen({1, {waiting(1)}}, true, t0 + 3000);
        EXPECT_EQ(all_calls(file)[0].ended, "left");
    }
}

// Runs `sql` on the file with SQLite itself, as another program would.
void run_sql(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // The message is allocated by SQLite and must go back through sqlite3_free, which accepts null
    // when there was no error.
    sqlite3_free(message);
    sqlite3_close(db);
}

// A prune removes the calls that ended more than the days kept before
// both now and the newest call's end, so that a clock set far ahead
// removes nothing the calls themselves do not make old.
TEST(HistoryKeeper, OldCallsArePrunedAtStart) {
    const millis day = 24 * 3600 * 1000LL;
    struct prune_case {
        const char* what;
        std::vector<millis> ended_days_ago;  // one call each, named by its index
        std::vector<std::string> kept;
    };
    // With 30 days kept, the first case's newest call ended today, so the limit lies 30 days back:
    // 31 goes, 29 stays. In the second the newest ended 29 days ago, so the limit lies 59 days
    // back and both stay.
    const std::vector<prune_case> cases = {
        {"older than the days kept, with a newer call", {31, 29, 0}, {"call 2", "call 1"}},
        {"no newer call makes them old", {31, 29}, {"call 1", "call 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string file = dir.file("history.sqlite");
        {
            // Started and stopped only to have the keeper create its tables, so that the rows
            // below can be inserted with plain SQL.
            started_keeper kept(file);
            ASSERT_TRUE(kept.started);
            kept.keeper.stop(web::now_millis());
        }
        const millis now = web::now_millis();
        std::string sql;
        for (std::size_t i = 0; i < c.ended_days_ago.size(); ++i) {
            // One time serves as start and end, as only the end matters for the prune.
            const std::string at = std::to_string(now - c.ended_days_ago[i] * day);
            sql += "INSERT INTO calls(node, sysop, name, city, start_ms, end_ms, began, ended) VALUES(1, 0, 'call " +
                   std::to_string(i) + "', '', " + at + ", " + at + ", 'seen', 'left');";
        }
        // No ids are given above, so SQLite numbers the calls from 1 and this activity belongs to
        // "call 0", the one the first case prunes.
        run_sql(file, sql + "INSERT INTO activities VALUES(1, 'Reading', " + std::to_string(now - 31 * day) + ");");
        // The prune happens in start, so the file can be read straight after it.
        started_keeper kept(file, 30);
        ASSERT_TRUE(kept.started);
        std::vector<std::string> names;
        for (const auto& call : all_calls(file)) names.push_back(call.name);
        EXPECT_EQ(names, c.kept);
    }
}

TEST(HistoryStore, SchemaVersions) {
    // The first schema as it was written, with a call in it.
    constexpr char first_schema[] =
        "CREATE TABLE calls(id INTEGER PRIMARY KEY AUTOINCREMENT, node INTEGER NOT NULL, sysop INTEGER NOT NULL, "
        "name TEXT NOT NULL, city TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER, "
        "began TEXT NOT NULL, ended TEXT);"
        "CREATE INDEX calls_by_end ON calls(end_ms);"
        "CREATE TABLE activities(call_id INTEGER NOT NULL, text TEXT NOT NULL, seen_ms INTEGER NOT NULL, "
        "PRIMARY KEY(call_id, text)) WITHOUT ROWID;"
        "INSERT INTO calls VALUES(1, 3, 0, 'Dora', 'Lima', 1000, 2000, 'seen', 'left');"
        "PRAGMA user_version=1;";
    temp_dir dir;
    std::string error;
    {
        SCOPED_TRACE("an older file is brought forward, its calls kept");
        const std::string file = dir.file("old.sqlite");
        // Written by SQLite alone, so the file has exactly the old tables and version 1 when the
        // store first opens it.
        run_sql(file, first_schema);
        history::store store;
        ASSERT_TRUE(store.open(file, history::store::access::read_write, error)) << error;
        std::vector<history::call> calls;
        ASSERT_TRUE(store.calls(10, 0, calls));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "Dora");
        // The file brought forward must take writes as well as reads, and forget must find the old
        // call whatever the case of the letters.
        EXPECT_TRUE(store.note_alive(5000)) << store.error();
        EXPECT_EQ(store.forget("DORA"), 1);
        // Closed first, so the read-only open has to accept the file as it was left on disk.
        store.close();
        history::store reader;
        EXPECT_TRUE(reader.open(file, history::store::access::read_only, error)) << error;
    }
    struct refused {
        const char* what;
        const char* sql;
        const char* said;
    };
    // The second file sets no user_version, so it reads as 0, just like a new and empty database.
    // The version alone cannot tell them apart; the foreign table has to make the difference.
    for (const refused& r : {refused{"a newer schema", "CREATE TABLE calls(x); PRAGMA user_version=99;", "newer"},
                             refused{"a database of something else", "CREATE TABLE mail(x);", "not a history"}}) {
        SCOPED_TRACE(r.what);
        const std::string file = dir.file(std::string(r.what) + ".sqlite");
        run_sql(file, r.sql);
        history::store store;
        EXPECT_FALSE(store.open(file, history::store::access::read_write, error));
        EXPECT_NE(error.find(r.said), std::string::npos) << error;
        // Left as it was.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // SQLITE_ERROR is the answer for a table that does not exist, so a refused open must not
        // have added the store's state table before it gave up.
        EXPECT_EQ(sqlite3_exec(db, "SELECT * FROM state", nullptr, nullptr, nullptr), SQLITE_ERROR);
        sqlite3_close(db);
    }
    {
        SCOPED_TRACE("a file that is not a database");
        // Long enough to be read as a database page, but without the header every SQLite file
        // begins with. The error must name the file, and the bytes must stay as they were.
        dir.write("text.sqlite", std::string(4096, 'x'));
        history::store store;
        EXPECT_FALSE(store.open(dir.file("text.sqlite"), history::store::access::read_write, error));
        EXPECT_NE(error.find("text.sqlite"), std::string::npos) << error;
        EXPECT_EQ(dir.read("text.sqlite"), std::string(4096, 'x'));
    }
}

TEST(HistoryStore, UsageCountsEachNodeOnceAQuarterHour) {
    temp_dir dir;
    history::store store;
    std::string error;
    ASSERT_TRUE(store.open(dir.file("h.sqlite"), history::store::access::read_write, error)) << error;
    const millis q = history::quarter_hour;
    // Standing in the middle of a quarter hour, now minus a whole number of quarters is also the
    // middle of one, with seven and a half minutes left on either side for the short calls below.
    const millis now = 1'000'000 * q + q / 2;  // half way into a quarter hour
    // Node 1 twice in the same quarter, node 2 across three quarters, node
    // 3 still on, node 4 long before the chart.
    store.end_call(store.begin_call(1, false, "A", "", now - 10 * q, "seen"), now - 10 * q + 60000, "left");
    // Begins two minutes after the first call on node 1 did and ends within the same quarter, so
    // the two calls must count as one node.
    store.end_call(store.begin_call(1, false, "B", "", now - 10 * q + 120000, "seen"), now - 10 * q + 180000, "left");
    // From the middle of one quarter to the middle of the second after it: the first and last are
    // only partly used, yet all three count.
    store.end_call(store.begin_call(2, false, "C", "", now - 5 * q, "seen"), now - 3 * q, "left");
    store.begin_call(3, true, "", "", now - 2 * q, "seen");
    store.end_call(store.begin_call(4, false, "D", "", now - 200 * q, "seen"), now - 199 * q, "left");
    history::usage use;
    ASSERT_TRUE(store.usage_of(now, 4, use)) << store.error();
    ASSERT_EQ(use.bars.size(), 16u);
    // The current quarter began at now - q / 2 and is the last of the 16 bars (4 hours of 4
    // quarters), so the first bar begins 15 quarters before that.
    EXPECT_EQ(use.from, now - q / 2 - 15 * q);
    std::vector<int> want(16, 0);
    // Bar 15 is the current quarter, so a call n quarters ago falls in bar 15 - n. Node 1 gives
    // bar 5, node 2 bars 10 to 12, and node 3, still on, bars 13 to 15; node 4 gives none.
    want[15 - 10] = 1;
    for (int i : {15 - 5, 15 - 4, 15 - 3}) want[static_cast<std::size_t>(i)] += 1;
    for (int i : {15 - 2, 15 - 1, 15}) want[static_cast<std::size_t>(i)] += 1;
    EXPECT_EQ(use.bars, want);
}

TEST(HistoryAnswers, PagesAndRefusesBadParameters) {
    started_keeper kept;
    ASSERT_TRUE(kept.started);
    web::history_keeper& keeper = kept.keeper;
    const millis t0 = web::now_millis();
    // Each read shows another name on the same node, so it ends one call and begins the next: five
    // calls from five reads, the last closed by the waiting row.
    for (int i = 0; i < 5; ++i) {
        keeper.seen({1, {caller(1, "Caller " + std::to_string(i), "", "Reading")}}, true, t0 + i * 1000);
    }
    keeper.seen({1, {waiting(1)}}, true, t0 + 5000);

    // Every page: newest first, and the id to ask before for the next.
    std::vector<std::string> names;
    std::string query = "limit=2";
    // Five calls at two a page take three pages, the last with one call and a null next. The bound
    // of five only keeps a next that never becomes null from looping without end.
    for (int pages = 0; pages < 5; ++pages) {
        std::string body;
        ASSERT_EQ(web::history_answer(&keeper, "/api/calls", query, body), 200) << body;
        auto json = nlohmann::json::parse(body);
        for (const auto& c : json["calls"]) names.push_back(c["name"]);
        if (json["next"].is_null()) break;
        // The next page holds calls before this id, so a wrong id would show below as a name
        // missing or given twice.
        query = "limit=2&before=" + std::to_string(json["next"].get<long long>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Caller 4", "Caller 3", "Caller 2", "Caller 1", "Caller 0"}));

    struct asked {
        const char* path;
        const char* query;
        int status;
    };
    // The accepted values stand beside their neighbours: 100 and 101 for limit, 168 and 169 for
    // hours. Numbers must be plain digits, so "1e2" and the percent-encoded "%32" are refused, as
    // is a before too large for 64 bits. A repeated parameter, or one the path does not know, is
    // refused as well, even if another path takes it.
    for (const asked& a : std::vector<asked>{
             {"/api/calls", "", 200},
             {"/api/calls", "limit=100&before=3", 200},
             {"/api/calls", "limit=0", 400},
             {"/api/calls", "limit=101", 400},
             {"/api/calls", "limit=", 400},
             {"/api/calls", "limit=-1", 400},
             {"/api/calls", "limit=1e2", 400},
             {"/api/calls", "limit=%32", 400},
             {"/api/calls", "limit=2&limit=3", 400},
             {"/api/calls", "before=0", 400},
             {"/api/calls", "before=99999999999999999999", 400},
             {"/api/calls", "limit=2;DROP TABLE calls", 400},
             {"/api/calls", "offset=2", 400},
             {"/api/usage", "", 200},
             {"/api/usage", "hours=168", 200},
             {"/api/usage", "hours=0", 400},
             {"/api/usage", "hours=169", 400},
             {"/api/usage", "limit=2", 400},
         }) {
        std::string body;
        EXPECT_EQ(web::history_answer(&keeper, a.path, a.query, body), a.status) << a.path << "?" << a.query << body;
        // A refusal must have a JSON body too, not only an answer with data.
        EXPECT_TRUE(nlohmann::json::accept(body)) << body;
    }
    std::string body;
    // Without a keeper there is no history to ask for, so even a correct query gets 404.
    EXPECT_EQ(web::history_answer(nullptr, "/api/calls", "", body), 404);
    std::string usage;
    ASSERT_EQ(web::history_answer(&keeper, "/api/usage", "hours=1", usage), 200);
    auto json = nlohmann::json::parse(usage);
    EXPECT_EQ(json["bars"].size(), 4u);
    // All five calls were on node 1, and a node counts once in a quarter hour, so the last bar is
    // 1 and not 5.
    EXPECT_EQ(json["bars"].back(), 1);
}

}  // namespace
