// SPDX-License-Identifier: MIT
// What the door recipe's tests share: loopback ports, a caller's raw
// connection, the host's listener in a process group of its own, and a look
// at the processes a call's process started.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace door_recipe {

using runtime_test::milliseconds_since;
using runtime_test::steady;
using runtime_test::temp_dir;

inline const std::string examples = std::string(QUENDRIX_SOURCE_DIR) + "/examples";
inline const std::string host_program = std::string(QUENDRIX_BIN_DIR) + "/quendrix-host";

// A loopback port nobody listens on now.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A caller's connection without a client program, from `source` (any
// loopback address) to 127.0.0.1.
struct caller {
    int fd = -1;
    std::string seen;
    explicit caller(int port, const char* source = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~caller() {
        if (fd >= 0) ::close(fd);
    }
    caller(const caller&) = delete;
    caller& operator=(const caller&) = delete;
    // Reads until `text` came (true), or the line ended or the time is up.
    bool read_until(const std::string& text, int timeout_ms = 5000) {
        auto start = steady::now();
        while (seen.find(text) == std::string::npos && milliseconds_since(start) < timeout_ms) {
            struct pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return seen.find(text) != std::string::npos;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return seen.find(text) != std::string::npos;
    }
    // True when the host closed the line within the time.
    bool closed(int timeout_ms = 5000) {
        auto start = steady::now();
        while (milliseconds_since(start) < timeout_ms) {
            struct pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return true;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return false;
    }
    void send(const std::string& bytes) {
        ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        (void)ignored;
    }
    // Name and city, each with CR LF; true when the host gave `node`.
    bool log_on(const std::string& name, const std::string& city, int node) {
        if (!read_until("Your name: ")) return false;
        send(name + "\r\n");
        if (!read_until("Your city: ")) return false;
        send(city + "\r\n");
        return read_until("you are on node " + std::to_string(node) + ".");
    }
};

inline bool accepts(int port) {
    caller probe(port);
    return probe.fd >= 0;
}

inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;) found.push_back(child);
    return found;
}

// A program in a process group of its own, standard input /dev/null,
// standard output and error into `log`; the group is ended at the end.
struct group_process {
    pid_t pid = -1;
    std::size_t listened_before = 0;
    group_process(const std::string& path, const std::vector<std::string>& arguments, const std::string& log,
                  const runtime_test::environment& env = {}, std::size_t before = 0)
        : listened_before(before) {
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            int devnull = ::open("/dev/null", O_RDWR);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(devnull, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            runtime_test::exec_child(path, arguments, env, "");
        }
        ::setpgid(pid, pid);
    }
    ~group_process() { stop(); }
    group_process(const group_process&) = delete;
    group_process& operator=(const group_process&) = delete;
    // SIGTERM to the group, then what is left is killed.
    int stop() {
        if (pid < 0) return 0;
        ::kill(-pid, SIGTERM);
        int status = 0;
        if (!runtime_test::wait_for(pid, status, 15000)) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        for (int i = 0; i < 250 && ::kill(-pid, 0) == 0; ++i) ::usleep(20000);
        ::kill(-pid, SIGKILL);
        pid = -1;
        return status;
    }
};

inline std::string file_text(const std::string& path);
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The host's listener (quendrix-host --listen) on a loopback port, once it
// says it listens (its log may hold earlier listeners' lines).
struct front_end : group_process {
    front_end(int port, const std::vector<std::string>& arguments, const std::string& log)
        : group_process(host_program, with_listen(port, arguments), log,
                        {}, count_of(file_text(log), "listening on")) {
        const std::size_t before = listened_before;
        for (int i = 0; i < 500 && count_of(file_text(log), "listening on") <= before; ++i) ::usleep(20000);
    }
    static std::vector<std::string> with_listen(int port, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
        return arguments;
    }
};

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string record_of(const temp_dir& system, int node) {
    std::string all = system.read("ONLINE.PRO");
    std::size_t at = static_cast<std::size_t>(node - 1) * online_pro::record_size;
    return at < all.size() ? all.substr(at, online_pro::record_size) : "";
}

// Waits until `done` holds; true when it did within the time.
template <typename F>
bool eventually(F done, int timeout_ms = 5000) {
    auto start = steady::now();
    while (!done()) {
        if (milliseconds_since(start) > timeout_ms) return false;
        ::usleep(20000);
    }
    return true;
}

inline bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// A board for quendrix-host: a system directory, a work directory beside it
// (the host's node locks in nodes/, the caller log), and the options a host
// serving them is given.
struct host_board {
    temp_dir system;
    temp_dir work;
    std::string nodes = work.file("nodes");
    std::string calls = work.file("calls.log");
    std::vector<std::string> host_options(int count, const std::vector<std::string>& more = {}) const {
        std::vector<std::string> all = {"--system", system.path, "--nodes", std::to_string(count), "--bin",
                                        QUENDRIX_BIN_DIR, "--work", nodes, "--caller-log", calls};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

// The process serving node `node`'s call: its PID is in the node's lock file.
inline pid_t node_script(const std::string& work, int node) {
    std::string text = file_text(work + "/node" + std::to_string(node) + ".lock");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Why account `uid` cannot run the door host and the plug-ins where
// this build has them (a clone in /root, mode 0700, where `git clone` lands
// as root), or empty when it can: the first of them it cannot reach.
inline std::string unreachable_for(uid_t uid) {
    for (const std::string& path : {host_program, std::string(QUENDRIX_BIN_DIR) + "/actview"}) {
        pid_t child = ::fork();
        if (child == 0) {
            bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
                      ::access(path.c_str(), X_OK) == 0;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "account " + std::to_string(uid) + " cannot reach " + path +
                   " (is a directory above it closed to others, such as /root?): clone the tree where others may read it";
    }
    return "";
}

}  // namespace door_recipe
