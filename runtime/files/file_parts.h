// SPDX-License-Identifier: MIT
// The file services' own parts, shared by the files that make them up:
// files.cpp (the state, handles and opens, names and existence),
// file_reading.cpp (readers and their block buffer) and file_writing.cpp
// (replacements and writes in place). Not for use outside runtime/files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "runtime/files/beneath.h"

namespace runtime::file_parts {

// ---- the object ------------------------------------------------------------------
// The file services' state is one object, `files`, owning the open readers,
// the replacements being written, and what is kept from call to call.

constexpr std::size_t read_block = 64 * 1024;  // all of ONLINE.PRO for 999 nodes in one read
// A length asked before any read is found by reading this much: a per-node
// file never shows more.
constexpr std::size_t first_look = 100;

// A file open for reading: its buffer of read-ahead and what is known of
// its length.
struct reader {
    int fd = -1;  // -1: the slot is free
    bool length_known = false;  // a status gave `length` at the open
    off_t length = 0;
    off_t taken = 0;       // bytes read from the descriptor so far
    bool at_end = false;   // a read came back short: `taken` is the whole length
    bool network = false;  // its length is asked of the descriptor
    std::unique_ptr<char[]> block;
    std::size_t begin = 0, end = 0;  // the bytes of `block` not yet handed out
};

// Plug-ins read one file at a time; a file opened while every slot is taken
// is read directly.
constexpr int reader_slots = 8;

// A new file being written in place of `target`, under the name `temporary`;
// or, `in_place`, the target itself opened for writing.
struct replacement {
    int fd = -1;  // -1: the slot is free
    std::string temporary;
    std::string target;
    bool failed = false;  // a write did not go through: not to be put in place
    bool in_place = false;
    // Written in place: the bytes the file holds room for (its old length,
    // then what was set aside), and the bytes of the new text written.
    off_t room = 0;
    off_t written = 0;
};

// Plug-ins write one file at a time; a few slots leave room to spare.
constexpr int replacement_slots = 8;

// What an open tells of the file: its length when a status was taken, and
// whether it lies on a network file system.
struct opened_file {
    bool length_known = false;
    off_t length = 0;
    bool network = false;
};

// The whole text of a small file, kept with the status it was read under
// (kept_texts.cpp). Open, it is served as a handle of its own, above every
// descriptor's.
struct kept_text {
    std::string path;  // empty: the slot is free
    dev_t device = 0;
    ino_t inode = 0;
    off_t length = 0;
    timespec changed{}, modified{};
    char small[first_look];
    // The host's ONLINE.PRO, read by every cycle whole, is kept too, up to a
    // block's length, in an area of its own made once.
    std::unique_ptr<char[]> large;
    bool is_online = false;
    std::size_t room() const { return is_online ? read_block : sizeof small; }
    char* text() { return is_online ? large.get() : small; }
    bool has_text = false;  // false: only the name is remembered, as asked for once
    bool too_long = false;  // too long to keep when last looked at
    bool open = false;
    std::size_t served = 0;  // bytes of it read through the open handle
};
// Enough for the callers and the sysop files of a board one screen shows.
constexpr int kept_slots = 48;
// Room for any path a host allows, set aside once per slot.
constexpr std::size_t kept_path_room = 256;
constexpr std::int16_t kept_handle_base = std::numeric_limits<std::int16_t>::max() - kept_slots;

struct file_services_state {
    reader readers[reader_slots];
    kept_text kept[kept_slots];
    int next_kept = 0;  // the slot a new text takes next when none is free
    replacement replacements[replacement_slots];
    // The other-case names last opened and last asked about: their areas
    // are kept, so that a name found in another case every cycle costs no
    // allocation after the first.
    std::string other_case;
    std::string other_case_asked;
    // Whether the last device asked about is a network file system.
    bool file_system_known = false;
    dev_t known_device = 0;
    bool network = false;
    // The system directory, for reads beneath it only (files_read_beneath);
    // not open: files are read where their paths lead.
    beneath_dir system;
    bool unfinished_removal_registered = false;  // remove_unfinished is set to run at exit
    unsigned temporary_counter = 0;              // the last number given to a new file's name
};
extern file_services_state files;

// A descriptor as a 16-bit handle; one beyond that range (or in the kept
// texts' handles) is closed: -1.
std::int16_t as_handle(int fd);
// A handle serving the kept text of `path` where one may be served (read
// and kept now, or kept before and unchanged); -1: open the file itself.
std::int16_t open_kept(const char* path);
// The kept text an open handle serves, or nullptr.
kept_text* kept_by_handle(std::int16_t handle);
// open, again while it is interrupted.
int open_retrying(const char* path, int flags, mode_t mode = 0);
// read, again while it is interrupted.
ssize_t read_retrying(int fd, void* area, std::size_t count);
// The name `path` gives in the system directory, when it is read there
// beneath it only; nullptr when it is read where its path leads.
const char* name_beneath(const char* path, int flags);
// Opens `path`, or when it does not exist the entry of its directory that
// matches it without regard to case; `opened` is left naming what opened.
int open_in_any_case(const char* path, int flags, const char*& opened);
// Keeps `fd` only when it is a regular file, and tells what is known of it.
int regular_only(int fd, const char* name, opened_file& what);
// The reader that holds `fd`, or nullptr.
reader* reader_of(int fd);

// A read or write of more than this would not fit the 16-bit result: a
// larger one takes this much, as a short read or write.
constexpr std::uint16_t largest_transfer = std::numeric_limits<std::int16_t>::max();

}  // namespace runtime::file_parts
