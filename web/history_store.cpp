// SPDX-License-Identifier: MIT
#include "web/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "board/board.h"

namespace history {

namespace {

// Each step brings the schema from its index to the next version; a file
// of version N runs the steps from N on, each in one transaction.
constexpr const char* migrations[] = {
    // 0 -> 1: the calls and what was seen of them. An id is never given
    // again, also after the newest calls were erased: the writer may still
    // hold the id of an erased call that goes on.
    "CREATE TABLE calls(id INTEGER PRIMARY KEY AUTOINCREMENT, node INTEGER NOT NULL, sysop INTEGER NOT NULL, "
    "name TEXT NOT NULL, city TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER, "
    "began TEXT NOT NULL, ended TEXT);"
    "CREATE INDEX calls_by_end ON calls(end_ms);"
    "CREATE TABLE activities(call_id INTEGER NOT NULL, text TEXT NOT NULL, seen_ms INTEGER NOT NULL, "
    "PRIMARY KEY(call_id, text)) WITHOUT ROWID;",
    // 1 -> 2: the writer's last sign of life, and names found in any case.
    "CREATE TABLE state(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX calls_by_name ON calls(name COLLATE NOCASE);",
};
// Ties the table to the version number: migrate() indexes migrations[v] for each v below
// schema_version, so a step added without raising the version, or the reverse, stops the build
// instead of reading past the end.
static_assert(std::size(migrations) == schema_version);

// One prepared statement, finalized at the end of its scope.
class statement {
public:
    // A failed prepare leaves ok_ false, which turns every later bind into a no-op and makes
    // step() give SQLITE_ERROR. Callers can therefore chain binds and check only the result of the
    // step.
    statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK; }
    ~statement() { sqlite3_finalize(s_); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    bool ok() const { return ok_; }
    statement& bind(int at, long long value) {
        if (ok_) ok_ = sqlite3_bind_int64(s_, at, value) == SQLITE_OK;
        return *this;
    }
    statement& bind(int at, const std::string& text) {
        // SQLITE_TRANSIENT has SQLite take its own copy, so a temporary string may be bound and be
        // gone before the step.
        if (ok_) ok_ = sqlite3_bind_text(s_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return ok_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    // For statements that give no rows; a row coming back counts as failure here.
    bool run() { return step() == SQLITE_DONE; }
    long long integer(int column) { return sqlite3_column_int64(s_, column); }
    bool null(int column) { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
    std::string text(int column) {
        // The text is asked for before its byte count: the first call may convert the value, and
        // the count then belongs to the converted text. Taking the count rather than stopping at a
        // NUL keeps the whole value.
        const unsigned char* t = sqlite3_column_text(s_, column);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                          static_cast<std::size_t>(sqlite3_column_bytes(s_, column)));
    }

private:
    sqlite3_stmt* s_ = nullptr;
    bool ok_ = false;
};

// The first column of the first row of `sql`, or -1.
long long single_number(sqlite3* db, const char* sql) {
    statement s(db, sql);
    // -1 also stands for a statement that could not be prepared or run, so callers take a negative
    // number as a failed read.
    return s.step() == SQLITE_ROW ? s.integer(0) : -1;
}

}  // namespace

store::~store() { close(); }

void store::close() {
    // The handle is forgotten and the depth set to zero along with it, so a store that is opened
    // again doesn't believe it is still inside a transaction. path_ and error_ stay.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    depth_ = 0;
}

// Always returns false, so that callers can return its result directly. SQLite's message describes
// the latest call on the connection, so this has to run before a rollback or a close.
bool store::fail(const char* what) {
    // The write-ahead log and its index are made beside the file.
    if (db_ != nullptr && (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_READONLY) {
        error_ = "cannot write the history " + path_ + ": not writable (the file and its directory must be)";
        return false;
    }
    // When SQLite cannot even allocate a connection, the open leaves a null handle with no message
    // to ask for.
    error_ = std::string(what) + " " + path_ + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    return false;
}

bool store::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool store::open(const std::string& path, access how, std::string& error, int busy_ms) {
    close();
    path_ = path;
    int flags = how == access::read_only ? SQLITE_OPEN_READONLY
                : how == access::existing ? SQLITE_OPEN_READWRITE
                                          : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Only the flags differ between the two writing modes. Folding them together must wait until
    // the flags are chosen, or a missing file would be created for `existing` too.
    if (how == access::existing) how = access::read_write;
    // Without SQLite's own mutex on the connection, a store must not be used by two threads at the
    // same time.
    flags |= SQLITE_OPEN_NOMUTEX;
    // The writer writes the file named, never one a link points to.
    if (how == access::read_write) flags |= SQLITE_OPEN_NOFOLLOW;
    // A failed open usually still gives a handle. It holds the reason, so the message is taken
    // first and the handle closed after.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        fail("cannot open the history");
        error = error_;
        close();
        return false;
    }
    // The file is data, never code: no triggers or views of its own run
    // with this program's rights, and nothing can corrupt it on purpose.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_ms);
    bool ok = true;
    // SQLite may quietly open a write-protected file for reading only although writing was asked
    // for, so a successful open doesn't yet prove that the file can be written.
    if (how == access::read_write && sqlite3_db_readonly(db_, "main") == 1) {
        error_ = "cannot write the history " + path + ": not writable";
        ok = false;
    } else if (how == access::read_write) {
        // The check comes before the switch to WAL because the journal mode is recorded in the
        // file itself, and a foreign database would already be changed by it.
        ok = ours();
        // WAL: readers never wait for the writer and a kill at any point
        // leaves the last committed state. NORMAL: a commit waits for no
        // disk flush; a power cut may lose the last ones, never the file.
        if (ok) {
            statement wal(db_, "PRAGMA journal_mode=WAL");
            ok = wal.step() == SQLITE_ROW && wal.text(0) == "wal";
            if (!ok) fail("cannot use write-ahead logging for the history");
        }
        if (ok && !exec("PRAGMA synchronous=NORMAL")) ok = fail("cannot set up the history");
        if (ok) ok = migrate();
    } else {
        // A reader cannot bring the schema forward, so only the exact version will do. With
        // schema_version 2, a file at 1 is sent to the writer, one at 3 is refused as newer, and 0
        // is what SQLite reports for a file whose version was never set.
        long long found = single_number(db_, "PRAGMA user_version");
        if (found < 0) {
            ok = fail("cannot read the history");
        } else if (found != schema_version) {
            error_ = path + (found == 0 ? std::string(" holds no history")
                             : found < schema_version
                                 ? " was written by an older quendrix-web: start quendrix-web with it once"
                                 : " was written by a newer quendrix-web (schema " + std::to_string(found) + ")");
            ok = false;
        }
    }
    if (!ok) {
        // close() leaves error_ alone, so the reason is found both in the caller's string and
        // through error().
        error = error_;
        close();
    }
    return ok;
}

// Before anything is written: a file of a newer schema, or a database of
// something else, is left as it is.
bool store::ours() {
    long long found = single_number(db_, "PRAGMA user_version");
    if (found < 0) return fail("cannot read the history");
    if (found > schema_version) {
        error_ = path_ + " was written by a newer quendrix-web (schema " + std::to_string(found) + ", this one knows " +
                 std::to_string(schema_version) + ")";
        return false;
    }
    // Version 0 alone doesn't tell a new file from another program's database, since most never
    // set it. An empty schema does: only a file without tables is taken over.
    if (found == 0 && single_number(db_, "SELECT count(*) FROM sqlite_schema") != 0) {
        error_ = path_ + " is a database, but not a history of quendrix-web";
        return false;
    }
    return true;
}

bool store::migrate() {
    // Takes the write lock before the version is read again. Another process may have brought the
    // file forward since ours() looked, and under the lock the answer can no longer change.
    if (!exec("BEGIN IMMEDIATE")) return fail("cannot read the history");
    long long found = single_number(db_, "PRAGMA user_version");
    if (found < 0) {
        fail("cannot read the history");
        rollback();
        return false;
    }
    if (found > schema_version) {
        rollback();
        error_ = path_ + " was written by a newer quendrix-web (schema " + std::to_string(found) + ", this one knows " +
                 std::to_string(schema_version) + ")";
        return false;
    }
    if (found == 0) {
        // A new file, or one that is not ours: a file holding tables of its
        // own is left alone.
        if (single_number(db_, "SELECT count(*) FROM sqlite_schema") != 0) {
            rollback();
            error_ = path_ + " is a database, but not a history of quendrix-web";
            return false;
        }
    }
    // A new file runs steps 0 and 1, a file at version 1 only step 1, and a current one none. The
    // steps and the new version number share one transaction, so a failure leaves the file at its
    // old version with its old tables.
    for (long long v = found; v < schema_version; ++v) {
        if (!exec(migrations[v])) {
            fail("cannot bring the history forward");
            rollback();
            return false;
        }
    }
    std::string set_version = "PRAGMA user_version=" + std::to_string(schema_version);
    if (!exec(set_version.c_str()) || !exec("COMMIT")) {
        fail("cannot bring the history forward");
        rollback();
        return false;
    }
    return true;
}

bool store::begin() {
    // Nested calls only count. After two begins the depth is 2; the first commit brings it to 1
    // and writes nothing, the second reaches 0 and issues the COMMIT.
    if (depth_++ > 0) return true;
    if (exec("BEGIN IMMEDIATE")) return true;
    // The count was already raised, so it is taken back; otherwise the next begin() would think
    // that a transaction is open.
    depth_ = 0;
    return fail("cannot write the history");
}

bool store::commit() {
    // Only the outermost commit reaches the database. With no transaction open it does nothing and
    // returns true.
    if (depth_ == 0 || --depth_ > 0) return true;
    if (exec("COMMIT")) return true;
    // The message is taken before the rollback, which would replace it with its own result.
    fail("cannot write the history");
    rollback();
    return false;
}

void store::rollback() {
    // Ends the whole transaction at whatever depth it is called, the writes of an outer begin()
    // included.
    depth_ = 0;
    // SQLite ends a transaction by itself on some errors, such as a full disk. Autocommit being on
    // again shows this, and a ROLLBACK would then only fail.
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) exec("ROLLBACK");
}

long long store::begin_call(int node, bool sysop, const std::string& name, const std::string& city, millis at,
                            const char* began) {
    statement s(db_,
                "INSERT INTO calls(node, sysop, name, city, start_ms, end_ms, began, ended) "
                "VALUES(?1, ?2, ?3, ?4, ?5, NULL, ?6, NULL)");
    s.bind(1, node).bind(2, sysop ? 1 : 0).bind(3, name).bind(4, city).bind(5, at).bind(6, std::string(began));
    // The comma operator records the error and then gives 0, which no stored call has as its id,
    // since the ids count up from 1.
    if (!s.run()) return fail("cannot write the history"), 0;
    return sqlite3_last_insert_rowid(db_);
}

bool store::end_call(long long id, millis at, const char* ended) {
    // Only an open call is changed, so a second end keeps the first time and reason. The max
    // guards against a clock set back: a call begun at 5000 and ended at 4000 is stored as ending
    // at 5000, never with a negative length. An unknown id changes no row and still counts as
    // success.
    statement s(db_, "UPDATE calls SET end_ms = max(?2, start_ms), ended = ?3 WHERE id = ?1 AND end_ms IS NULL");
    s.bind(1, id).bind(2, at).bind(3, std::string(ended));
    return s.run() || fail("cannot write the history");
}

bool store::reopen_call(long long id) {
    statement s(db_, "UPDATE calls SET end_ms = NULL, ended = NULL WHERE id = ?1");
    s.bind(1, id);
    return s.run() || fail("cannot write the history");
}

bool store::add_activity(long long id, const std::string& text, millis at) {
    // One statement does both the checks and the insert. The primary key (call_id, text) makes a
    // repeated text a duplicate, which OR IGNORE drops, so the time first seen stays. With 64
    // activities stored, the count is no longer below the limit and a further text is dropped as
    // well; in all these cases the result is true.
    statement s(db_,
                "INSERT OR IGNORE INTO activities(call_id, text, seen_ms) SELECT ?1, ?2, ?3 "
                "WHERE EXISTS(SELECT 1 FROM calls WHERE id = ?1) "
                "AND (SELECT count(*) FROM activities WHERE call_id = ?1) < ?4");
    s.bind(1, id).bind(2, text).bind(3, at).bind(4, activities_per_call);
    return s.run() || fail("cannot write the history");
}

bool store::note_alive(millis at) {
    // The key is the table's primary key, so the one row is overwritten each time rather than a
    // new one added.
    statement s(db_, "INSERT INTO state(key, value) VALUES('alive', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1");
    s.bind(1, at);
    return s.run() || fail("cannot write the history");
}

int store::close_left_open(const char* ended) {
    // SQLite's max of several values is NULL as soon as one of them is, hence a coalesce around
    // each. With a last sign of life at 9000 and a call begun at 9500, the time used is 9500.
    long long last = single_number(db_,
                                   "SELECT max(coalesce((SELECT value FROM state WHERE key = 'alive'), 0), "
                                   "coalesce((SELECT max(start_ms) FROM calls), 0), "
                                   "coalesce((SELECT max(end_ms) FROM calls), 0), "
                                   "coalesce((SELECT max(seen_ms) FROM activities), 0))");
    if (last < 0) return fail("cannot read the history"), -1;
    statement s(db_, "UPDATE calls SET end_ms = max(?1, start_ms), ended = ?2 WHERE end_ms IS NULL");
    s.bind(1, last).bind(2, std::string(ended));
    if (!s.run()) return fail("cannot write the history"), -1;
    return sqlite3_changes(db_);
}

// Removes the calls that `condition` (SQL with one parameter, ?1) selects,
// with their activities, in one transaction; the number of calls removed.
template <typename Value>
int store::remove_calls(const std::string& condition, const Value& value) {
    // Joins a transaction that the caller has already begun; a failure below then rolls that one
    // back too.
    if (!begin()) return -1;
    // The activities go first: they are found through their calls, and once those were deleted the
    // subselect would find nothing.
    statement a(db_, ("DELETE FROM activities WHERE call_id IN (SELECT id FROM calls WHERE " + condition + ")").c_str());
    statement c(db_, ("DELETE FROM calls WHERE " + condition).c_str());
    a.bind(1, value);
    c.bind(1, value);
    if (!a.run() || !c.run()) {
        fail("cannot write the history");
        rollback();
        return -1;
    }
    // Counts the rows of the latest statement, which is the delete on calls, so the activities are
    // not in the number. It is read before the commit.
    int removed = sqlite3_changes(db_);
    return commit() ? removed : -1;
}

millis store::newest_end() {
    // The max over no rows, or over calls that are all open, is NULL and becomes 0; -1 is left for
    // failure.
    statement s(db_, "SELECT coalesce(max(end_ms), 0) FROM calls");
    if (s.step() != SQLITE_ROW) return fail("cannot read the history"), -1;
    return s.integer(0);
}

// An open call has a NULL end, and a comparison with NULL is not true, so it is never removed here
// however old it is.
int store::prune(millis before) { return remove_calls("end_ms < ?1", before); }

// NOCASE folds only the ASCII letters; an accented letter must match in its own case. Open calls
// go as well, and later writes for their ids then change nothing.
int store::forget(const std::string& name) { return remove_calls("name = ?1 COLLATE NOCASE", name); }

namespace {

// call_of() reads these columns by position, so the order here and the indexes there must change
// together.
constexpr const char call_columns[] = "SELECT id, node, sysop, name, city, start_ms, end_ms, began, ended FROM calls ";

call call_of(statement& s) {
    call c;
    c.id = s.integer(0);
    c.node = static_cast<int>(s.integer(1));
    c.sysop = s.integer(2) != 0;
    c.name = s.text(3);
    c.city = s.text(4);
    c.start = s.integer(5);
    c.end = s.null(6) ? 0 : s.integer(6);
    c.began = s.text(7);
    c.ended = s.null(8) ? std::string() : s.text(8);
    return c;
}

}  // namespace

bool store::calls(int limit, long long before, std::vector<call>& out) {
    out.clear();
    const std::string sql = std::string(call_columns) +
                            (before > 0 ? "WHERE id < ?2 ORDER BY id DESC LIMIT ?1" : "ORDER BY id DESC LIMIT ?1");
    statement s(db_, sql.c_str());
    // Up to 1001 rows can be asked for, one above calls_at_most. A negative limit becomes 0,
    // because SQLite would take it as no limit at all.
    s.bind(1, std::clamp(limit, 0, calls_at_most + 1));
    // The shorter query has no ?2. Binding it there would fail and mark the whole statement as
    // bad.
    if (before > 0) s.bind(2, before);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(call_of(s));
    if (rc != SQLITE_DONE) return fail("cannot read the history");
    return read_activities(out);
}

bool store::last_call_of(int node, call& out) {
    out = call{};
    statement s(db_, (std::string(call_columns) + "WHERE node = ?1 ORDER BY id DESC LIMIT 1").c_str());
    s.bind(1, node);
    const int rc = s.step();
    // No call for the node is not an error: `out` was reset above, so its id of 0 tells the
    // caller.
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return fail("cannot read the history");
    std::vector<call> one{call_of(s)};
    if (!read_activities(one)) return false;
    out = std::move(one.front());
    return true;
}

bool store::read_activities(std::vector<call>& calls) {
    if (calls.empty()) return true;
    // Fetches the activities of the whole list with one query instead of one for each call. The
    // list must run by falling id, as both callers give it, because its last and first entries are
    // taken as the lowest and highest id.
    statement s(db_,
                "SELECT call_id, text, seen_ms FROM activities WHERE call_id BETWEEN ?1 AND ?2 "
                "ORDER BY call_id, seen_ms, text");
    s.bind(1, calls.back().id).bind(2, calls.front().id);
    int rc;
    // The calls run newest first; their ids fall.
    while ((rc = s.step()) == SQLITE_ROW) {
        long long id = s.integer(0);
        // The comparison is turned round to suit the falling ids. In a list 9, 7, 4, looking for 7
        // passes over 9 and stops at 7. The range can also hold ids that are not in the list,
        // hence the test for equality below.
        auto at = std::lower_bound(calls.begin(), calls.end(), id,
                                   [](const call& c, long long wanted) { return c.id > wanted; });
        if (at != calls.end() && at->id == id) at->activities.push_back({s.text(1), s.integer(2)});
    }
    return rc == SQLITE_DONE || fail("cannot read the history");
}

bool store::usage_of(millis now, int hours, usage& out) {
    hours = std::clamp(hours, 1, usage_hours_at_most);
    const int slots = hours * 4;
    out.hours = hours;
    // The last bar is the quarter that `now` falls in. For one hour and now = 6,420,000, the
    // division gives quarter 7, and three quarters back is 4, so `from` is 3,600,000 and the four
    // bars cover quarters 4 to 7.
    out.from = (now / quarter_hour - (slots - 1)) * quarter_hour;
    out.bars.assign(static_cast<std::size_t>(slots), 0);
    // An open call counts as lasting until now. Calls that begin after now or ended before the
    // first bar are left out.
    statement s(db_,
                "SELECT node, start_ms, coalesce(end_ms, ?1) FROM calls "
                "WHERE start_ms <= ?1 AND (end_ms IS NULL OR end_ms >= ?2)");
    s.bind(1, now).bind(2, out.from);
    std::vector<std::vector<int>> nodes(static_cast<std::size_t>(slots));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        int node = static_cast<int>(s.integer(0));
        // A call begun before the chart is cut to its start, as the index would otherwise be
        // negative. With `from` at 3,600,000, a call from 3,000,000 to 4,600,000 fills bars 0 and
        // 1. One that ends exactly where a quarter begins counts in that quarter too.
        millis start = std::max(s.integer(1), out.from);
        millis end = std::max(s.integer(2), start);
        auto first = static_cast<std::size_t>((start - out.from) / quarter_hour);
        auto last = static_cast<std::size_t>(std::min<millis>((end - out.from) / quarter_hour, slots - 1));
        for (std::size_t i = first; i <= last && i < nodes.size(); ++i) nodes[i].push_back(node);
    }
    if (rc != SQLITE_DONE) return fail("cannot read the history");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // A node with several calls in one quarter must count once. Nodes 3, 1, 3 sort to 1, 3, 3,
        // and unique leaves two, so the bar is 2; it needs the sorting because it drops only
        // neighbours.
        std::sort(nodes[i].begin(), nodes[i].end());
        out.bars[i] = static_cast<int>(std::unique(nodes[i].begin(), nodes[i].end()) - nodes[i].begin());
    }
    return true;
}

