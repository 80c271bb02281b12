// SPDX-License-Identifier: MIT
// What went out on the caller's line, for whoever measures it.
//
// QUENDRIX_OUTPUT_STATS names a file that is kept up to date with the
// counts below, one "name value" line each, the values in fixed-width
// fields so that the file keeps its length:
//   writes           write calls on the caller's line
//   bytes            bytes the line took
//   drawings         stretches between two waits in which the plug-in moved
//                    the cursor: a refresh cycle, say
//   drawing_ns       processor time of all drawings, in nanoseconds: from
//                    the end of the wait before to the moment the drawing's
//                    output was sent
//   last_drawing_ns  the same for the last drawing
// A wait here is any point at which pending output is sent: a key poll, a
// time-slice release, a sleep, the hold, the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/posix_calls.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

namespace {

std::uint64_t processor_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

void caller_terminal::stats_write() {
    char text[256];
    int n = std::snprintf(text, sizeof text,
                          "writes %20llu\nbytes %20llu\ndrawings %20llu\ndrawing_ns %20llu\nlast_drawing_ns %20llu\n",
                          static_cast<unsigned long long>(line.counted.writes),
                          static_cast<unsigned long long>(line.counted.bytes),
                          static_cast<unsigned long long>(stats.drawings),
                          static_cast<unsigned long long>(stats.drawing_ns),
                          static_cast<unsigned long long>(stats.last_drawing_ns));
    if (n > 0) {
        ssize_t ignored = posix.pwrite(stats.fd, text, static_cast<std::size_t>(n), 0);
        (void)ignored;
    }
    stats.counted_in_file = line.counted;
}

void caller_terminal::stats_end_stretch() {
    if (stats.fd < 0) return;
    const std::uint64_t now = processor_ns();
    const line_counts& counted = line.counted;
    bool changed = counted.writes != stats.counted_in_file.writes || counted.bytes != stats.counted_in_file.bytes;
    if (stats.moved_in_stretch) {
        ++stats.drawings;
        stats.last_drawing_ns = now - stats.stretch_start_ns;
        stats.drawing_ns += stats.last_drawing_ns;
        changed = true;
    }
    if (changed) stats_write();
    stats.moved_in_stretch = false;
    stats.stretch_start_ns = now;
}

void caller_terminal::stats_open(const std::string& path) {
    stats.counted_in_file = line_counts{};
    stats.drawings = stats.drawing_ns = stats.last_drawing_ns = 0;
    stats.moved_in_stretch = false;
    if (stats.fd >= 0) posix.close(stats.fd);
    stats.fd = -1;
    if (path.empty()) return;
    // A regular file only: a FIFO or a device there is left alone.
    int fd = posix.open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st{};
    if (posix.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || posix.ftruncate(fd, 0) != 0) {
        posix.close(fd);
        return;
    }
    stats.fd = fd;
    stats_write();
    stats.stretch_start_ns = processor_ns();
}

void caller_terminal::stats_close() {
    if (stats.fd < 0) return;
    stats_write();
    posix.close(stats.fd);
    stats.fd = -1;
}

}  // namespace runtime
