// SPDX-License-Identifier: MIT
// A file system that is really full, for the tests of writers on it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/runtime_process.h"

namespace runtime_test {

// A small tmpfs (64 KiB unless `options` say otherwise) on a fresh
// directory, unmounted at the end. Mounting needs root, as CI runs.
struct small_tmpfs {
    temp_dir mount_point;
    bool mounted = false;
    std::string why_not;

    explicit small_tmpfs(const std::string& options = "size=64k") {
        if (::geteuid() != 0) {
            why_not = "mounting a tmpfs needs root (uid " + std::to_string(::geteuid()) + ")";
            return;
        }
        if (::mount("quendrix-full", mount_point.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (options + ",mode=0755").c_str()) !=
            0) {
            why_not = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~small_tmpfs() {
        if (mounted) ::umount2(mount_point.path.c_str(), MNT_DETACH);
    }

    // Fills the file system with `name` until a write finds no room.
    bool fill(const std::string& name) const {
        int fd = ::open(mount_point.file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        ssize_t n;
        while ((n = ::write(fd, block.data(), block.size())) > 0) {
        }
        bool full = n < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }
};

}  // namespace runtime_test
