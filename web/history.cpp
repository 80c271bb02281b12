// SPDX-License-Identifier: MIT
#include "web/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace web {

namespace {

// How often the keeper looks whether another program wrote to the file,
// and tries again what it could not write.
constexpr auto tick_interval = std::chrono::seconds(1);
constexpr auto prune_interval = std::chrono::hours(24);
constexpr history::millis day = 24 * 60 * 60 * 1000LL;
// How long a write waits for another program's (quendrix-who --forget
// takes milliseconds).
constexpr int busy_wait_ms = 1000;

std::string time_text(history::millis at) {
    std::time_t t = static_cast<std::time_t>(at / 1000);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

// Wall-clock time, not steady time: these values are stored and compared with those of earlier
// runs. They can jump when the system clock is set.
history::millis now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

history_keeper::history_keeper(boost::asio::io_context& io, std::string path, int keep_days,
                               std::function<void()> on_change)
    : tick_(io), event_timer_(io), path_(std::move(path)), keep_days_(keep_days), on_change_(std::move(on_change)) {}

history_keeper::~history_keeper() {
    store_.close();
    if (lock_ >= 0) ::close(lock_);
}

bool history_keeper::start(std::string& error) {
    // The file itself: a link (even one to nowhere) would have the server
    // make or write a file where the link points.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        error = "cannot open the history " + path_ + ": a symbolic link (name the file itself)";
        return false;
    }
    if (!store_.open(path_, history::store::access::read_write, error, busy_wait_ms)) return false;
    // Held until the stop: a second server on the same file would close
    // this one's calls as a crash's and keep every call twice. The lock is
    // flock(2)'s, apart from the locks SQLite takes itself.
    lock_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        error = why == EWOULDBLOCK ? path_ + " is kept by another quendrix-web (one server writes a history at a time)"
                                   : "cannot lock the history " + path_ + ": " + std::strerror(why);
        store_.close();
        return false;
    }
    history::millis at = now_millis();
    if (store_.close_left_open("crash") < 0 || !store_.note_alive(at)) {
        error = store_.error();
        return false;
    }
    last_alive_ = at;
    prune(at);
    data_version_ = store_.data_version();
    refresh(at);
    schedule_tick();
    return true;
}

// Removes the calls that ended more than the days kept before both now and
// the newest call's end: a clock set far ahead, even for a moment, removes
// nothing that the newest call does not make old.
void history_keeper::prune(history::millis at) {
    last_prune_ = std::chrono::steady_clock::now();
    const history::millis newest = store_.newest_end();
    if (newest < 0) {
        trouble();
        return;
    }
    const history::millis before = std::min(at, newest == 0 ? at : newest) - keep_days_ * day;
    const int removed = store_.prune(before);
    if (removed < 0) {
        trouble();
    } else if (removed > 0) {
        std::fprintf(stderr, "quendrix-web: removed %d %s that ended before %s from the history (--history-days %d)\n",
                     removed, removed == 1 ? "call" : "calls", time_text(before).c_str(), keep_days_);
        changed(at);
    }
}

// A failed write leaves the board served as before; it is told once on
// standard error, and again only when the reason changes.
void history_keeper::trouble() {
    if (store_.error() == last_trouble_) return;
    last_trouble_ = store_.error();
    std::fprintf(stderr, "quendrix-web: %s\n", last_trouble_.c_str());
}

void history_keeper::lost(const kept_call& call, const std::string& why) {
    std::fprintf(stderr, "quendrix-web: the history lost the call on node %d of %s from %s to %s: %s\n", call.node,
                 call.sysop ? "the sysop" : ("\"" + call.name + "\"").c_str(), time_text(call.start).c_str(),
                 call.end == 0 ? "now" : time_text(call.end).c_str(), why.c_str());
}

void history_keeper::keep(const call_ptr& call) {
    if (call->queued) return;
    if (unwritten_.size() >= unwritten_at_most) {
        lost(*unwritten_.front(), "too many calls waited to be written");
        unwritten_.front()->queued = false;
        unwritten_.erase(unwritten_.begin());
    }
    call->queued = true;
    unwritten_.push_back(call);
}

