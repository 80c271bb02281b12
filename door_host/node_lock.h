// SPDX-License-Identifier: MIT
// What a node's lock file (WORK/nodeN.lock) says while a session of the host
// holds the node: the session's process ID on the first line, then when the
// call began, how the caller came, from where, and the caller's name and
// city as the node's record has them. A lock file whose lock is free but
// that still names a session belongs to a session that was killed: its
// caller is a ghost on the board until the record is cleared. Shared by
// the host, which writes and clears it, and quendrix-who --check, which
// reads it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

namespace door_host {

struct node_lock_text {
    long pid = 0;  // 0: no session named
    std::time_t started = 0;
    std::string via, peer, name, city;
};

inline std::string format_node_lock(const node_lock_text& t) {
    return std::to_string(t.pid) + "\n" + std::to_string(static_cast<long long>(t.started)) + "\n" + t.via + "\n" +
           t.peer + "\n" + t.name + "\n" + t.city + "\n";
}

// Reads what a lock file holds; a file of the old form (the PID alone) gives
// the PID and nothing else.
inline node_lock_text parse_node_lock(const std::string& text) {
    node_lock_text t;
    std::istringstream in(text);
    std::string line;
    if (std::getline(in, line)) t.pid = std::strtol(line.c_str(), nullptr, 10);
    if (std::getline(in, line)) t.started = static_cast<std::time_t>(std::strtoll(line.c_str(), nullptr, 10));
    std::getline(in, t.via);
    std::getline(in, t.peer);
    std::getline(in, t.name);
    std::getline(in, t.city);
    if (t.pid < 0) t.pid = 0;
    return t;
}

}  // namespace door_host
