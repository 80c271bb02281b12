// SPDX-License-Identifier: MIT
// The demo system's simulator: plays the BBS host and its callers on a
// system directory of its own. It keeps ONLINE.PRO current as callers log
// on and off, runs the real actset and actrun for each caller's menu
// entries, and now and then lets the sysop take a free node.
//
// Time goes in steps; the program's main loop decides how long a step
// lasts. Everything that happens follows from the seed alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/demo_simulator/cast.h"
#include "tools/demo_simulator/system_files.h"

namespace demo {

inline constexpr int demo_node_count = 8;
// The viewer's own node: the demo's caller is on it, and the viewer records
// its activity there itself.
inline constexpr int viewer_node = 1;

// A small generator with a fixed algorithm (splitmix64), so that a seed
// gives the same run with every compiler and library.
class random_source {
public:
    explicit random_source(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    std::size_t below(std::size_t n);  // 0 .. n-1; n > 0
    long between(long low, long high);  // low .. high inclusive

private:
    std::uint64_t state_;
};

struct options {
    std::string system_dir;  // a separator is added when it lacks one
    std::string bin_dir;     // where actset and actrun are
    std::uint64_t seed = 1;
};

enum class node_use { viewer, free, caller, sysop };

struct node_state {
    node_use use = node_use::free;
    int caller = -1;       // index into `callers` while a caller is on
    int entry = -1;        // index into `menu_entries` of the last entry recorded, -1 none
    int sysop_text = -1;   // index into `sysop_texts` while the sysop has the node
    std::string activity;  // what the node's activity file holds, from our runs; "" none
    long next_event = 0;   // step of the next logon, sysop visit or menu entry
    long ends_at = 0;      // step at which the caller or the sysop leaves
};

struct totals {
    long logons = 0;
    long logoffs = 0;
    long setter_runs = 0;  // actset runs that ended well
    long menu_runs = 0;    // actrun runs that ended well
    long sysop_takes = 0;
    long sysop_leaves = 0;
    long failed_runs = 0;  // plug-in runs that did not start or end well
};

enum class start_result { started, refused, failed };

using log_sink = std::function<void(const std::string& line)>;

class simulator {
public:
    simulator(options o, log_sink log);

    // Checks the directory (it must exist and hold no system yet) and the
    // programs, then writes CONFIG.PRO, lets the first callers on and
    // creates ONLINE.PRO last: once it is there, the board is ready.
    start_result start(std::string& error);

    // One step of time. False on a failure that ends the simulation: the
    // host's ONLINE.PRO cannot be written or has gone.
    bool step(std::string& error);

    const node_state& node(int k) const { return nodes_[k]; }  // 1 .. demo_node_count
    const totals& counts() const { return totals_; }
    long steps_done() const { return step_; }
    const std::string& system_dir() const { return options_.system_dir; }

private:
    bool node_event(int k, std::string& error);
    bool free_node_event(int k, std::string& error);
    void seat_caller(int k);
    bool log_on(int k, std::string& error);
    bool log_off(int k, std::string& error);
    void run_menu_entry(int k);
    void sysop_takes(int k);
    void sysop_leaves(int k);
    online_record record_of(int k) const;
    bool write_record(int k, std::string& error);
    void say(int k, const std::string& what);

    options options_;
    log_sink log_;
    random_source random_;
    node_state nodes_[demo_node_count + 1];
    totals totals_;
    long step_ = 0;
    long last_change_ = 0;
    bool changed_ = false;
};

}  // namespace demo
