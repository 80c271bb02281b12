// SPDX-License-Identifier: MIT
#include "door_host/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "door_host/call.h"
#include "door_host/node_files.h"
#include "door_host/signals.h"

namespace door_host {

namespace {

// Accepts telnet calls on one listening socket and forks a child for each, so that a call runs
// apart from the loop that accepts. The order of the start matters: the port is bound and the log
// directories are made while the process may still be root, then the account is taken, the logs
// are checked as that account, and the signals are hooked up before the loop begins. The set of
// child pids belongs to the parent: reap takes out those that have ended, and stop_all empties it
// at the end. Between calls the loop also clears what killed sessions left behind.
constexpr auto stop_wait = std::chrono::seconds(10);

// The last colon divides host from port, so "[::1]:2323" gives "::1" and 2323, and ":2323" gives
// an empty host. On false, host is untouched but port may already have been written.
bool split_address(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string digits = text.substr(colon + 1);
    // Five digits at most keep atoi within an int, and signs or blanks are refused; "70000" passes
    // here and fails the range check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::atoi(digits.c_str());
    if (port <= 0 || port >= 65536) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return true;
}

// Returns a listening descriptor that the caller owns, or -1 with the reason in error. A colon in
// the host selects IPv6. Only numeric addresses work, as inet_pton looks up no names.
int open_listener(const std::string& host, int port, std::string& error) {
    const bool six = host.find(':') != std::string::npos;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (six) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return error = "no address " + host, -1;
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        // No host means every IPv4 interface of the machine.
        if (host.empty()) a->sin_addr.s_addr = htonl(INADDR_ANY);
        else if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return error = "no address " + host, -1;
        size = sizeof *a;
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR has to be set before bind; it lets a restarted listener have its port while old
    // connections are still in TIME_WAIT. The chain stops at the first failure, so errno below
    // belongs to the call that failed.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// An IPv6 address gets no brackets, so the port is whatever follows the last colon.
std::string address_text(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "-";
    int port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    } else {
        return "-";
    }
    return std::string(text) + ":" + std::to_string(port);
}

namespace {

// Collects every child that has ended without waiting for the others. It loops because several may
// have ended since the last look; 0 means the rest still run, and a negative result that none are
// left.
void reap(std::set<pid_t>& children) {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        children.erase(pid);
    }
}

// Asks first, then forces: SIGTERM to all, a look every 50 ms until stop_wait is over, then
// SIGKILL for those still there. A pid stays in the set until it has been waited for, so its
// number cannot have passed to another process when it is signalled.
void stop_all(std::set<pid_t>& children) {
    for (pid_t pid : children) ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + stop_wait;
    while (!children.empty() && std::chrono::steady_clock::now() < until) {
        reap(children);
        ::usleep(50000);
    }
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    while (!children.empty()) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) break;
        children.erase(pid);
    }
}

// The directories of the logs, made before the account is taken: as root
// for --user, a directory made here is given to the account.
void make_log_directories(const host_options& o, uid_t uid, gid_t gid) {
    for (const std::string* path : {&o.caller_log, &o.door_log, &o.run_log}) {
        if (path->empty() || *path == "/dev/null") continue;
        std::string dir = path->substr(0, path->rfind('/'));
        if (dir.empty()) continue;
        std::size_t at = 1;
        // Makes each leading part in turn: "/var/log/board" gives "/var", "/var/log", then the
        // whole path once find returns npos.
        while (at != std::string::npos) {
            at = dir.find('/', at + 1);
            const std::string part = dir.substr(0, at);
            // Only a directory made by this very call changes owner; one that was there already
            // fails with EEXIST and stays as it is.
            if (::mkdir(part.c_str(), 0750) == 0) {
                if (::lchown(part.c_str(), uid, gid) != 0) {
                }
            }
        }
    }
}

}  // namespace

bool drop_privileges(const std::string& account, std::string& error) {
    struct passwd* pw = ::getpwnam(account.c_str());
    if (pw == nullptr) return error = "there is no account " + account + " (--user)", false;
    // Without root there is nothing to drop, so this passes only when the process already runs as
    // the wanted account.
    if (::geteuid() != 0) {
        if (::geteuid() != pw->pw_uid) return error = "--user " + account + " needs the host to start as root", false;
        return true;
    }
    // The user id goes last, because setting groups needs root. Called as root, setuid changes the
    // real, effective and saved ids together, so there is no way back.
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
        return error = "could not drop root: " + std::string(std::strerror(errno)), false;
    // Catches an account whose own uid is 0: the calls above succeed for it, yet the process is
    // still root.
    if (::getuid() == 0 || ::geteuid() == 0) return error = "could not drop root", false;
    ::setenv("HOME", pw->pw_dir, 1);
    ::setenv("USER", pw->pw_name, 1);
    ::setenv("LOGNAME", pw->pw_name, 1);
    return true;
}

