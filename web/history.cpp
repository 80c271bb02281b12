// SPDX-License-Identifier: MIT
#include "web/history.h"

#include "board/forms.h"
#include "web/page.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace web {

namespace {

// How often the keeper looks whether another program wrote to the file.
constexpr auto tick_interval = std::chrono::seconds(5);
// How often it notes that it is alive (what a crash's calls are closed at).
constexpr history::millis alive_interval = 60 * 1000;
constexpr history::millis prune_interval = 24 * 60 * 60 * 1000LL;
constexpr history::millis day = 24 * 60 * 60 * 1000LL;
// How long a write waits for another program's (quendrix-who --forget
// takes milliseconds): the board is served from the same thread.
constexpr int busy_wait_ms = 1000;

}  // namespace

history::millis now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

history_keeper::history_keeper(boost::asio::io_context& io, std::string path, int keep_days,
                               std::function<void()> on_change)
    : tick_(io), path_(std::move(path)), keep_days_(keep_days), on_change_(std::move(on_change)) {}

bool history_keeper::start(std::string& error) {
    if (!store_.open(path_, history::store::access::read_write, error, busy_wait_ms)) return false;
    history::millis at = now_millis();
    if (store_.close_left_open("crash") < 0 || store_.prune(at - keep_days_ * day) < 0 || !store_.note_alive(at)) {
        error = store_.error();
        return false;
    }
    last_alive_ = last_prune_ = at;
    data_version_ = store_.data_version();
    refresh(at);
    schedule_tick();
    return true;
}

// A failed write leaves the board served as before; it is told once on
// standard error, and again only when the reason changes.
void history_keeper::trouble() {
    if (store_.error() == last_trouble_) return;
    last_trouble_ = store_.error();
    std::fprintf(stderr, "quendrix-web: %s\n", last_trouble_.c_str());
}

void history_keeper::end_call(node_call& call, history::millis at, const char* how) {
    if (call.id != 0 && !store_.end_call(call.id, at, how)) trouble();
    call = node_call{};
}

void history_keeper::seen(const board::snapshot& board, bool readable, history::millis at) {
    if (stopped_ || !store_.is_open()) return;
    // While ONLINE.PRO does not open, nothing is known of the calls: they
    // stay as they were.
    if (!readable) return;
    const char* began = first_ ? "found" : "seen";
    first_ = false;
    node_count_ = board.node_count;
    if (nodes_.size() < board.rows.size()) nodes_.resize(board.rows.size());
    bool wrote = false;
    if (!store_.begin()) {
        trouble();
        return;
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        node_call& call = nodes_[i];
        // A node beyond the records ONLINE.PRO holds now (a file being
        // rewritten, read half-way) is not known to be empty: its call
        // stays open.
        if (i >= board.rows.size()) continue;
        const board::node_row* row = &board.rows[i];
        const bool in_use = row->state != board::node_state::waiting;
        const bool sysop = in_use && row->state == board::node_state::sysop;
        if (call.id != 0 && (!in_use || call.sysop != sysop || call.name != row->name)) {
            end_call(call, at, "left");
            wrote = true;
        }
        if (!in_use) continue;
        if (call.id == 0) {
            call.sysop = sysop;
            call.name = row->name;
            call.id = store_.begin_call(row->node, sysop, row->name, row->city, at, began);
            if (call.id == 0) trouble();
            wrote = true;
        }
        if (call.id != 0 && !row->activity.empty() &&
            static_cast<int>(call.activities.size()) < history::activities_per_call &&
            std::find(call.activities.begin(), call.activities.end(), row->activity) == call.activities.end()) {
            call.activities.push_back(row->activity);
            if (!store_.add_activity(call.id, row->activity, at)) trouble();
            wrote = true;
        }
    }
    if (at - last_alive_ >= alive_interval || wrote) {
        if (!store_.note_alive(at)) trouble();
        last_alive_ = at;
    }
    if (store_.commit()) last_trouble_.clear();
    else trouble();
    if (wrote) refresh(at);
}

void history_keeper::stop(history::millis at) {
    if (stopped_) return;
    stopped_ = true;
    tick_.cancel();
    if (!store_.is_open()) return;
    if (store_.begin()) {
        for (node_call& call : nodes_) end_call(call, at, "stop");
        if (!store_.note_alive(at)) trouble();
        if (!store_.commit()) trouble();
    } else {
        trouble();
    }
    store_.close();
}