long long store::data_version() {
    // The number means something only beside an earlier one from the same connection; this
    // connection's own writes don't move it.
    return single_number(db_, "PRAGMA data_version");
}

std::string file_named(const std::string& given, const std::string& fallback) {
    if (!given.empty()) return given;
    const char* set = std::getenv(file_setting);
    // A setting that is present but empty counts as not set.
    return set != nullptr && *set != '\0' ? std::string(set) : fallback;
}

// ---- the forms -------------------------------------------------------------------

std::string calls_json(const std::vector<call>& calls, bool more) {
    // Made as an array from the start, so that no calls give [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const call& c : calls) {
        nlohmann::json activities = nlohmann::json::array();
        for (const activity& a : c.activities) activities.push_back({{"text", a.text}, {"seen", a.seen}});
        list.push_back({{"id", c.id},
                        {"node", c.node},
                        {"kind", c.sysop ? "sysop" : "caller"},
                        {"name", c.name},
                        {"city", c.city},
                        {"start", c.start},
                        {"end", c.end == 0 ? nlohmann::json(nullptr) : nlohmann::json(c.end)},
                        {"began", c.began},
                        {"ended", c.ended.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.ended)},
                        {"activities", std::move(activities)}});
    }
    // The last call in the list has the lowest id, and calls() takes only ids below `before`, so
    // the next page starts right after it with no call repeated.
    nlohmann::json next = more && !calls.empty() ? nlohmann::json(calls.back().id) : nlohmann::json(nullptr);
    // Texts that are not UTF-8 are shown with the replacement character
    // rather than stopping the answer.
    return nlohmann::json{{"calls", std::move(list)}, {"next", std::move(next)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string usage_json(const usage& u) {
    return nlohmann::json{{"from", u.from}, {"hours", u.hours}, {"quarter_hour", quarter_hour}, {"bars", u.bars}}.dump();
}

std::string duration_text(millis length) {
    // Parts of a minute are dropped: 3,899,999 ms is 64 whole minutes and gives "1h 04m". Hours
    // are not turned into days, so 1500 minutes give "25h 00m".
    long long minutes = length / 60000;
    if (minutes < 1) return "<1m";
    if (minutes < 60) return std::to_string(minutes) + "m";
    std::string m = std::to_string(minutes % 60);
    return std::to_string(minutes / 60) + "h " + (m.size() < 2 ? "0" : "") + m + "m";
}

namespace {

// The list's columns: where each starts (from 1) and how many characters
// it shows; node, name, city, when, how long.
struct list_column {
    int start;
    int width;
};
// Each start leaves two blanks after the column before it: 1 + 4 + 2 = 7, 7 + 24 + 2 = 33, and so
// on. Changing a width means moving every column to its right.
constexpr list_column node_col = {1, 4}, name_col = {7, 24}, city_col = {33, 15}, when_col = {50, 16},
                        long_col = {68, 12};

std::string when_text(millis at) {
    std::time_t t = static_cast<std::time_t>(at / 1000);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

void put(std::string& line, list_column col, const std::string& text) {
    std::string padded = board::fitted(text, static_cast<std::size_t>(col.width));
    // Blanks up to the column's start; the line is built from the left.
    std::size_t characters = 0;
    // Counts characters, not bytes: a UTF-8 continuation byte has 10 as its top bits and is passed
    // over, so a name with accented letters doesn't shift the columns after it.
    for (unsigned char c : line)
        if ((c & 0xC0) != 0x80) ++characters;
    // The test also keeps the unsigned subtraction from wrapping when the line already reaches
    // past the column.
    if (characters < static_cast<std::size_t>(col.start - 1)) line.append(static_cast<std::size_t>(col.start - 1) - characters, ' ');
    line += padded;
}

std::string trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
}

}  // namespace

std::string calls_text(const std::vector<call>& calls) {
    std::string heading;
    put(heading, node_col, "Node");
    put(heading, name_col, "Name");
    put(heading, city_col, "City");
    put(heading, when_col, "When");
    put(heading, long_col, "How long");
    std::string text = trimmed(heading);
    for (const call& c : calls) {
        std::string line;
        std::string number = std::to_string(c.node);
        // Sets the number to the right, so 7 becomes three blanks and a 7. The test keeps a number
        // longer than four digits from wrapping the subtraction.
        put(line, node_col, std::string(number.size() < 4 ? 4 - number.size() : 0, ' ') + number);
        put(line, name_col, c.sysop ? "SysOp" : c.name);
        put(line, city_col, c.sysop ? "" : c.city);
        put(line, when_col, when_text(c.start));
        std::string length = c.end == 0 ? "on now" : duration_text(c.end - c.start);
        // Only the unusual endings are named, as in "12m crash"; a call that simply ended shows
        // just its length.
        if (c.ended == "stop" || c.ended == "crash") length += " " + c.ended;
        put(line, long_col, length);
        text += trimmed(line);
    }
    return text;
}

}  // namespace history
