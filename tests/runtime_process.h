// SPDX-License-Identifier: MIT
// Running the real executables in tests: a temporary system directory, a
// child process with its own environment and either pipes or a
// pseudo-terminal as its line.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace runtime_test {

using environment = std::vector<std::pair<std::string, std::string>>;

inline std::string program(const char* name) { return std::string(QUENDRIX_BIN_DIR) + "/" + name; }

// A fresh directory, removed with everything in it at the end.
struct temp_dir {
    std::string path;  // without a trailing '/'

    temp_dir() {
        char pattern[] = "/tmp/quendrix-rt-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& name) const {
        struct stat st{};
        return ::lstat(file(name).c_str(), &st) == 0;
    }
    // The names in the directory, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& e : std::filesystem::directory_iterator(path)) all.push_back(e.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }
};

// The environment of a child: ours without any QUENDRIX_ setting, then `extra`.
inline std::vector<std::string> child_environment(const environment& extra) {
    std::vector<std::string> env;
    // A variable given in `extra` replaces the one of the same name.
    auto replaced = [&](const char* e) {
        for (const auto& given : extra)
            if (std::strncmp(e, given.first.c_str(), given.first.size()) == 0 && e[given.first.size()] == '=') return true;
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QUENDRIX_", 9) != 0 && !replaced(*e)) env.emplace_back(*e);
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

[[noreturn]] inline void exec_child(const std::string& path, const std::vector<std::string>& arguments,
                                    const environment& extra, const std::string& cwd) {
    std::vector<std::string> words = arguments;
    words.insert(words.begin(), path);
    std::vector<std::string> env = child_environment(extra);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

// Starts a program in the background: standard input from /dev/null,
// standard output and error into the file `log`; with `own_group`, in a
// process group of its own.
inline pid_t start_logged(const std::string& path, const std::vector<std::string>& arguments, const std::string& log,
                          bool own_group = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (own_group) ::setpgid(0, 0);
        exec_child(path, arguments, {}, "");
    }
    return pid;
}

// A whole file's bytes (none where it does not open).
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` as the whole file, with `mode`.
inline void write_text(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    ::chmod(path.c_str(), mode);
}

// The command lines of the processes running now that contain `text`. A
// process may end between the listing and the read (ESRCH): it is no
// longer running then.
inline std::vector<std::string> command_lines_containing(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string line;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

using steady = std::chrono::steady_clock;

inline int milliseconds_since(steady::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// Waits for the child; false when it has not ended within the time given.
inline bool wait_for(pid_t pid, int& status, int timeout_ms) {
    auto start = steady::now();
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        if (milliseconds_since(start) > timeout_ms) return false;
        ::usleep(2000);
    }
}

struct run_result {
    bool ended = false;  // within the time given
    int status = 0;      // as waitpid gives it
    std::string out;
    std::string err;

    bool exited_with(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs a program with pipes as its line: `input` is written to its standard
// input, which is then closed (the end of input).
inline run_result run(const std::string& path, const std::vector<std::string>& arguments, const environment& env,
                      const std::string& input = "", int timeout_ms = 10000, const std::string& cwd = "") {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        exec_child(path, arguments, env, cwd);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
    ::close(in[1]);

    run_result result;
    auto start = steady::now();
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0 && milliseconds_since(start) < timeout_ms) {
        if (::poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int left = timeout_ms - milliseconds_since(start);
    result.ended = wait_for(pid, result.status, left > 0 ? left : 0);
    if (!result.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &result.status, 0);
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    return result;
}

inline bool same_termios(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// A program on a pseudo-terminal, as a caller's session on the console. The
// test keeps the terminal's own side open as well, so that its settings can
// be read after the program has ended.
struct pty_session {
    int master = -1;
    int terminal = -1;  // the program's side, kept open by the test
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    struct termios before {};
    std::string output;

    pty_session(const std::string& path, const std::vector<std::string>& arguments, const environment& env) {
        struct winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        if (::openpty(&master, &terminal, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
        ::tcgetattr(terminal, &before);
        pid = ::fork();
        if (pid == 0) {
            ::close(master);
            if (::login_tty(terminal) != 0) ::_exit(125);  // its controlling terminal and standard streams
            exec_child(path, arguments, env, "");
        }
    }
    ~pty_session() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        if (master >= 0) ::close(master);
        if (terminal >= 0) ::close(terminal);
    }
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    // Reads what the program sent until `text` has come or the time is up.
    bool read_until(const std::string& text, int timeout_ms = 5000) {
        auto start = steady::now();
        while (output.find(text) == std::string::npos) {
            int left = timeout_ms - milliseconds_since(start);
            if (left <= 0) return false;
            struct pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, left < 50 ? left : 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void drain() { read_until(std::string(1, '\0'), 100); }
    void send(const std::string& bytes) {
        ssize_t ignored = ::write(master, bytes.data(), bytes.size());
        (void)ignored;
    }
    struct termios now() const {
        struct termios t{};
        ::tcgetattr(terminal, &t);
        return t;
    }
    bool raw() const { return (now().c_lflag & (ICANON | ECHO)) == 0; }
    // Waits for the end, reading output meanwhile so the program never blocks.
    bool wait_end(int timeout_ms = 5000) {
        auto start = steady::now();
        while (!ended && milliseconds_since(start) < timeout_ms) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) read_until(std::string(1, '\0'), 20);
        }
        if (ended) drain();
        return ended;
    }
    // The program is still there after `ms` milliseconds.
    bool still_running_after(int ms) {
        read_until(std::string(1, '\0'), ms);
        int s = 0;
        if (::waitpid(pid, &s, WNOHANG) == pid) {
            ended = true;
            status = s;
            return false;
        }
        return true;
    }
};

// The descriptors this process has open now.
inline int open_descriptors() {
    int count = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (const struct dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
    ::closedir(d);
    return count - 1;  // the listing's own
}

// The count of drawings in a viewer's QUENDRIX_OUTPUT_STATS file; 0 while
// it has none.
inline unsigned long long drawings_in(const std::string& stats_file) {
    std::ifstream in(stats_file);
    std::string name;
    unsigned long long value = 0;
    while (in >> name >> value)
        if (name == "drawings") return value;
    return 0;
}

}  // namespace runtime_test
