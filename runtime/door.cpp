// SPDX-License-Identifier: MIT
// Door mode: the drop file a BBS host writes when it starts a door, and the
// telnet protocol on a caller's line that is a telnet socket.
//
// The drop file is a DOOR32.SYS, eleven text lines with CR LF or LF ends:
//    1  comm type: 0 local, 1 serial, 2 telnet
//    2  comm or socket handle: the inherited descriptor of the caller's line
//    3  baud rate                  7  user's alias
//    4  BBS software and version   8  security level
//    5  user record number         9  minutes left
//    6  user's real name          10  emulation
//   11  node number
// Lines 1, 2 and 11 are used and checked strictly (surrounding blanks
// aside); the others are only required to be there and of a sane length,
// and none of their text is ever shown. Line 10 says what the caller's
// terminal shows: 0 is plain text only (ASCII); 1 (ANSI) and every other
// value, an empty line among them, mean an ANSI terminal, since hosts write
// numbers of their own there. Lines after the eleventh are ignored.
//
// Telnet: the BBS host owns the telnet session and set it up before the
// door started (as a rule: the host echoes, go-ahead suppressed both ways),
// so a door starts no negotiation of its own. Every command from the client
// is consumed, never delivered as a key, and a request is answered so that
// the session stays as the host set it: the door agrees to echo and to
// suppress go-ahead (DO ECHO, DO SGA: WILL; WILL SGA: DO) and refuses
// everything else (DO: WONT, WILL: DONT). A request for what is already in
// force, and the turning off of what is already off, are not answered, so
// two peers never answer each other's answers in a loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "runtime/posix_calls.h"
#include "runtime/door.h"
#include "runtime/settings.h"

namespace runtime {

namespace {

// ---- the drop file ---------------------------------------------------------------

constexpr int drop_file_lines = 11;
constexpr std::size_t longest_line = 255;       // far more than any host writes
constexpr off_t largest_drop_file = 64 * 1024;  // a DOOR32.SYS is a few hundred bytes

constexpr int line_comm_type = 1;
constexpr int line_handle = 2;
constexpr int line_emulation = 10;
constexpr int line_node = 11;

// One number of the file: decimal digits only, blanks and tabs around them
// allowed, at most `limit`.
bool line_number(const std::string& line, long limit, long& out) {
    std::size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) return false;
    std::size_t end = line.find_last_not_of(" \t") + 1;
    return parse_digits(line.substr(begin, end - begin), 0, limit, out);
}

std::string quoted(const std::string& line) {
    std::string text(1, '\'');
    text += shown(line.c_str());
    text += '\'';
    return text;
}

std::string on_line(int number) { return "line " + std::to_string(number) + ": "; }

// The whole file, when it is a regular file of a drop file's size.
bool read_whole(const std::string& path, std::string& text, std::string& error) {
    int fd = posix.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st{};
    bool ok = false;
    if (posix.fstat(fd, &st) != 0) {
        error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if (st.st_size > largest_drop_file) {
        error = "too large for a DOOR32.SYS (" + std::to_string(st.st_size) + " bytes)";
    } else {
        char chunk[4096];
        ok = true;
        for (;;) {
            ssize_t n = posix.read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            if (text.size() > static_cast<std::size_t>(largest_drop_file)) {
                error = "too large for a DOOR32.SYS";
                ok = false;
                break;
            }
        }
    }
    posix.close(fd);
    return ok;
}

// The caller's line: an open descriptor, a stream socket for telnet, a
// terminal or a descriptor open both ways for a serial line.
bool check_handle(comm_type type, int handle, std::string& error) {
    const std::string which = on_line(line_handle) + "handle " + std::to_string(handle);
    struct stat st{};
    int flags = posix.fcntl(handle, F_GETFL, 0);
    if (flags < 0 || posix.fstat(handle, &st) != 0) {
        error = which + " is not an open descriptor";
        return false;
    }
    if (type == comm_type::telnet) {
        int socket_type = 0;
        socklen_t size = sizeof socket_type;
        if (!S_ISSOCK(st.st_mode) ||
            ::getsockopt(handle, SOL_SOCKET, SO_TYPE, &socket_type, &size) != 0 || socket_type != SOCK_STREAM) {
            error = which + " is not a stream socket (comm type 2 is telnet)";
            return false;
        }
        return true;
    }
    if (posix.isatty(handle) != 1 && (flags & O_ACCMODE) != O_RDWR) {
        error = which + " is neither a terminal nor open for reading and writing (comm type 1 is serial)";
        return false;
    }
    return true;
}

// ---- telnet ------------------------------------------------------------------------

constexpr std::uint8_t iac = 255;
constexpr std::uint8_t dont = 254;
constexpr std::uint8_t do_ = 253;
constexpr std::uint8_t wont = 252;
constexpr std::uint8_t will = 251;
constexpr std::uint8_t sb = 250;
constexpr std::uint8_t se = 240;

constexpr std::uint8_t option_echo = 1;
constexpr std::uint8_t option_suppress_go_ahead = 3;

// The state of one option on one side.
constexpr std::uint8_t option_off = 0;
constexpr std::uint8_t option_on = 1;

// What this door does itself when asked: echo and suppress go-ahead. What
// it lets the client do: suppress go-ahead.
bool we_do(std::uint8_t option) { return option == option_echo || option == option_suppress_go_ahead; }
bool client_may(std::uint8_t option) { return option == option_suppress_go_ahead; }

void answer(telnet_state& t, std::uint8_t verb, std::uint8_t option) {
    if (t.reply_used + 3 > sizeof t.reply) return;  // the terminal sends each answer at once
    t.reply[t.reply_used++] = static_cast<char>(iac);
    t.reply[t.reply_used++] = static_cast<char>(verb);
    t.reply[t.reply_used++] = static_cast<char>(option);
}

// One side of an option, asked to turn it on or off. A side already on is
// not answered again (no loop of agreements); one turned on is agreed to when
// `allowed`, refused otherwise; one turned off is confirmed when it was on.
// `yes` and `no` are the answers for that side: will/wont for ours,
// do/dont for the client's.
void asked(telnet_state& t, std::uint8_t& side, bool on, bool allowed, std::uint8_t yes, std::uint8_t no,
           std::uint8_t option) {
    if (on) {
        if (side == option_on) return;
        if (allowed) side = option_on;
        answer(t, allowed ? yes : no, option);
    } else {
        if (side == option_on) answer(t, no, option);
        side = option_off;
    }
}

void negotiate(telnet_state& t, std::uint8_t verb, std::uint8_t option) {
    if (verb == do_ || verb == dont)
        asked(t, t.ours[option], verb == do_, we_do(option), will, wont, option);
    else if (verb == will || verb == wont)
        asked(t, t.theirs[option], verb == will, client_may(option), do_, dont, option);
}

}  // namespace

bool read_drop_file(const std::string& path, drop_file& out, std::string& error) {
    std::string text;
    if (!read_whole(path, text, error)) return false;

    std::string lines[drop_file_lines];
    int count = 0;
    std::size_t at = 0;
    while (at < text.size() && count < drop_file_lines) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > longest_line) {
            error = on_line(count + 1) + "longer than " + std::to_string(longest_line) +
                    " characters; this is no DOOR32.SYS";
            return false;
        }
        lines[count++] = line;
        at = end + 1;
    }
    if (count < drop_file_lines) {
        error = std::to_string(count) + (count == 1 ? " line" : " lines") + "; a DOOR32.SYS has " +
                std::to_string(drop_file_lines);
        return false;
    }

    long type = 0;
    if (!line_number(lines[line_comm_type - 1], 2, type)) {
        error = on_line(line_comm_type) + "comm type " + quoted(lines[line_comm_type - 1]) +
                " is not 0 (local), 1 (serial) or 2 (telnet)";
        return false;
    }
    long handle = 0;
    if (!line_number(lines[line_handle - 1], INT_MAX, handle)) {
        error = on_line(line_handle) + quoted(lines[line_handle - 1]) + " is not a comm handle (a descriptor number)";
        return false;
    }
    long node = 0;
    if (!line_number(lines[line_node - 1], max_node_number, node) || node < 1) {
        error = on_line(line_node) + quoted(lines[line_node - 1]) + " is not a node number (1 to " +
                std::to_string(max_node_number) + ")";
        return false;
    }
    out.type = static_cast<comm_type>(type);
    out.handle = static_cast<int>(handle);
    out.node_number = static_cast<std::int16_t>(node);
    long emulation = 0;
    out.text_only = line_number(lines[line_emulation - 1], LONG_MAX, emulation) && emulation == 0;
    return out.type == comm_type::local || check_handle(out.type, out.handle, error);
}

