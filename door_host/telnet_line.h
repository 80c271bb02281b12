// SPDX-License-Identifier: MIT
// Telnet on a caller's line, the one place the host speaks it (libtelnet):
// which options the host offers and takes, the answers to the client's
// requests, and the data bytes left once the commands are taken out. What
// the client tells of its terminal is kept (terminal_facts): its size
// (NAWS), its type (TERMINAL-TYPE) and the character set it agreed on
// (CHARSET); see known_terminals in telnet_line.cpp for the types that
// choose a character set or plain text.
#pragma once

#include <string>
#include <string_view>

#include "door_host/call.h"

struct telnet_t;
union telnet_event_t;

namespace door_host {

class telnet_codec {
public:
    telnet_codec();
    ~telnet_codec();
    telnet_codec(const telnet_codec&) = delete;
    telnet_codec& operator=(const telnet_codec&) = delete;

    // The host's offers at the start of a call (it echoes, and it goes
    // ahead without the go-ahead signal), appended to `wire`.
    void start(std::string& wire);
    // Bytes from the line: the caller's data bytes are appended to `data`,
    // answers for the client to `wire`.
    void receive(const char* bytes, std::size_t count, std::string& data, std::string& wire);
    // Data for the caller in its telnet form (IAC doubled), appended to `wire`.
    void send(std::string_view text, std::string& wire);
    // Whether the host echoes what the caller types (the client has not
    // asked it to stop).
    bool echoes() const { return echo_; }
    // What the client told of its terminal.
    const terminal_facts& facts() const { return facts_; }

private:
    static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
    void take_terminal_type(const char* name);
    void send_charset_request();
    void charset_subnegotiation(const char* buffer, std::size_t size);
    telnet_t* telnet_ = nullptr;
    std::string* data_ = nullptr;
    std::string* wire_ = nullptr;
    bool echo_ = true;
    terminal_facts facts_;
    bool charset_requested_ = false;  // the host's CHARSET REQUEST went out
    bool charset_agreed_ = false;     // a character set was agreed: the terminal type does not change it
};

}  // namespace door_host