void history_keeper::end_call(call_ptr& call, history::millis at, const char* how) {
    if (!call) return;
    call->end = std::max(at, call->start);
    call->ended = how;
    keep(call);
    call.reset();
}

// The node's last call, where the file says it ended at the stop (or the
// crash) before this start under the same name and city: it goes on.
history_keeper::call_ptr history_keeper::resumed(const board::node_row& row, bool sysop) {
    history::call last;
    if (!store_.last_call_of(row.node, last)) {
        trouble();
        return nullptr;
    }
    if (last.id == 0 || (last.ended != "stop" && last.ended != "crash") || last.sysop != sysop ||
        last.name != row.name || last.city != row.city)
        return nullptr;
    auto call = std::make_shared<kept_call>();
    call->id = last.id;
    call->node = last.node;
    call->sysop = last.sysop;
    call->name = last.name;
    call->city = last.city;
    call->start = last.start;
    call->began = last.began;
    call->reopened = true;
    call->activities = last.activities;
    call->activities_written = last.activities.size();
    return call;
}

void history_keeper::seen(const board::snapshot& board, bool readable, history::millis at) {
    if (stopped_ || !store_.is_open()) return;
    // While ONLINE.PRO does not open, nothing is known of the calls: they
    // stay as they were.
    if (!readable) return;
    const bool first = first_;
    first_ = false;
    node_count_ = board.node_count;
    if (nodes_.size() < board.rows.size()) nodes_.resize(board.rows.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        call_ptr& call = nodes_[i];
        // A node beyond the records ONLINE.PRO holds now (a file being
        // rewritten, read half-way) is not known to be empty: its call
        // stays open.
        if (i >= board.rows.size()) continue;
        const board::node_row& row = board.rows[i];
        const bool in_use = row.state != board::node_state::waiting;
        const bool sysop = in_use && row.state == board::node_state::sysop;
        if (call && (!in_use || call->sysop != sysop || call->name != row.name)) end_call(call, at, "left");
        if (!in_use) continue;
        if (!call) {
            if (first) call = resumed(row, sysop);
            if (!call) {
                call = std::make_shared<kept_call>();
                call->node = row.node;
                call->sysop = sysop;
                call->name = row.name;
                call->city = row.city;
                call->start = at;
                call->began = first ? "found" : "seen";
            }
            keep(call);
        }
        if (!row.activity.empty() && static_cast<int>(call->activities.size()) < history::activities_per_call &&
            std::none_of(call->activities.begin(), call->activities.end(),
                         [&](const history::activity& a) { return a.text == row.activity; })) {
            call->activities.push_back({row.activity, at});
            keep(call);
        }
    }
    if (!unwritten_.empty() || at - last_alive_ >= alive_interval) flush(at);
}

// Everything the file does not have yet, in one transaction: all of it is
// written or none of it, and what was not stays for the next try.
bool history_keeper::write_unwritten(history::millis at) {
    if (!store_.begin()) return false;
    std::vector<kept_call*> inserted;
    bool ok = true;
    for (const call_ptr& c : unwritten_) {
        if (c->id == 0) {
            c->id = store_.begin_call(c->node, c->sysop, c->name, c->city, c->start, c->began.c_str());
            if (c->id == 0) {
                ok = false;
                break;
            }
            inserted.push_back(c.get());
        } else if (c->reopened && !store_.reopen_call(c->id)) {
            ok = false;
            break;
        }
        for (std::size_t i = c->activities_written; ok && i < c->activities.size(); ++i)
            ok = store_.add_activity(c->id, c->activities[i].text, c->activities[i].seen);
        if (ok && c->end != 0) ok = store_.end_call(c->id, c->end, c->ended.c_str());
        if (!ok) break;
    }
    if (ok) ok = store_.note_alive(at);
    if (ok) ok = store_.commit();
    else store_.rollback();
    if (!ok) {
        for (kept_call* c : inserted) c->id = 0;
        return false;
    }
    last_alive_ = at;
    for (const call_ptr& c : unwritten_) {
        c->reopened = false;
        c->activities_written = c->activities.size();
        c->end_written = c->end != 0;
        c->queued = false;
    }
    unwritten_.clear();
    return true;
}

