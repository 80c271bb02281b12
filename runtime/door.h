// SPDX-License-Identifier: MIT
// Door mode: the drop file, and telnet on the caller's line (door.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/settings.h"

namespace runtime {

// What a DOOR32.SYS gives the host.
struct drop_file {
    comm_type type = comm_type::local;
    int handle = -1;
    std::int16_t node_number = 1;
    // The caller's terminal shows text only (line 10, the emulation, is 0):
    // no escape sequence or other control byte may reach it.
    bool text_only = false;
};
// Reads and checks a DOOR32.SYS. For a serial or telnet line its handle must
// be an open descriptor of the right kind. On failure `error` is one line
// (without its line end) that shows nothing of the file's text raw.
bool read_drop_file(const std::string& path, drop_file& out, std::string& error);

// Telnet on the caller's line: the commands the client sends are consumed
// here and answered; what is left is the caller's data.
struct telnet_state {
    enum class mode : std::uint8_t { data, command, option, subnegotiation, subnegotiation_command };
    mode at = mode::data;
    std::uint8_t verb = 0;       // WILL, WONT, DO or DONT awaiting its option
    bool after_cr = false;       // input: a CR was delivered; a NUL or LF after it is dropped
    bool cr_sent = false;        // output: the last byte sent was a CR
    std::uint8_t ours[256] = {};    // per option: whether the door does it (off, on)
    std::uint8_t theirs[256] = {};  // per option: whether the client does it
    char reply[16] = {};            // bytes to send back as they are
    std::size_t reply_used = 0;
};
// Puts the line into its starting state; nothing is to be sent.
void telnet_start(telnet_state& t);
// One byte from the line: the data byte it gives, or -1 when it was part of
// a command. An answer to send is left in `reply`.
int telnet_input(telnet_state& t, std::uint8_t byte);
// Data for the line: IAC (FFh) doubled, a CR not followed by LF followed by
// NUL. Takes bytes from `data` as long as their form fits into `area`;
// `taken` says how many. Returns the bytes put into `area`.
std::size_t telnet_output(telnet_state& t, const char* data, std::size_t count, char* area, std::size_t room,
                          std::size_t& taken);

}  // namespace runtime
