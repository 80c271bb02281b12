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

// As an account's login shell (the callers' account: su, a console, sshd)
// the host is started as "-quendrix-host", or with "-c COMMAND" when sshd
// runs the forced command. Whoever starts it so may be anyone who knows
// the account's password, so nothing of theirs is taken: the command must
// start quendrix-host and its words are not used, the options come from the
// system's own configuration file only (root's, writable by nobody else),
// and of the environment only the terminal's and sshd's facts are kept.
constexpr char system_config[] = QUENDRIX_HOST_CONFIG;

bool started_as_login_shell(int argc, char** argv) {
    return (argv[0] != nullptr && argv[0][0] == '-') || (argc == 3 && std::string(argv[1]) == "-c");
}

// Empty when the command (or its absence) is one the login shell runs.
bool command_starts_the_host(int argc, char** argv) {
    if (argc != 3) return argc == 1;
    std::string first = argv[2];
    const std::size_t start = first.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    first = first.substr(start, first.find_first_of(" \t", start) - start);
    const std::string name = "quendrix-host";
    return first == name || (first.size() > name.size() && first.compare(first.size() - name.size() - 1, name.size() + 1,
                                                                         "/" + name) == 0);
}

bool system_config_is_roots(std::string& why) {
    struct stat st{};
    if (::lstat(system_config, &st) != 0) return why = std::string(system_config) + " is missing", false;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return why = std::string(system_config) + " must be a file of root's that nobody else can write", false;
    return true;
}

void keep_only_the_terminals_environment() {
    static const char* const kept[] = {"TERM", "LANG", "LC_ALL", "LC_CTYPE", "SSH_CONNECTION"};
    std::vector<std::pair<std::string, std::string>> values;
    for (const char* name : kept)
        if (const char* value = std::getenv(name)) values.emplace_back(name, value);
    ::clearenv();
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (started_as_login_shell(argc, argv)) {
        std::string why;
        if (!command_starts_the_host(argc, argv)) {
            say_to_line("This account runs only the board.\r\n");
            return 2;
        }
        if (!system_config_is_roots(why)) {
            door_host::sysop_report().say("as a login shell: " + why);
            say_to_line("Sorry, this board cannot take calls just now: please try again later.\r\n");
            return 2;
        }
        keep_only_the_terminals_environment();
        arguments = {"--config", system_config};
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
