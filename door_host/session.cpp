// SPDX-License-Identifier: MIT
// One caller's call (call.h): admission, the checks, the prompts, a node,
// the menu and its doors, and the clearing at the end, whatever ended it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "door_host/admission.h"
#include "door_host/call.h"
#include "door_host/caller_log.h"
#include "door_host/line.h"
#include "door_host/node_files.h"
#include "door_host/report.h"
#include "door_host/signals.h"
#include "sysfiles/system_files.h"

extern char** environ;

namespace door_host {

const char* kind_name(caller_kind kind) {
    switch (kind) {
    case caller_kind::ssh: return "ssh";
    case caller_kind::web: return "web";
    case caller_kind::telnet: break;
    }
    return "telnet";
}

namespace {

using namespace std::chrono_literals;
namespace record = sysfiles::online_pro;

constexpr char sorry[] = "Sorry, this board cannot take calls just now: please try again later.\n";
constexpr char board_full[] = "\nThe board is full: please call again later.\n";
constexpr char too_slow[] = "\nNo answer in time: goodbye.\n";
constexpr char idle_farewell[] = "\nIdle too long: goodbye.\n";
// How long the rest of a line (CR LF) may lag behind a menu choice.
constexpr auto line_end_grace = 150ms;
constexpr auto door_stop_wait = 2s;
// The board's screen.
constexpr int board_columns = 80;
constexpr int board_rows = 25;

// TCP keepalive on the caller's socket, and a matching limit for data the
// caller never acknowledges: a line that vanishes without a FIN or a reset
// is noticed within idle + interval * count seconds, by the doors as well
// (they share the socket).
void set_keepalive(int fd, const host_options& o, const sysop_report& report) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int type = 0;
    socklen_t type_size = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6) ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM)
        return;
    const int on = 1;
    const int user_timeout = (o.keepalive_idle + o.keepalive_interval * o.keepalive_count) * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.keepalive_idle, sizeof o.keepalive_idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.keepalive_interval, sizeof o.keepalive_interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.keepalive_count, sizeof o.keepalive_count) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0)
        report.say(std::string("cannot set keepalive on the caller's socket: ") + std::strerror(errno));
}

// The caller's IP: the address without its port.
std::string ip_of(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

// Standard error is the caller's line (the same socket or terminal).
bool stderr_is_line(int fd) {
    struct stat err{}, line{};
    if (::fstat(STDERR_FILENO, &err) != 0 || ::fstat(fd, &line) != 0) return false;
    if (err.st_dev == line.st_dev && err.st_ino == line.st_ino) return true;
    return S_ISCHR(err.st_mode) && S_ISCHR(line.st_mode) && err.st_rdev == line.st_rdev;
}

}  // namespace

void log_ghosts(const host_options& options, const node_files& files, const sysop_report& report,
                const runtime::posix_calls& calls) {
    for (const call_record& call : files.clear_ghosts()) {
        report.say("node " + std::to_string(call.node) + ": cleared the call of a killed session (" + call.name + ")");
        std::string error;
        if (!options.caller_log.empty() && !append_caller_log(options.caller_log, call, error, calls)) report.say(error);
    }
}

namespace {

class call_session {
public:
    call_session(const host_options& options, const caller_line& line, const runtime::posix_calls& calls,
                 const sysop_report& report, const wake_signals& wake)
        : options_(options), line_(line), calls_(calls), report_(report), wake_(wake),
          io_(line.fd, line.kind, wake, calls), files_(options, calls) {
        call_.started = std::time(nullptr);
        call_.peer = line.address.empty() ? "-" : line.address;
        call_.via = kind_name(line.kind);
    }

    void run() {
        if (line_.kind == caller_kind::telnet) set_keepalive(line_.fd, options_, report_);
        try {
            // Nodes past CONFIG.PRO's count are invisible to every tool that
            // reads the count from there: such a setup is refused.
            if (options_.configured_nodes > 0 && options_.serve_last > options_.configured_nodes)
                throw host_unusable{"node " + std::to_string(options_.serve_last) + " is past the node count " +
                                    std::to_string(options_.configured_nodes) + " that CONFIG.PRO gives: serve nodes 1 to " +
                                    std::to_string(options_.configured_nodes) +
                                    ", or write the count into CONFIG.PRO (quendrix-init --force)"};
            files_.check_system();
            files_.check_work_directory();
            // Under inetd and sshd no listener sees a session killed: each
            // call clears what such sessions left before it counts.
            log_ghosts(options_, files_, report_, calls_);
            if (!admitted()) return;
            files_.check_rest();
            session();
        } catch (const host_unusable& e) {
            report_.say(e.what);
            call_.end = "host-unusable";
            try {
                io_.send(std::string("\n") + sorry);
            } catch (const call_ends&) {
            }
        } catch (const call_ends& e) {
            call_.end = e.why;
        }
        finish();
    }

private:
    // The caps: a caller beyond them is told in one line, and the call is
    // logged.
    bool admitted() {
        std::string error;
        const admission_answer answer =
            admit(options_.work, ip_of(call_.peer), options_.max_callers, options_.per_address, slot_, error, calls_);
        if (answer == admission_answer::unusable) throw host_unusable{error};
        if (answer == admission_answer::admitted) return true;
        const bool full = answer == admission_answer::full;
        report_.say("refused a call from " + ip_of(call_.peer) + ": " +
                    (full ? std::to_string(options_.max_callers) + " callers on line"
                          : std::to_string(options_.per_address) + " calls from that address"));
        call_.end = full ? "refused:full" : "refused:per-address";
        try {
            io_.send(board_full);
        } catch (const call_ends&) {
        }
        finish();
        return false;
    }

