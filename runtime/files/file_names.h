// SPDX-License-Identifier: MIT
// Paths and names for the file services (file_names.cpp): the one split of
// a path into its directory and last component, and the lookup of a name
// without regard to case, as a DOS host finds its files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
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

// ---- copies of files kept while the kernel's events say they are unchanged
//
// A file read again and again (ONLINE.PRO and the activity files, every
// cycle of a viewer) is read from the disk once and then served from a copy
// for as long as the directory's events tell of no change to it: no write,
// truncation, change of permissions or links, and no new file under its
// name. Only a regular file of one name, listed exactly as asked in a
// directory whose events keep its listing, on the directory's own device,
// and read twice with no change between, is kept: a symbolic link, or a
// second name in another directory, would let it change without an event
// here. Nothing is kept on a network file system.
using kept_bytes = std::shared_ptr<const std::string>;
// What the kept listing tells a reader about to open `path`: `look`, open
// it (its first reading: a copy may be kept at the next if nothing changes
// meanwhile); `missing`, it certainly is not there; `keep`, open it without
// following a link and keep what is read (keep_copy); `kept`, read `copy`
// instead, current by the kernel's events taken just now. Never allocates.
enum class before_reading { look, missing, keep, kept };
struct reading_plan {
    before_reading what = before_reading::look;
    kept_bytes copy;
};
reading_plan plan_reading(const char* path);
// An open that would not follow a symbolic link at `path` refused it: no
// copy is kept of it until a new file comes under the name.
void note_link(const char* path);
// Keeps `size` bytes read from `path`, the whole of the file whose status
// (taken of the open descriptor) is `status`; the copy, or empty when it is
// not kept (not a regular file of one name on the directory's device).
kept_bytes keep_copy(const char* path, const struct stat& status, const char* bytes, std::size_t size);

}  // namespace runtime