void history_keeper::flush(history::millis at) {
    if (!store_.is_open()) return;
    const bool had = !unwritten_.empty();
    const std::size_t waiting = unwritten_.size();
    if (!write_unwritten(at)) {
        trouble();
        return;
    }
    if (!last_trouble_.empty()) {
        std::fprintf(stderr, "quendrix-web: the history is written again%s\n",
                     waiting == 0 ? "" : (": " + std::to_string(waiting) + (waiting == 1 ? " call" : " calls") +
                                          " kept that could not be written before").c_str());
        last_trouble_.clear();
    }
    if (had) changed(at);
}

void history_keeper::stop(history::millis at) {
    if (stopped_) return;
    stopped_ = true;
    tick_.cancel();
    event_timer_.cancel();
    if (!store_.is_open()) return;
    for (call_ptr& call : nodes_) end_call(call, at, "stop");
    if (!write_unwritten(at)) {
        trouble();
        for (const call_ptr& c : unwritten_) lost(*c, "it could not be written (" + store_.error() + ")");
    }
    store_.close();
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

// The event is made again now, or once its interval since the last has
// passed: a board that changes all the time costs a query of the chart
// four times a second, not once a change.
void history_keeper::changed(history::millis at) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event_ >= event_interval) {
        refresh(at);
        if (on_change_) on_change_();
        return;
    }
    if (event_due_) return;
    event_due_ = true;
    event_timer_.expires_at(last_event_ + event_interval);
    event_timer_.async_wait([this](const boost::system::error_code& ec) {
        event_due_ = false;
        if (ec || stopped_) return;
        refresh(now_millis());
        if (on_change_) on_change_();
    });
}

void history_keeper::refresh(history::millis at) {
    last_event_ = std::chrono::steady_clock::now();
    std::vector<history::call> calls;
    history::usage use;
    if (!store_.calls(shown_calls, 0, calls) || !store_.usage_of(at, 24, use)) {
        trouble();
        return;
    }
    quarter_ = at / history::quarter_hour;
    event_ = "event: history\ndata: {\"now\":" + std::to_string(at) + ",\"node_count\":" + std::to_string(node_count_) +
             ",\"last\":" + history::calls_json(calls, false) + ",\"usage\":" + history::usage_json(use) + "}\n\n";
    ++version_;
}

void history_keeper::schedule_tick() {
    tick_.expires_after(tick_interval);
    tick_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_) return;
        tick();
        schedule_tick();
    });
}

void history_keeper::tick() {
    history::millis at = now_millis();
    if (std::chrono::steady_clock::now() - last_prune_ >= prune_interval) prune(at);
    if (!unwritten_.empty() || at - last_alive_ >= alive_interval || at < last_alive_) flush(at);
    // Another program's write (quendrix-who --forget) shows on the page at
    // once; so does a new quarter hour on the chart.
    long long version = store_.data_version();
    if (version != data_version_ || at / history::quarter_hour != quarter_) {
        data_version_ = version;
        changed(at);
    }
}

bool history_keeper::calls_body(int limit, long long before, std::string& body) {
    std::vector<history::call> calls;
    // One more than asked for tells whether there is a next page.
    if (!store_.is_open() || !store_.calls(limit + 1, before, calls)) {
        body = store_.error();
        return false;
    }
    bool more = static_cast<int>(calls.size()) > limit;
    if (more) calls.resize(static_cast<std::size_t>(limit));
    body = history::calls_json(calls, more) + "\n";
    return true;
}

// As with calls_body, body holds the answer on true and the store's error text on false; the
// caller wraps the latter.
bool history_keeper::usage_body(int hours, std::string& body) {
    history::usage use;
    if (!store_.is_open() || !store_.usage_of(now_millis(), hours, use)) {
        body = store_.error();
        return false;
    }
    body = history::usage_json(use) + "\n";
    return true;
}

std::vector<long long> history_keeper::open_calls() const {
    std::vector<long long> ids;
    for (const call_ptr& call : nodes_) ids.push_back(call ? call->id : 0);
    return ids;
}

}  // namespace web
