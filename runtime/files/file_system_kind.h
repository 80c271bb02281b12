// SPDX-License-Identifier: MIT
// What kind of file system a directory or file lies on, from statfs's
// f_type: one table for the runtime's file services and the web server's
// watch of the board.
//
// A local file system keeps its own directory times and tells inotify of
// every change; a network file system's client may cache attributes, answer
// fstat for a name rather than for an open file, and see no event for a
// change made on another machine. A type not in the table counts as a
// network one: what that costs is a few calls, never a stale board.
#pragma once

namespace runtime {

enum class file_system_kind { local, network };

// The kind of f_type; network for a type not in the table.
file_system_kind kind_of_file_system(unsigned long f_type);

// The kind of the file system `path` lies on; network when statfs fails.
file_system_kind kind_of_file_system_at(const char* path);

}  // namespace runtime