int run_listener(const host_options& options, const sysop_report& report) {
    std::string host, error;
    int port = 0;
    if (!split_address(options.listen, host, port)) {
        report.say("no port in " + options.listen + " (ADDRESS:PORT)");
        return 2;
    }
    // Bound before root is dropped, so a port below 1024 works together with --user.
    const int listener = open_listener(host, port, error);
    if (listener < 0) {
        report.say(error);
        return 2;
    }
    if (!options.user.empty()) {
        // An unknown account is passed over here; drop_privileges reports it just below.
        if (struct passwd* pw = ::getpwnam(options.user.c_str()); pw != nullptr && ::geteuid() == 0)
            make_log_directories(options, pw->pw_uid, pw->pw_gid);
        if (!drop_privileges(options.user, error)) {
            report.say(error);
            return 2;
        }
    } else if (::geteuid() == 0) {
        report.say("running as root: every call and door would too; give --user ACCOUNT");
    }
    // The logs' directories are there (made now when missing) before the
    // listener says it listens.
    try {
        make_log_usable(options.caller_log, "caller log", runtime::posix);
        make_log_usable(options.door_log, "door log", runtime::posix);
        make_log_usable(options.run_log, "run log", runtime::posix);
    } catch (const host_unusable& e) {
        report.say(e.what);
        return 2;
    }
    wake_signals wake;
    if (!wake.install()) {
        report.say(std::string("cannot make the signal pipe: ") + std::strerror(errno));
        return 2;
    }
    report.say("listening on " + host + ":" + std::to_string(port) + ", at most " + std::to_string(options.max_callers) +
               " callers, " + std::to_string(options.per_address) + " from one address");
    std::set<pid_t> children;
    // A call's process killed (as the OOM killer does) leaves its caller on
    // the board: the listener clears such records as soon as nothing of the
    // session holds the node, at a child's end and every few seconds.
    const node_files files(options, runtime::posix);
    // Without a work directory there can be no node lock files, so there is nothing to look
    // through.
    auto clear_ghosts = [&] {
        struct stat st{};
        if (::stat(options.work.c_str(), &st) == 0) log_ghosts(options, files, report, runtime::posix);
    };
    clear_ghosts();
    auto last_clear = std::chrono::steady_clock::now();
    while (wake.ending() == 0) {
        const std::size_t before = children.size();
        reap(children);
        // reap only ever removes pids, so a changed count means that a child ended. Otherwise a
        // pass is due once two seconds have gone by, and the poll timeout of 500 ms brings the
        // loop here often enough to notice.
        if (children.size() != before || std::chrono::steady_clock::now() - last_clear > std::chrono::seconds(2)) {
            clear_ghosts();
            last_clear = std::chrono::steady_clock::now();
        }
        struct pollfd waits[2] = {{listener, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        // A timeout and an interrupted poll both go back to the top, where the ending signal and
        // ended children are looked at.
        if (::poll(waits, 2, 500) <= 0) continue;
        if (waits[1].revents != 0) wake.drain();
        // Once an ending signal is in, a connection that is already waiting is not accepted any
        // more.
        if (waits[0].revents == 0 || wake.ending() != 0) continue;
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int connection = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (connection < 0) continue;
        const pid_t pid = ::fork();
        // The child leaves through _exit, so the exit handlers and stdio buffers copied from the
        // parent are not run or flushed a second time.
        if (pid == 0) {
            ::close(listener);
            caller_line line;
            line.fd = connection;
            line.kind = caller_kind::telnet;
            line.address = address_text(peer);
            const int status = serve_call(options, line, runtime::posix);
            ::close(connection);
            ::_exit(status);
        }
        // When fork fails, the close below is the last one on the connection and hangs up on the
        // caller; otherwise the child's copy keeps it open.
        if (pid < 0) report.say(std::string("cannot serve a call: ") + std::strerror(errno));
        else children.insert(pid);
        ::close(connection);
    }
    ::close(listener);
    // The listening socket is closed first, so nobody is left queueing while the sessions wind
    // down.
    stop_all(children);
    return 0;
}

}  // namespace door_host
