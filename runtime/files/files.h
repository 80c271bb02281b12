// SPDX-License-Identifier: MIT
// The host's file services over POSIX (files.cpp).
//
// Only regular files are files: a directory, FIFO, socket or device neither
// opens nor is created, and never blocks. A symbolic link as the last
// component is neither created through nor removed. A name that does not
// exist exactly as asked is looked up without regard to case in its
// directory, as a DOS host would find it. A writer replaces a file whole
// (a new file renamed over the name), or writes the account's own file in
// place where no new file can be made beside it; every failure of a writer
// is told to the run log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace runtime {

std::int16_t file_open(const char* path, std::uint16_t mode);
std::int16_t file_create(const char* path, std::uint16_t permission);
std::int16_t file_read(std::int16_t handle, void* area, std::uint16_t count);
std::int16_t file_write(std::int16_t handle, const void* data, std::uint16_t count);
std::int32_t file_length(std::int16_t handle);
std::int16_t file_close(std::int16_t handle);
std::int16_t file_remove(const char* path);
std::int16_t file_access(const char* path, std::int16_t mode);
// The name under which `path` exists: itself when it exists exactly, else the
// entry of its directory whose name matches its last component without regard
// to case, else `path` unchanged.
std::string resolve_path(const std::string& path);
// How many directory listings the case-insensitive lookup has read so far.
std::size_t directory_listings_read();
// Forgets which kind of file system (local or network) the files opened so
// far lie on, so that the next open asks again; for tests that change the
// answer through the POSIX call table.
void forget_file_system_kind();
// From now on the files of `system_dir` (ending with '/') are read beneath
// it only (beneath.h): a link that leads outside it does not open, and the
// run log is told. An empty `system_dir` ends that. False when the
// directory does not open.
bool files_read_beneath(const std::string& system_dir);

}  // namespace runtime
