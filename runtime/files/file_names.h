// SPDX-License-Identifier: MIT
// Paths and names for the file services (file_names.cpp): the one split of
// a path into its directory and last component, and the lookup of a name
// without regard to case, as a DOS host finds its files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

// "a/b/c" gives "a/b" and "c"; "c" gives "." and "c"; "/c" gives "/" and "c".
struct path_parts {
    std::string directory;
    std::string base;
};
path_parts split_path(const std::string& path);

// The entry of `directory` whose name matches `base` without regard to case
// (of several, always the same one), or nullptr. Listings are kept per
// directory; see file_names.cpp for when one is read again.
const std::string* find_in_any_case(const std::string& directory, const std::string& base);
// `path` with its last component replaced by the entry of its directory that
// matches it without regard to case; false when there is none.
bool other_case_name(std::string_view path, std::string& found);
// True when `path` certainly does not exist, in any case: its directory's
// kept listing is whole, settled, of a local file system and up to date (by
// the kernel's events, taken at most every tenth of a second; else looked
// at at most once a second), and holds no such name. False means only
// "look": the name may exist, or the listing cannot tell. Never allocates.
bool known_missing(const char* path);
// True when `path` is, exactly as spelled, a regular file of a local
// directory whose listing the kernel's events keep up to date: a reader
// need not ask its kind. Never allocates.
bool known_regular(const char* path);
// A status taken of `path` showed a regular file: its listing keeps that.
void note_regular(const char* path);
// This process changed names (a rename, a removal): the next lookup takes
// the kernel's events at once.
void names_changed();

}  // namespace runtime
