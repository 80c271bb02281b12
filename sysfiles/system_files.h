// SPDX-License-Identifier: MIT
// The files of a system directory, as they are laid out: one description
// for everything that reads or writes them outside the plug-ins (the
// who-is-online tools, the demo system's simulator, the tests). The
// plug-ins keep their own constants where their procedures need them.
//
// Every file lives in the system directory; per-node files carry the node
// number as their extension, in decimal without leading zeros.
#pragma once

#include <cstddef>
#include <string>

namespace sysfiles {

// The node count a system can have: 1 to this (three-digit extensions).
inline constexpr int max_node_count = 999;

// ONLINE.PRO, the BBS host's file of the users online: one record per node,
// in node order (record k, counted from 1, is node k's), without gaps. An
// empty name (first byte 0) is a free node.
namespace online_pro {
inline constexpr char file_name[] = "ONLINE.PRO";
inline constexpr std::size_t record_size = 64;
// The user name: 0-terminated within bytes 0 to 35 (a name of 36 bytes
// fills the field without its 0 byte).
inline constexpr std::size_t name_offset = 0;
inline constexpr std::size_t name_field = 36;
// The city the caller is calling from: 0-terminated within bytes 36 to 63.
inline constexpr std::size_t city_offset = name_offset + name_field;
inline constexpr std::size_t city_field = record_size - city_offset;
}  // namespace online_pro

// CONFIG.PRO, the BBS host's configuration record: the node count as a
// 16-bit little-endian value at this offset. The host writes a record of
// `record_size` bytes; a reader needs only the two bytes of the count.
namespace config_pro {
inline constexpr char file_name[] = "CONFIG.PRO";
inline constexpr std::size_t record_size = 0x200;
inline constexpr std::size_t node_count_offset = 0x1BC;
inline constexpr std::size_t node_count_size = 2;
}  // namespace config_pro

// QUENDRIX.n, node n's activity: the text as it is, with no terminator and
// no line end. Readers read at most the first `longest_read` bytes; the
// board shows the first `shown` characters.
namespace activity_file {
inline constexpr char base_name[] = "QUENDRIX";
inline constexpr std::size_t longest_read = 100;
inline constexpr std::size_t shown = 21;
}  // namespace activity_file

// kemblaro.n: present while the sysop uses node n locally; its text up to
// the first 0 byte is his activity, read and shown like an activity file's.
namespace sysop_file {
inline constexpr char base_name[] = "kemblaro";
inline constexpr std::size_t longest_read = activity_file::longest_read;
inline constexpr std::size_t shown = activity_file::shown;
}  // namespace sysop_file

// The name of a per-node file: "QUENDRIX.3", "kemblaro.12".
inline std::string node_file_name(const char* base_name, int node) {
    return std::string(base_name) + "." + std::to_string(node);
}

}  // namespace sysfiles
