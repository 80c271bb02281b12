// SPDX-License-Identifier: MIT
// quendrix-who --check: looks at a system directory as the plug-ins will
// and names what would surprise the sysop on the board: where the node
// count comes from, an ONLINE.PRO that does not cover every node, activity
// files no board shows, names that differ only in case, files others can
// write, and title files that will not show as they are.
#pragma once

#include <string>
#include <vector>

namespace who {

// The longest part of a shown file that is sent (menu function 5).
inline constexpr long long longest_shown_file = 256 * 1024;

struct check_result {
    std::string node_count_line;        // always: the count and where it comes from
    std::vector<std::string> notes;     // one line each, after it: what the check could not look at
    std::vector<std::string> findings;  // one line each; none: all is well
};

// `dir` ends with '/'; `node_count` as the settings gave it; `config_error`
// why CONFIG.PRO could not give the count (the count is then 1), empty when
// it could or was not asked. What the check finds is in the result; it
// reads only.
check_result check_system(const std::string& dir, int node_count, const std::string& config_error = "");

}  // namespace who