void history_keeper::refresh(history::millis at) {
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
    bool changed = false;
    if (at - last_prune_ >= prune_interval) {
        last_prune_ = at;
        int removed = store_.prune(at - keep_days_ * day);
        if (removed < 0) trouble();
        changed = removed > 0;
    }
    if (at - last_alive_ >= alive_interval) {
        if (!store_.note_alive(at)) trouble();
        last_alive_ = at;
    }
    // Another program's write (quendrix-who --forget) shows on the page at
    // once; so does a new quarter hour on the chart.
    long long version = store_.data_version();
    if (version != data_version_) {
        data_version_ = version;
        changed = true;
    }
    if (at / history::quarter_hour != quarter_) changed = true;
    if (changed) {
        refresh(at);
        if (on_change_) on_change_();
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
    for (const node_call& call : nodes_) ids.push_back(call.id);
    return ids;
}

namespace {

struct parameter {
    const char* name;
    long long lowest;
    long long highest;
    long long value;  // the default until given
    bool given = false;
};

// name=digits pairs joined by '&'; nothing else is taken.
bool read_query(std::string_view query, std::vector<parameter>& wanted, std::string& error) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        auto p = std::find_if(wanted.begin(), wanted.end(), [&](const parameter& w) { return name == w.name; });
        if (p == wanted.end()) {
            error = "unknown parameter; this takes";
            for (const parameter& w : wanted) error += std::string(" ") + w.name;
            return false;
        }
        if (p->given) {
            error = std::string(p->name) + " given twice";
            return false;
        }
        p->given = true;
        // At most 18 digits: the number fits whatever they are.
        long long n = 0;
        bool digits = !value.empty() && value.size() <= 18;
        for (std::size_t i = 0; digits && i < value.size(); ++i) {
            if (value[i] < '0' || value[i] > '9') digits = false;
            else n = n * 10 + (value[i] - '0');
        }
        if (!digits || n < p->lowest || n > p->highest) {
            error = std::string(p->name) + " wants a whole number from " + std::to_string(p->lowest) + " to " +
                    std::to_string(p->highest);
            return false;
        }
        p->value = n;
    }
    return true;
}

}  // namespace

std::string history_section() {
    std::string heading = history::calls_text({});
    heading.pop_back();
    std::string rule = board::rule(80);
    return "<section id=\"history\" class=\"history\">\n"
           "<h2 class=\"line c3\">Last callers</h2>\n"
           "<div class=\"line columns c4\">" + rule + "</div>\n"
           "<div class=\"line columns c7\">" + escaped(heading) + "</div>\n"
           "<div id=\"calls\"></div>\n"
           "<h2 class=\"line c3\">Nodes in use, last 24 hours</h2>\n"
           // What a bar counts; the page's script adds the hours it covers.
           "<p id=\"usage-note\" class=\"caption c7\">Each bar: the nodes in use at any time in its quarter "
           "hour.</p>\n"
           "<svg id=\"usage\" class=\"usage\" viewBox=\"0 0 960 130\" role=\"img\" "
           "aria-label=\"Nodes in use, one bar a quarter hour\"></svg>\n"
           "</section>\n";
}

int history_answer(history_keeper* keeper, std::string_view path, std::string_view query, std::string& body) {
    if (keeper == nullptr) {
        body = nlohmann::json{{"error", "no history is kept (quendrix-web runs without --history)"}}.dump() + "\n";
        return 404;
    }
    std::vector<parameter> wanted;
    if (path == "/api/calls") {
        wanted = {{"limit", 1, history::calls_per_page, history_keeper::shown_calls},
                  {"before", 1, 999'999'999'999'999'999LL, 0}};
    } else {
        wanted = {{"hours", 1, history::usage_hours_at_most, 24}};
    }
    std::string error;
    if (!read_query(query, wanted, error)) {
        body = nlohmann::json{{"error", error}}.dump() + "\n";
        return 400;
    }
    bool ok = path == "/api/calls" ? keeper->calls_body(static_cast<int>(wanted[0].value), wanted[1].value, body)
                                   : keeper->usage_body(static_cast<int>(wanted[0].value), body);
    if (ok) return 200;
    body = nlohmann::json{{"error", body}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return 503;
}

}  // namespace web
