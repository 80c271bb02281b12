// SPDX-License-Identifier: MIT
// Paths and names for the file services (file_names.cpp): the one split of
// a path into its directory and last component, and the lookup of a name
// without regard to case, as a DOS host finds its files.
#pragma once

#include <cstddef>
#include <string>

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
bool other_case_name(const std::string& path, std::string& found);
// True when `path` certainly does not exist, in any case: its directory's
// kept listing is whole, settled, of a local file system and still the
// directory's (looked at at most once a second), and holds no such name.
// False means only "look": the name may exist, or the listing cannot tell.
bool known_missing(const std::string& path);

}  // namespace runtime
