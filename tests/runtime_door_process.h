// SPDX-License-Identifier: MIT
// Door sessions in tests: DOOR32.SYS texts, connected lines whose door end
// a child inherits, and a door child whose standard streams are watched.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/runtime_process.h"

namespace door_test {

// A DOOR32.SYS with the lines the host uses (line 10 the emulation); the
// others as a BBS host writes them.
inline std::string door32(const std::string& type, const std::string& handle, const std::string& node,
                          const std::string& line_end = "\r\n", const std::string& emulation = "1") {
    const std::string lines[] = {type, handle, "38400", "Quendrix Test BBS 1.0", "7", "Alice Smith",
                                 "alice", "100", "60", emulation, node};
    std::string text;
    for (const auto& l : lines) text += l + line_end;
    return text;
}

// A connected stream line: `door` is inherited by children, `far` (the
// caller's end) is not, so that closing it here ends the line.
struct line_pair {
    int door = -1;
    int far = -1;
    line_pair() = default;
    line_pair(const line_pair&) = delete;
    line_pair& operator=(const line_pair&) = delete;
    ~line_pair() {
        close_door();
        close_far();
    }
    void close_door() {
        if (door >= 0) ::close(door);
        door = -1;
    }
    void close_far() {
        if (far >= 0) ::close(far);
        far = -1;
    }
    std::string handle() const { return std::to_string(door); }

    void local() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        door = sv[0];
        far = sv[1];
        ::fcntl(far, F_SETFD, FD_CLOEXEC);
    }
    // Over TCP on the loopback interface, as a telnet caller comes in.
    void tcp() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("listen");
        far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (far < 0 || ::connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
        door = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (door < 0) throw std::runtime_error("accept");
    }

    void send(const std::string& bytes) const {
        ssize_t ignored = ::write(far, bytes.data(), bytes.size());
        (void)ignored;
    }
    // Reads what the door sent until `text` has come (true), the door closed
    // its end or the time is up.
    std::string received;
    bool closed_by_door = false;
    bool read_until(const std::string& text, int timeout_ms = 5000) {
        auto start = runtime_test::steady::now();
        while (text.empty() || received.find(text) == std::string::npos) {
            int left = timeout_ms - runtime_test::milliseconds_since(start);
            if (left <= 0 || closed_by_door) return false;
            struct pollfd p{far, POLLIN, 0};
            if (::poll(&p, 1, left < 50 ? left : 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(far, buffer, sizeof buffer);
            if (n <= 0) closed_by_door = true;
            else received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Everything until the door closes its end; false when it did not.
    bool read_to_end(int timeout_ms = 5000) {
        read_until("", timeout_ms);
        return closed_by_door;
    }
};

// A door program as a BBS host starts it: standard input from /dev/null,
// standard output and error watched, the line's descriptor inherited.
struct door_process {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    struct rusage usage{};  // the processor time it used, once ended
    runtime_test::steady::time_point started = runtime_test::steady::now();
    int lifetime_ms = 0;  // from start to end
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;

    door_process(const std::string& path, const std::vector<std::string>& arguments,
                 const runtime_test::environment& env) {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            runtime_test::exec_child(path, arguments, env, "");
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd = out_pipe[0];
        err_fd = err_pipe[0];
    }
    ~door_process() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        for (int fd : {out_fd, err_fd})
            if (fd >= 0) ::close(fd);
    }
    door_process(const door_process&) = delete;
    door_process& operator=(const door_process&) = delete;

    // Waits for the end, reading the standard streams meanwhile.
    bool wait_end(int timeout_ms = 5000) {
        auto start = runtime_test::steady::now();
        while (!ended && runtime_test::milliseconds_since(start) < timeout_ms) {
            ended = ::wait4(pid, &status, WNOHANG, &usage) == pid;
            if (ended) lifetime_ms = runtime_test::milliseconds_since(started);
            drain(ended ? 0 : 20);
        }
        if (ended) drain(0);
        return ended;
    }
    bool exited_with(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    int processor_ms() const {
        auto ms = [](const timeval& t) { return static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000); };
        return ms(usage.ru_utime) + ms(usage.ru_stime);
    }

  private:
    void drain(int timeout_ms) {
        struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(p, 2, timeout_ms) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n > 0) (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        }
    }
};

}  // namespace door_test