    void session() {
        io_.start();
        io_.send("\nWelcome to the Quendrix host.\n\n");
        const auto deadline = steady::now() + std::chrono::seconds(options_.login_seconds);
        std::string name;
        for (int i = 0; i < 3 && name.empty(); ++i)
            name = io_.read_line("Your name: ", record::name_field - 1, deadline, true, 0s, "login-timeout", too_slow);
        if (name.empty()) {
            io_.send("No name: goodbye.\n");
            call_.end = "no-name";
            return;
        }
        call_.name = name;
        // The city shares the name's deadline: the two prompts have the
        // login time in all.
        call_.city = io_.read_line("Your city: ", record::city_field - 1, deadline, true, 0s, "login-timeout", too_slow);
        if (!files_.take_node()) {
            io_.send("Every node is busy: please call again later.\n");
            call_.end = "busy";
            return;
        }
        files_.write_record(call_.name, call_.city);
        files_.note_call({::getpid(), call_.started, call_.via, call_.peer, call_.name, call_.city});
        files_.remove_activity();  // what a killed session may have left
        // The door's handle: a descriptor of its own on the line.
        handle_ = ::dup(line_.fd);
        if (handle_ < 0) throw host_unusable{std::string("cannot give the doors the line: ") + std::strerror(errno)};
        const terminal_facts terminal = caller_terminal();
        files_.write_drop_file(call_.name, line_.kind == caller_kind::telnet ? 2 : 1, handle_, terminal.text_only);
        auto shown = [&](const std::string& text) { return terminal.charset == "cp437" ? text : cp437_as_utf8(text); };
        io_.send("\nHello " + shown(call_.name) + " from " + (call_.city.empty() ? "nowhere" : shown(call_.city)) +
                 ": you are on node " + std::to_string(files_.node()) + ".\n");
        // The board is 80 by 25: a smaller screen loses its bottom rows or
        // right columns, and the caller is told so once, here. A text-only
        // terminal gets lines, which lose nothing.
        if (!terminal.text_only && terminal.columns > 0 && terminal.rows > 0 &&
            (terminal.columns < board_columns || terminal.rows < board_rows))
            io_.send("Your screen has " + std::to_string(terminal.columns) + " columns and " +
                     std::to_string(terminal.rows) + " rows; the board needs " + std::to_string(board_columns) +
                     " by " + std::to_string(board_rows) + ", so what lies beyond your screen will not show.\n");
        menu();
    }

    void menu() {
        const auto idle = std::chrono::seconds(options_.menu_idle_seconds);
        for (;;) {
            io_.send("\n[1] Who is online   [2] News   [3] Chat   [G] Goodbye\nYour choice: ");
            const std::uint8_t b = io_.byte(steady::now() + idle, "idle", idle_farewell);
            if (b == '\r' || b == '\n' || b == 0) continue;
            const char choice = menu_choice(b);
            // A line-mode client sends the rest of the line after the key.
            io_.discard_typed_ahead(line_end_grace);
            if (b >= 32 && b < 127 && io_.echoes()) io_.send(std::string(1, choice));
            io_.send("\n");
            if (choice == '1') {
                run_door("actview", {"2"});
            } else if (choice == '2') {
                run_door("actrun", {"Reading The News", "5", "NEWS"});
            } else if (choice == '3') {
                run_door("actset", {"Chatting"});
                io_.read_line("The sysop is not here. Press Enter. ", 0, steady::now(), false, idle, "idle", idle_farewell);
            } else if (choice == 'G') {
                io_.send("Goodbye.\n");
                call_.end = "goodbye";
                return;
            }
        }
    }

    std::vector<std::string> door_environment() const {
        std::vector<std::string> env;
        const char* ours[] = {"QUENDRIX_SYSTEM_DIR=", "QUENDRIX_NODES=", "QUENDRIX_DROPFILE=", "QUENDRIX_NODE=",
                              "QUENDRIX_LOG=", "QUENDRIX_CHARSET="};
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            bool replaced = false;
            for (const char* prefix : ours) replaced = replaced || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
            if (!replaced) env.emplace_back(*e);
        }
        env.push_back("QUENDRIX_SYSTEM_DIR=" + options_.system + "/");
        env.push_back("QUENDRIX_NODES=" + std::to_string(options_.nodes));
        env.push_back("QUENDRIX_DROPFILE=" + files_.drop_file_path());  // its line 11 gives the node
        if (!options_.run_log.empty()) env.push_back("QUENDRIX_LOG=" + options_.run_log);
        env.push_back("QUENDRIX_CHARSET=" + caller_terminal().charset);
        return env;
    }

