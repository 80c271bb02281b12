// SPDX-License-Identifier: MIT
// The host's files in the demo system directory, written the way the BBS
// host writes them: CONFIG.PRO, ONLINE.PRO and the sysop activity files.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tools/demo_simulator/cast.h"

namespace demo {

using online_record = std::array<char, record_size>;

// CONFIG.PRO: a whole record with the node count; zeros elsewhere.
using sysfiles::config_pro::node_count_offset;

// `dir` ends with '/'. Functions that can fail return false and set `error`
// to one line.

// Whether the directory already holds a system: a CONFIG.PRO or ONLINE.PRO
// in any case. Names the file found in `which`.
bool holds_a_system(const std::string& dir, std::string& which);

bool write_config(const std::string& dir, int node_count, std::string& error);

// A whole record: the name and city each 0-terminated inside its field,
// zeros everywhere else. A text too long for its field is cut.
online_record make_record(const char* name, const char* city);
inline online_record free_record() { return make_record("", ""); }

// Creates ONLINE.PRO with all records at once: it appears under its name
// complete, so a reader never sees it partly written.
bool create_online(const std::string& dir, const std::vector<online_record>& records, std::string& error);
// Rewrites node `node`'s record in place with one whole-record write.
bool write_online_record(const std::string& dir, int node, const online_record& record, std::string& error);

// Sysop activity files. Creating one never replaces a file that is there
// already (somebody else's): that gives `taken`.
enum class sysop_file { created, taken, failed };
std::string sysop_file_name(int node);
sysop_file create_sysop_file(const std::string& dir, int node, const char* text, std::string& error);
bool remove_sysop_file(const std::string& dir, int node, std::string& error);

}  // namespace demo
