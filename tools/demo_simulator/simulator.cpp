// SPDX-License-Identifier: MIT
// The demo system's simulator (see simulator.h).
#include "tools/demo_simulator/simulator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <utility>
#include <vector>

#include "tools/demo_simulator/plugin_runner.h"
#include "tools/demo_simulator/system_files.h"

namespace demo {

namespace {

// How the board moves, in steps (a second each in the demo).
constexpr long first_logon_max = 5;     // free nodes at the start get a caller within this
// Both bounds are included. The next gap is drawn as soon as an entry is picked, so a failed run
// also waits this long.
constexpr long menu_gap_min = 4;        // between two menu entries of a caller
constexpr long menu_gap_max = 10;
// The shortest stay is longer than menu_gap_max, so a caller is due at least one more menu entry
// after the one at logon: a logon at step 20 has its next entry due by step 30 and its end at step
// 32 or later. A quiet spell moves both times by the same amount, which keeps that order.
constexpr long session_min = 12;        // how long a caller stays
constexpr long session_max = 40;
constexpr long idle_min = 4;            // a free node waits this long for its next caller
constexpr long idle_max = 14;
constexpr long sysop_min = 8;           // how long the sysop keeps a node
constexpr long sysop_max = 20;
constexpr std::size_t sysop_chance = 4;  // one free node in this many goes to the sysop
constexpr int sysop_nodes_max = 2;
constexpr long quiet_max = 3;           // steps without a change before one is made

// The step of a node's next event.
long due(const node_state& n) {
    // A node keeps old values in ends_at and next_event from its earlier uses, so only the times
    // that count for its present use are looked at. A caller is due at whichever of the two comes
    // first.
    if (n.use == node_use::sysop) return n.ends_at;
    if (n.use == node_use::caller) return n.ends_at < n.next_event ? n.ends_at : n.next_event;
    return n.next_event;
}

// An empty string stays empty instead of becoming "/", the root directory. start() can then refuse
// an empty system directory, and an empty bin_dir gives bare program names.
std::string with_separator(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

// Only the fixed increment changes the state; the shifts and multiplications mix the copy that is
// returned. The arithmetic has to stay unsigned, since it relies on wrapping modulo 2^64.
std::uint64_t random_source::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// With n of 0 the remainder would divide by zero, so the caller must have something to choose
// from. Each call uses up one number of the sequence.
std::size_t random_source::below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

// The + 1 makes `high` reachable: between(4, 10) asks below(7) for 0 to 6 and returns 4 to 10.
// `high` must not be less than `low`.
long random_source::between(long low, long high) {
    return low + static_cast<long>(below(static_cast<std::size_t>(high - low + 1)));
}

// The generator takes its seed from options_, which the class declares before random_ and which is
// therefore initialised first. Reordering those members would seed it from an unset value.
simulator::simulator(options o, log_sink log)
    : options_(std::move(o)), log_(std::move(log)), random_(options_.seed) {
    options_.system_dir = with_separator(options_.system_dir);
    options_.bin_dir = with_separator(options_.bin_dir);
    nodes_[viewer_node].use = node_use::viewer;
}

void simulator::say(int k, const std::string& what) {
    if (log_) log_("step " + std::to_string(step_) + ": node " + std::to_string(k) + ": " + what);
}

// All checks come before the first write, so `refused` means nothing was put into the directory,
// while `failed` means that writing had begun. step_ is still 0 here, and the first events are
// timed from that.
start_result simulator::start(std::string& error) {
    const std::string& dir = options_.system_dir;
    struct stat info{};
    if (dir.empty() || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "no such directory: " + dir;
        return start_result::refused;
    }
    std::string which;
    if (holds_a_system(dir, which)) {
        error = dir + " already holds " + which + ": the demo wants a directory of its own";
        return start_result::refused;
    }
    for (const char* program : {"actset", "actrun"}) {
        const std::string path = options_.bin_dir + program;
        if (access(path.c_str(), X_OK) != 0) {
            error = "no program " + path + " (build it first)";
            return start_result::refused;
        }
    }

    if (!write_config(dir, demo_node_count, error)) return start_result::failed;
    say(viewer_node, std::string(demo_caller.name) + " from " + demo_caller.city + " watches the board");
    for (int k = viewer_node + 1; k <= demo_node_count; ++k) {
        // The draw gives 0 to 4, and 0, 1 and 2 seat a caller, so about three nodes in five start
        // occupied.
        if (random_.below(5) < 3) {
            // On before ONLINE.PRO exists: its record goes into the file
            // with all the others below.
            seat_caller(k);
            run_menu_entry(k);
        } else {
            nodes_[k].next_event = random_.between(1, first_logon_max);
        }
    }
    // Node 1's record must be the first, because write_online_record() later finds a node's place
    // from node - 1. nodes_[0] is unused and gets no record.
    std::vector<online_record> records;
    for (int k = 1; k <= demo_node_count; ++k) records.push_back(record_of(k));
    if (!create_online(dir, records, error)) return start_result::failed;
    return start_result::started;
}

bool simulator::step(std::string& error) {
    ++step_;
    changed_ = false;
    const std::string online = options_.system_dir + sysfiles::online_pro::file_name;
    // Looked at on each step, because a step in which nobody logs on or off would not touch the
    // file and so would not notice that it is missing.
    if (access(online.c_str(), F_OK) != 0) {
        error = online + " has gone";
        return false;
    }
    // All nodes draw from the one generator, so another order here, or one more draw anywhere,
    // changes everything that follows for a given seed.
    for (int k = viewer_node + 1; k <= demo_node_count; ++k)
        if (!node_event(k, error)) return false;

    if (changed_) {
        last_change_ = step_;
    } else if (step_ - last_change_ >= quiet_max) {
        // A quiet spell: the node whose turn comes first takes it now.
        int soonest = viewer_node + 1;
        // The strict comparison leaves a tie with the lowest node number.
        for (int k = soonest + 1; k <= demo_node_count; ++k)
            if (due(nodes_[k]) < due(nodes_[soonest])) soonest = k;
        node_state& n = nodes_[soonest];
        // Both times move by the same amount, so the rest of a caller's stay keeps its length.
        // With the last change at step 17, step 20 is quiet; a caller with its next entry at 23
        // and its end at 40 is moved 3 steps, to 20 and 37, and node_event() then finds it due.
        const long early = due(n) - step_;
        n.next_event -= early;
        n.ends_at -= early;
        if (!node_event(soonest, error)) return false;
        // Set even if the event changed nothing, as when a plug-in run failed, so the next push
        // again waits quiet_max steps.
        last_change_ = step_;
    }
    return true;
}

// Only a failed write of ONLINE.PRO gives false. Trouble with a plug-in or a sysop file is logged
// and the simulation goes on.
bool simulator::node_event(int k, std::string& error) {
    node_state& n = nodes_[k];
    switch (n.use) {
    case node_use::free:
        if (step_ >= n.next_event) return free_node_event(k, error);
        break;
    case node_use::caller:
        // Tested before the menu entry, so a caller for whom both are due leaves without running
        // another one.
        if (step_ >= n.ends_at) return log_off(k, error);
        if (step_ >= n.next_event) run_menu_entry(k);
        break;
    case node_use::sysop:
        if (step_ >= n.ends_at) sysop_leaves(k);
        break;
    case node_use::viewer:
        break;
    }
    return true;
}

bool simulator::free_node_event(int k, std::string& error) {
    int sysop_nodes = 0;
    for (const node_state& n : nodes_) sysop_nodes += n.use == node_use::sysop ? 1 : 0;
    // The chance is drawn only while the sysop has room for another node. Swapping the two tests
    // would use up extra random numbers and change the run of a seed.
    if (sysop_nodes < sysop_nodes_max && random_.below(sysop_chance) == 0) {
        sysop_takes(k);
        return true;
    }
    return log_on(k, error);
}

// A node the sysop has is written as free, which is why sysop_takes() and sysop_leaves() need not
// touch ONLINE.PRO.
online_record simulator::record_of(int k) const {
    const node_state& n = nodes_[k];
    if (n.use == node_use::viewer) return make_record(demo_caller.name, demo_caller.city);
    if (n.use == node_use::caller) return make_record(callers[n.caller].name, callers[n.caller].city);
    return free_record();
}

bool simulator::write_record(int k, std::string& error) {
    return write_online_record(options_.system_dir, k, record_of(k), error);
}

void simulator::seat_caller(int k) {
    std::vector<int> free_callers;
    for (int c = 0; c < static_cast<int>(std::size(callers)); ++c) {
        bool online = false;
        // A free node has caller -1, which matches no index, so only callers who are on are ruled
        // out and nobody is on two nodes at once.
        for (const node_state& other : nodes_) online = online || other.caller == c;
        if (!online) free_callers.push_back(c);
    }
    node_state& n = nodes_[k];
    n.use = node_use::caller;
    // `callers` must have more entries than there can be other callers online, or the list is
    // empty and below() divides by zero.
    n.caller = free_callers[random_.below(free_callers.size())];
    n.ends_at = step_ + random_.between(session_min, session_max);
    ++totals_.logons;
    changed_ = true;
    say(k, std::string(callers[n.caller].name) + " from " + callers[n.caller].city + " logs on");
}

bool simulator::log_on(int k, std::string& error) {
    // Must come before write_record(), which builds the record from the node's state.
    seat_caller(k);
    if (!write_record(k, error)) return false;
    // The first menu entry comes at once, so the board does not show what
    // the node's previous caller did last.
    run_menu_entry(k);
    return true;
}

bool simulator::log_off(int k, std::string& error) {
    node_state& n = nodes_[k];
    // Kept for the log line, since n.caller is cleared before the record is written.
    const int leaving = n.caller;
    n.use = node_use::free;
    n.caller = -1;
    n.next_event = step_ + random_.between(idle_min, idle_max);
    if (!write_record(k, error)) return false;
    ++totals_.logoffs;
    changed_ = true;
    say(k, std::string(callers[leaving].name) + " logs off");
    return true;
}

void simulator::run_menu_entry(int k) {
    node_state& n = nodes_[k];
    // Another entry than the one the caller is in.
    const std::size_t count = std::size(menu_entries);
    // Draws from one fewer and steps over the current entry. With 5 entries and entry 2 current,
    // the draw is 0 to 3: 0 and 1 stay, 2 becomes 3 and 3 becomes 4. log_off() leaves n.entry as
    // it is, so a new caller also starts with another entry than the last one.
    std::size_t pick = random_.below(n.entry < 0 ? count : count - 1);
    if (n.entry >= 0 && pick >= static_cast<std::size_t>(n.entry)) ++pick;
    n.next_event = step_ + random_.between(menu_gap_min, menu_gap_max);

    const menu_entry& e = menu_entries[pick];
    const bool with_menu = e.menu_number != nullptr;
    std::vector<std::string> arguments = {e.activity};
    if (with_menu) arguments.insert(arguments.end(), {e.menu_number, e.data[0], e.data[1], e.data[2]});
    const std::string name = with_menu ? "actrun" : "actset";
    std::string shown = name;
    for (const std::string& a : arguments) shown += " " + a;

    plugin_run run = run_plugin(options_.bin_dir + name, arguments, options_.system_dir, k);
    // A program that was killed for running too long has `ran` false, so it counts as failed just
    // like one with a nonzero exit status.
    if (!run.ran || run.status != 0) {
        ++totals_.failed_runs;
        // With no current entry the next pick is from the full list, the failed one included.
        n.entry = -1;
        say(k, shown + " failed: " + (run.error.empty() ? "exit status " + std::to_string(run.status) : run.error));
        return;
    }
    n.entry = static_cast<int>(pick);
    n.activity = e.activity;
    ++(with_menu ? totals_.menu_runs : totals_.setter_runs);
    changed_ = true;
    say(k, shown);
}

void simulator::sysop_takes(int k) {
    node_state& n = nodes_[k];
    const std::size_t text = random_.below(std::size(sysop_texts));
    std::string error;
    // The node changes hands only when the file was created. In the other two cases it stays free
    // and tries again after a new idle time, possibly with a caller instead.
    switch (create_sysop_file(options_.system_dir, k, sysop_texts[text], error)) {
    case sysop_file::created:
        n.use = node_use::sysop;
        n.sysop_text = static_cast<int>(text);
        n.ends_at = step_ + random_.between(sysop_min, sysop_max);
        ++totals_.sysop_takes;
        changed_ = true;
        say(k, std::string("the sysop takes the node: ") + sysop_texts[text]);
        return;
    case sysop_file::taken:
        say(k, sysop_file_name(k) + " is there already and not ours: left alone");
        break;
    case sysop_file::failed:
        say(k, error);
        break;
    }
    n.next_event = step_ + random_.between(idle_min, idle_max);
}

void simulator::sysop_leaves(int k) {
    node_state& n = nodes_[k];
    std::string error;
    // The node is freed even if the file could not be removed. A file left behind makes a later
    // visit to this node end in `taken`.
    if (!remove_sysop_file(options_.system_dir, k, error)) say(k, error);
    n.use = node_use::free;
    n.sysop_text = -1;
    n.next_event = step_ + random_.between(idle_min, idle_max);
    ++totals_.sysop_leaves;
    changed_ = true;
    say(k, "the sysop leaves the node");
}

}  // namespace demo