void telnet_start(telnet_state& t) { t = telnet_state{}; }

int telnet_input(telnet_state& t, std::uint8_t byte) {
    using mode = telnet_state::mode;
    switch (t.at) {
        case mode::data:
            if (byte == iac) {
                t.at = mode::command;
                return -1;
            }
            // The client ends a line with CR NUL or CR LF: one Enter.
            if (t.after_cr) {
                t.after_cr = false;
                if (byte == 0 || byte == '\n') return -1;
            }
            t.after_cr = byte == '\r';
            return byte;
        case mode::command:
            t.at = mode::data;
            if (byte == iac) {  // IAC IAC: a data byte FFh
                t.after_cr = false;
                return iac;
            }
            if (byte == will || byte == wont || byte == do_ || byte == dont) {
                t.verb = byte;
                t.at = mode::option;
            } else if (byte == sb) {
                t.at = mode::subnegotiation;
            }
            return -1;  // the other commands (NOP, GA, AYT, IP, ...) mean nothing here
        case mode::option:
            t.at = mode::data;
            negotiate(t, t.verb, byte);
            return -1;
        case mode::subnegotiation:
            if (byte == iac) t.at = mode::subnegotiation_command;
            return -1;
        case mode::subnegotiation_command:
            if (byte == se) {
                t.at = mode::data;
            } else if (byte == iac) {
                t.at = mode::subnegotiation;  // an FFh inside the subnegotiation
            } else {
                // A command where IAC SE belonged: the subnegotiation was cut
                // short; the command counts as it stands.
                t.at = mode::command;
                return telnet_input(t, byte);
            }
            return -1;
    }
    return -1;
}

std::size_t telnet_output(telnet_state& t, const char* data, std::size_t count, char* area, std::size_t room,
                          std::size_t& taken) {
    std::size_t used = 0;
    taken = 0;
    while (taken < count) {
        auto c = static_cast<std::uint8_t>(data[taken]);
        const bool nul_first = t.cr_sent && c != '\n';
        const std::size_t need = 1 + (nul_first ? 1 : 0) + (c == iac ? 1 : 0);
        if (used + need > room) break;
        if (nul_first) area[used++] = '\0';
        area[used++] = static_cast<char>(c);
        if (c == iac) area[used++] = static_cast<char>(iac);
        t.cr_sent = c == '\r';
        ++taken;
    }
    return used;
}

}  // namespace runtime
