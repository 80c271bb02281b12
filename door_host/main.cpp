// SPDX-License-Identifier: MIT
// quendrix-host: how it knows its work. --listen makes it a listener;
// otherwise a TCP socket on standard input is one telnet call (inetd,
// systemd Accept=yes) and a terminal one caller's terminal (sshd's
// ForceCommand, or an account's login shell); anything else is refused with
// one line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "door_host/call.h"
#include "door_host/listener.h"
#include "door_host/web_host.h"
#include "door_host/options.h"
#include "door_host/report.h"

namespace {

constexpr char sorry_line[] = "\r\nSorry, this board cannot take calls just now: please try again later.\r\n";
constexpr char needs_terminal[] = "This board needs a terminal: call with ssh -t.\r\n";

bool tcp_socket(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int type = 0;
    socklen_t type_size = sizeof type;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
           (address.ss_family == AF_INET || address.ss_family == AF_INET6) &&
           ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 && type == SOCK_STREAM;
}

std::string peer_of(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "-";
    return door_host::address_text(peer);
}

// sshd's SSH_CONNECTION: "CLIENT-IP CLIENT-PORT SERVER-IP SERVER-PORT".
std::string ssh_peer() {
    const char* connection = std::getenv("SSH_CONNECTION");
    if (connection == nullptr) return "-";
    std::string all = connection;
    const std::size_t first = all.find(' ');
    if (first == std::string::npos) return "-";
    const std::size_t second = all.find(' ', first + 1);
    const std::string ip = all.substr(0, first), port = all.substr(first + 1, second - first - 1);
    if (ip.empty() || ip.size() > 45 || ip.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return "-";
    return ip + ":" + port;
}

void say_to_line(const char* text) {
    ssize_t ignored = ::write(STDOUT_FILENO, text, std::char_traits<char>::length(text));
    (void)ignored;
}

}  // namespace

// As an account's login shell the host is started with "-c COMMAND" when
// sshd runs the forced command (or anything a caller asks for). Only a
// command that starts quendrix-host itself is taken, its words as the
// options (no shell, no quoting); anything else is refused.
bool login_shell_command(int argc, char** argv, std::vector<std::string>& arguments) {
    if (argc != 3 || std::string(argv[1]) != "-c") return true;
    std::vector<std::string> words;
    std::string word;
    for (const char* c = argv[2]; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty()) words.push_back(word);
    const std::string name = "quendrix-host";
    if (words.empty() || words[0].size() < name.size() ||
        words[0].compare(words[0].size() - name.size(), name.size(), name) != 0)
        return false;
    arguments.assign(words.begin() + 1, words.end());
    return true;
}

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!login_shell_command(argc, argv, arguments)) {
        say_to_line("This account runs only the board.\r\n");
        return 2;
    }
    // Under inetd standard error is the caller's socket: a cause goes to
    // syslog only.
    struct stat in{}, err{};
    const bool quiet = ::fstat(STDIN_FILENO, &in) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                       in.st_dev == err.st_dev && in.st_ino == err.st_ino && S_ISSOCK(in.st_mode);
    const door_host::sysop_report report(quiet);
    door_host::host_options options;
    std::string error;
    switch (door_host::parse_options(arguments, options, error)) {
    case door_host::parse_result::help:
        std::fputs(door_host::usage_text, stdout);
        return 0;
    case door_host::parse_result::version:
        std::printf("quendrix-host (Quendrix) %s\n", QUENDRIX_VERSION);
        return 0;
    case door_host::parse_result::failed:
        // A setting the host cannot work with: the cause for the sysop, one
        // polite line for a caller on the line.
        report.say(error);
        if (options.listen.empty() && S_ISSOCK(in.st_mode)) say_to_line(sorry_line);
        return 2;
    case door_host::parse_result::run:
        break;
    }
    if (options.print_node_count) {
        std::printf("%d\n", options.nodes);
        return 0;
    }
    if (!options.websocket.empty()) return door_host::run_web_line(options, report);
    if (!options.listen.empty()) return door_host::run_listener(options, report);

    door_host::caller_line line;
    line.fd = STDIN_FILENO;
    if (tcp_socket(STDIN_FILENO)) {
        line.kind = door_host::caller_kind::telnet;
        line.address = peer_of(STDIN_FILENO);
    } else if (::isatty(STDIN_FILENO) == 1) {
        line.kind = door_host::caller_kind::ssh;
        line.address = ssh_peer();
    } else {
        if (std::getenv("SSH_CONNECTION") != nullptr) {
            say_to_line(needs_terminal);
            report.say("refused an ssh call without a terminal (ssh -T)");
        } else {
            report.say("standard input is neither a TCP socket nor a terminal: give --listen ADDRESS:PORT, or "
                       "start it from inetd, systemd (Accept=yes) or sshd");
        }
        return 2;
    }
    return door_host::serve_call(options, line);
}