    // What the caller's terminal is, as far as the host knows it: a telnet
    // client's from the negotiation, an ssh caller's size from the terminal
    // sshd made, a browser's as its bridge gives it (80 by 25 when it says
    // nothing). The character set is UTF-8 for ssh and browser callers,
    // whatever their LANG says, and for telnet callers unless the client
    // asked for code page 437 or named a terminal that wants it.
    terminal_facts caller_terminal() const {
        terminal_facts t = line_.kind == caller_kind::telnet ? io_.telnet().facts() : line_.terminal;
        if (line_.kind == caller_kind::ssh) {
            struct winsize size{};
            if (::ioctl(line_.fd, TIOCGWINSZ, &size) == 0) {
                t.columns = size.ws_col;
                t.rows = size.ws_row;
            }
        } else if (line_.kind == caller_kind::web && (t.columns == 0 || t.rows == 0)) {
            t.columns = board_columns;
            t.rows = board_rows;
        }
        if (line_.kind != caller_kind::telnet || t.charset.empty()) t.charset = "utf8";
        return t;
    }

    // A door on the line; the session waits for it. The door holds the
    // node's lock and the call's slot too: the node stays taken and the call
    // counted for as long as anything of the session runs.
    void run_door(const char* program, const std::vector<std::string>& arguments) {
        // What the caller typed before the door starts is not the door's.
        io_.discard_typed_ahead(0ms);
        const std::string path = options_.bin + "/" + program;
        std::vector<std::string> words = {path};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = door_environment();
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int log = calls_.open(options_.door_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
        const int inherited[] = {handle_, files_.lock_fd(), slot_.fd()};
        const pid_t pid = ::fork();
        if (pid == 0) {
            wake_signals::defaults_for_child();
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(log >= 0 ? log : devnull, STDERR_FILENO);
            for (int fd : inherited)
                if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
            ::execve(path.c_str(), argv.data(), envp.data());
            const std::string why = "quendrix-host: cannot start " + path + ": " + std::strerror(errno) + "\n";
            ssize_t ignored = ::write(STDERR_FILENO, why.data(), why.size());
            (void)ignored;
            ::_exit(127);
        }
        if (log >= 0) calls_.close(log);
        if (pid < 0) {
            report_.say(std::string("cannot start a door: ") + std::strerror(errno));
            return;
        }
        door_ = pid;
        wait_for_door();
    }

    // Waits for the door; an ending signal ends the call (and the door, in
    // finish()).
    void wait_for_door() {
        while (door_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(door_, &status, WNOHANG);
            if (done == door_ || (done < 0 && errno == ECHILD)) {
                door_ = -1;
                return;
            }
            if (int number = wake_.ending()) {
                const char* name = sigabbrev_np(number);
                throw call_ends{std::string("signal:SIG") + (name != nullptr ? name : "?")};
            }
            struct pollfd wait{wake_.fd(), POLLIN, 0};
            if (::poll(&wait, 1, 1000) > 0) wake_.drain();
        }
    }

    void stop_door() {
        if (door_ <= 0) return;
        ::kill(door_, SIGTERM);
        const auto until = steady::now() + door_stop_wait;
        int status = 0;
        while (::waitpid(door_, &status, WNOHANG) == 0) {
            if (steady::now() >= until) {
                ::kill(door_, SIGKILL);
                ::waitpid(door_, &status, 0);
                break;
            }
            ::usleep(20000);
        }
        door_ = -1;
    }

    // The end of every call: nothing may cut the clearing short.
    void finish() {
        wake_.ignore_ending();
        stop_door();
        call_.node = files_.node();
        try {
            files_.leave_node();
        } catch (const host_unusable& e) {
            report_.say("node " + std::to_string(call_.node) + ": cannot clear the node: " + e.what);
        }
        if (handle_ >= 0) ::close(handle_);
        handle_ = -1;
        slot_.release();
        call_.ended = std::time(nullptr);
        std::string error;
        if (!options_.caller_log.empty() && !append_caller_log(options_.caller_log, call_, error, calls_))
            report_.say(error);
        io_.finish();
    }

    const host_options& options_;
    const caller_line& line_;
    const runtime::posix_calls& calls_;
    const sysop_report& report_;
    const wake_signals& wake_;
    caller_io io_;
    node_files files_;
    caller_slot slot_;
    call_record call_;
    int handle_ = -1;
    pid_t door_ = -1;
};

}  // namespace

int serve_call(const host_options& options, const caller_line& line, const runtime::posix_calls& calls) {
    wake_signals wake;
    wake.renew();
    // Under inetd standard error is the caller's line too: nothing of the
    // host's own may reach the caller that way (syslog has it instead).
    const bool quiet = stderr_is_line(line.fd);
    if (quiet) {
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) {
            ::dup2(devnull, STDERR_FILENO);
            ::close(devnull);
        }
    }
    const sysop_report report(quiet);
    call_session session(options, line, calls, report, wake);
    session.run();
    return 0;
}

}  // namespace door_host
