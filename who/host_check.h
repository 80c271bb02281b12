// SPDX-License-Identifier: MIT
// quendrix-who --check --work DIR: the door host's own part of the check.
// A node whose lock file in the host's work directory names a session,
// while nothing holds its lock, is a session that was killed: its caller
// stays on the board until the host clears the record. The locks are only
// looked at (in /proc/locks), never taken, so a caller's take of a node
// never fails because of the check.
#pragma once

#include <string>

#include "who/system_check.h"

namespace who {

// `dir` ends with '/'. Findings and notes are added to `into`.
void check_host_work(const std::string& dir, const std::string& work, int node_count, check_result& into);

}  // namespace who
