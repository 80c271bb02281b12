// SPDX-License-Identifier: MIT
// Files of the system directory opened for reading beneath it only, by
// every reader: the plug-ins through the host's file services, the host's
// own reads (CONFIG.PRO, a shown file) and the tools beside it. The
// directory is shared by every node account: a symbolic link that leads out
// of it (to a key, to /etc/shadow, to a process's environment under /proc)
// is refused, and so is any "magic" link of /proc. Links that stay inside
// the directory open as the files they lead to.
//
// The host's own files, ONLINE.PRO and CONFIG.PRO, may be kept elsewhere on
// purpose: a symbolic link at their name that belongs to root or to the
// directory's owner is the sysop's, and is followed wherever it leads.
//
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does it where the
// kernel has it (Linux 5.6 on); elsewhere the file is opened as named and
// kept only when the path the kernel gives for the open file lies inside
// the directory's own resolved path.
#pragma once

#include <string>

namespace runtime {

// A directory held open for opens beneath it.
struct beneath_dir {
    std::string path;          // ends with '/'
    int fd = -1;               // O_PATH; -1: not open
    mutable std::string real;  // its resolved path, for the check without openat2
};

// Opens `path` (ending with '/') as `d`; false when it does not open.
bool open_beneath_dir(beneath_dir& d, const std::string& path);
void close_beneath_dir(beneath_dir& d);

// Opens the entry `name` of `d` (no '/') with the read flags `flags`,
// following links that stay beneath it (none at all when `follow_links` is
// false). -1 with errno set on failure: EXDEV when it leads outside the
// directory (or is a magic link), ELOOP for a link when `follow_links` is
// false.
int open_beneath(const beneath_dir& d, const char* name, int flags, bool follow_links);

// Whether `name` is one of the host's own files (ONLINE.PRO, CONFIG.PRO, in
// any case) and, at its name in `d`, a symbolic link that belongs to root
// or to the directory's owner: the sysop's own link, followed anywhere.
bool sysop_link(const beneath_dir& d, const char* name);

// Whether openat2 is used (false where the kernel refuses it: older than
// 5.6, or a filter that forbids it). Tests turn it off to try the check of
// the resolved path on any kernel.
bool beneath_by_openat2();
void use_openat2(bool use);

}  // namespace runtime
