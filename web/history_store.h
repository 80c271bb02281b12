// SPDX-License-Identifier: MIT
// The history of the board's calls: an SQLite database that quendrix-web
// writes (the one writer) and quendrix-who reads, and erases a caller from.
//
// A call is one stretch of a node in use under one name: its node, whether
// it was the sysop's use, the name and city the caller typed, when it began
// and ended, and each activity seen with the time it was first seen. A call
// also says how it is known: `began` is "seen" when the server saw the
// caller log on and "found" when the caller was already on as the server
// started; `ended` is "left" when the server saw the call end, "stop" when
// the server stopped during the call and "crash" when the server ended
// without closing it (closed at the last time the server was known alive).
//
// The database is in WAL mode, every statement has its values bound, and
// the schema carries its version (PRAGMA user_version): an older file is
// brought forward on open, a newer one is refused.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace history {

// Milliseconds since 1970.
using millis = long long;

struct activity {
    std::string text;
    millis seen = 0;
    bool operator==(const activity&) const = default;
};

struct call {
    long long id = 0;
    int node = 0;
    bool sysop = false;
    std::string name;
    std::string city;
    millis start = 0;
    millis end = 0;  // 0 while the call is open
    std::string began;  // "seen" or "found"
    std::string ended;  // "", "left", "stop" or "crash"
    std::vector<activity> activities;
};

// The newest schema this build knows.
inline constexpr int schema_version = 2;
// Activities kept of one call at most: the first ones seen.
inline constexpr int activities_per_call = 64;
// What one page of calls holds at most, and what one read gives at most.
inline constexpr int calls_per_page = 100;
inline constexpr int calls_at_most = 1000;
// The chart reaches back this far at most.
inline constexpr int usage_hours_at_most = 168;
inline constexpr millis quarter_hour = 15 * 60 * 1000;

// Nodes in use, one bar a quarter hour: bars[i] covers from + i * quarter_hour.
struct usage {
    millis from = 0;
    int hours = 24;
    std::vector<int> bars;
};

class store {
public:
    // existing: read and write a file that is there, and make none.
    enum class access { read_only, read_write, existing };

    store() = default;
    ~store();
    store(const store&) = delete;
    store& operator=(const store&) = delete;

    // Opens (read_write: creates when missing) and brings the schema
    // forward. A statement waits up to `busy_ms` for another connection's
    // write to end. False with one line in `error`.
    bool open(const std::string& path, access how, std::string& error, int busy_ms = 5000);
    void close();
    bool is_open() const { return db_ != nullptr; }

    // The writes, each one transaction unless inside `begin`/`commit`. On
    // failure they return false (0 for begin_call) and `error()` says why.
    bool begin();
    bool commit();
    void rollback();
    long long begin_call(int node, bool sysop, const std::string& name, const std::string& city, millis at,
                         const char* began);
    bool end_call(long long id, millis at, const char* ended);
    // Opens again a call the file says has ended (it goes on after a restart).
    bool reopen_call(long long id);
    // Keeps the activity with `at` unless the call has it already or holds
    // activities_per_call of them; a call that is gone (erased) is left so.
    bool add_activity(long long id, const std::string& text, millis at);
    // The last time the writer is known to have been alive.
    bool note_alive(millis at);
    // Closes every open call at the last time known (the newest of the
    // writer's last sign of life and what the calls hold) as `ended`.
    // Gives the number closed, or -1.
    int close_left_open(const char* ended);
    // The latest end of any call: 0 for none, -1 when it cannot be read.
    millis newest_end();
    // Removes the calls that ended before `before`; the number, or -1.
    int prune(millis before);
    // Removes every call under `name` (letters in any case); the number, or -1.
    int forget(const std::string& name);

    // The reads. `before` 0: from the newest.
    bool calls(int limit, long long before, std::vector<call>& out);
    // The newest call of `node`, with its activities; id 0 for none.
    bool last_call_of(int node, call& out);
    bool usage_of(millis now, int hours, usage& out);
    // Changes whenever another connection has written to the file.
    long long data_version();

    const std::string& error() const { return error_; }

private:
    bool exec(const char* sql);
    bool ours();
    bool migrate();
    bool fail(const char* what);
    bool read_activities(std::vector<call>& calls);
    // `condition` is always one of the store's own constant texts, never input.
    template <typename Value>
    int remove_calls(const std::string& condition, const Value& value);

    sqlite3* db_ = nullptr;
    std::string path_;
    std::string error_;
    int depth_ = 0;  // inside begin/commit
};

// The setting both quendrix-web and quendrix-who take the history's file
// from when --history is not given.
inline constexpr char file_setting[] = "QUENDRIX_HISTORY";
// The history's file: `given` (--history) where it is not empty, else the
// setting, else `fallback` (the readers' default; quendrix-web's is empty:
// no history kept unless told).
std::string file_named(const std::string& given, const std::string& fallback);

// The forms the calls are given out in. JSON: {"calls": [{"id", "node",
// "kind" ("caller"/"sysop"), "name", "city", "start", "end" (null while
// open), "began", "ended" (null while open), "activities": [{"text",
// "seen"}]}], "next": the id to ask before for the next page, or null}.
std::string calls_json(const std::vector<call>& calls, bool more);
// {"from": ms, "hours": H, "quarter_hour": ms, "bars": [...]}.
std::string usage_json(const usage& u);
// The calls as lines of text under a heading: node, name, city, when
// (local time), how long; no escape codes, no trailing blanks.
std::string calls_text(const std::vector<call>& calls);
// "1h 05m", "12m", "<1m".
std::string duration_text(millis length);

}  // namespace history
