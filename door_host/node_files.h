// SPDX-License-Identifier: MIT
// The files the host keeps for its callers: the work directory (node locks,
// drop files, caller slots), ONLINE.PRO's records and the node activity
// files in the system directory. Every file of the work directory is opened
// with O_NOFOLLOW (new names with O_EXCL too); ONLINE.PRO is opened without
// blocking and used only when it is a regular file.
#pragma once

#include <string>
#include <vector>

#include "door_host/caller_log.h"
#include "door_host/node_lock.h"
#include "door_host/options.h"
#include "runtime/posix_calls.h"

namespace door_host {

// Something the host needs is not there: the sysop must mend it. `what`
// names it and the fix.
struct host_unusable {
    std::string what;
};

class node_files {
public:
    node_files(const host_options& options, const runtime::posix_calls& calls);
    ~node_files();
    node_files(const node_files&) = delete;
    node_files& operator=(const node_files&) = delete;

    // The work directory: made with mode 0700, or checked to be a real
    // directory of this account that nobody else can write. Throws
    // host_unusable.
    void check_work_directory() const;
    // The system directory and ONLINE.PRO writable by this account, and
    // ONLINE.PRO a regular file. Throws host_unusable.
    void check_system() const;
    // Everything else a call needs (the ONLINE.PRO lock, the logs, the
    // doors), looked at before the caller is asked anything. Throws
    // host_unusable.
    void check_rest() const;

    // Takes a free node of those served: one whose lock no session holds,
    // whose record names nobody (or was left by a killed session of this
    // host) and that no sysop file marks. False when every node is busy.
    bool take_node();
    int node() const { return node_; }
    // What the node's lock file says of the call from now on (node_lock.h).
    void note_call(const node_lock_text& call) const;
    // Clears what killed sessions of this host left: a node it serves whose
    // lock file names a session but whose lock is free. Its record is
    // cleared (with its activity and drop files) where it still names that
    // session's caller; a node with a sysop file is left as it is. Returns
    // the calls that ended so, for the caller log.
    std::vector<call_record> clear_ghosts() const;
    int lock_fd() const { return lock_fd_; }
    // Writes the node's record (name and city, each cut to its field).
    void write_record(const std::string& name, const std::string& city) const;
    // Clears the node's record, removes its activity and drop files and
    // gives the node back.
    void leave_node();
    // Removes the node's activity file, under any case of its name.
    void remove_activity() const;
    // Writes the node's DOOR32.SYS for a door on descriptor `handle` with
    // comm type `comm` (1 or 2), emulation 0 (plain text) for a terminal
    // that shows text only, else 1 (ANSI); returns its path.
    std::string write_drop_file(const std::string& name, int comm, int handle, bool text_only = false) const;
    std::string drop_file_path() const;

private:
    bool take_free_node();
    std::string drop_file_path(int node) const;
    int lock_file(const std::string& path) const;  // a lock file of the work directory, locked
    int online_lock() const;  // the host's lock over ONLINE.PRO's writes: held while it is open
    int nodes_lock() const;   // held while the nodes are taken or cleared: the two never meet
    void write_record_bytes(int node, const char* record) const;
    std::string read_record(int node) const;
    std::string online_path() const;

    const host_options& options_;
    const runtime::posix_calls& calls_;
    int node_ = 0;
    int lock_fd_ = -1;
};

// ONLINE.PRO, opened for `flags` without blocking and never through a
// link; -1 with errno (ELOOP for a link, EINVAL for what is not a regular
// file) when it cannot be used.
int open_online(const std::string& path, int flags, const runtime::posix_calls& calls);

class sysop_report;

// Clears what killed sessions left (node_files::clear_ghosts) and writes
// their calls' lines into the caller log.
void log_ghosts(const host_options& options, const node_files& files, const sysop_report& report,
                const runtime::posix_calls& calls);

// A log the host is given: its directory made when missing (mode 0750),
// and the file writable or creatable by this account. Throws host_unusable
// with `what` ("door log") in its text.
void make_log_usable(const std::string& path, const char* what, const runtime::posix_calls& calls);

}  // namespace door_host
