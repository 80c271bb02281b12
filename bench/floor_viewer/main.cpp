// SPDX-License-Identifier: MIT
// quendrix-floor-viewer: the least a viewer of a paged board can do in a
// refresh cycle, for the benchmark to set beside the real ones. Each cycle
// it reads ONLINE.PRO up to its page in one call and each caller's activity
// file of the page (open, one read, close), writes the page's rows to the
// terminal in one write, and then waits for a key on the terminal until the
// second after the interval: one wake a cycle. It scans no sysop file,
// keeps no screen of what the terminal shows, and draws no frame.
//
//   quendrix-floor-viewer INTERVAL
//
// It reads QUENDRIX_SYSTEM_DIR and QUENDRIX_NODES as actview does, and
// leaves on Enter, Escape, S or s.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int interval = std::atoi(argv[1]);
    const char* d = std::getenv("QUENDRIX_SYSTEM_DIR");
    const char* n = std::getenv("QUENDRIX_NODES");
    if (d == nullptr || n == nullptr || interval < 1) return 2;
    std::string dir = d;
    if (dir.empty() || dir.back() != '/') dir += '/';
    const int nodes = std::atoi(n);
    if (nodes < 1 || nodes > 999) return 2;
    constexpr int rows = 19, record = 64;
    static char records[999 * record];
    char out[8192];
    const std::string online = dir + "ONLINE.PRO";
    int page = 0;
    for (;;) {
        const int first = page * rows + 1;
        const int last = first + rows - 1 < nodes ? first + rows - 1 : nodes;
        const int fd = ::open(online.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd >= 0 ? ::pread(fd, records, static_cast<std::size_t>(last) * record, 0) : 0;
        if (fd >= 0) ::close(fd);
        int used = 0;
        for (int k = first; k <= last && static_cast<ssize_t>(k) * record <= got; ++k) {
            const char* r = records + static_cast<std::size_t>(k - 1) * record;
            char text[101] = "";
            if (r[0] != '\0') {
                char path[512];
                std::snprintf(path, sizeof path, "%sQUENDRIX.%d", dir.c_str(), k);
                const int f = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (f >= 0) {
                    const ssize_t t = ::read(f, text, 100);
                    text[t > 0 ? t : 0] = '\0';
                    ::close(f);
                }
            }
            used += std::snprintf(out + used, sizeof out - static_cast<std::size_t>(used),
                                  "\x1b[%d;2H\x1b[0;1;34;40m%3d\x1b[0;1;33;40m %-33.33s%-15.15s  %-21.21s",
                                  k - first + 5, k, r, r + 36, text);
        }
        if (used > 0 && ::write(1, out, static_cast<std::size_t>(used)) < 0) return 0;
        page = (page + 1) % ((nodes + rows - 1) / rows);
        timespec drawn{};
        ::clock_gettime(CLOCK_REALTIME, &drawn);
        const time_t deadline = drawn.tv_sec + interval;
        for (;;) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_sec > deadline) break;
            const long left = (deadline + 1 - now.tv_sec) * 1000 - now.tv_nsec / 1000000;
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) > 0) {
                char key = 0;
                if (::read(0, &key, 1) <= 0) return 0;
                if (key == '\r' || key == '\n' || key == 27 || key == 'S' || key == 's') return 0;
            }
        }
    }
}
