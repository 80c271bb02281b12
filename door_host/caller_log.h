// SPDX-License-Identifier: MIT
// The caller log: one line a call, appended in one write(2) with O_APPEND
// so that the lines of calls ending side by side never mix:
//
//   START END node=N name="NAME" city="CITY" peer=ADDRESS:PORT end=HOW via=KIND
//
// Times are UTC; bytes outside printable ASCII, '"' and '\' are written
// \xHH. When the log's last line lacks its line end (a write cut short on a
// full disk) the next line begins with one, and a line cut short gets its
// line end at once where the disk takes it: lines are whole or end first.
// The look and the write are made under the log's flock.
#pragma once

#include <ctime>
#include <string>

#include "runtime/posix_calls.h"

namespace door_host {

struct call_record {
    std::time_t started = 0;
    std::time_t ended = 0;
    int node = 0;  // 0: the call got no node
    std::string name, city, peer = "-", end = "hang-up", via = "telnet";
};

// The line for a call, with its line end.
std::string caller_log_line(const call_record& call);

// Appends the call's line to `path`; false, with `error`, when it cannot.
bool append_caller_log(const std::string& path, const call_record& call, std::string& error,
                       const runtime::posix_calls& calls = runtime::posix);

}  // namespace door_host
