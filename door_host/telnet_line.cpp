// SPDX-License-Identifier: MIT
#include "door_host/telnet_line.h"

#include <libtelnet.h>

#include <algorithm>
#include <string_view>

namespace door_host {

namespace {

// CHARSET (RFC 2066): libtelnet has no name for it.
constexpr unsigned char telopt_charset = 42;
constexpr char charset_request = 1;
constexpr char charset_accepted = 2;
constexpr char charset_rejected = 3;

// What the host does (us) and lets the client do (him); every other option
// is refused, each request answered once so that nothing loops. The client
// may tell its terminal's type and size, and either side may ask for a
// character set.
const telnet_telopt_t options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {telopt_charset, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// Terminal types (TERMINAL-TYPE answers, in any case) that say what the
// caller's terminal wants: BBS terminals that draw code page 437, and
// line-mode clients and dumb terminals that show plain text only. Every
// other type (xterm, vt100, ...) gets UTF-8 and ANSI. A character set the
// client agreed on through CHARSET counts before its type.
struct known_terminal {
    const char* type;
    const char* charset;  // a QUENDRIX_CHARSET value, or "" for the default
    bool text_only;
};
constexpr known_terminal known_terminals[] = {
    {"SYNCTERM", "cp437", false}, {"ANSI-BBS", "cp437", false}, {"PCANSI", "cp437", false},
    {"ANSI", "cp437", false},     {"DUMB", "", true},           {"TINTIN++", "", true},
    {"MUDLET", "", true},         {"MUSHCLIENT", "", true},
};

// The longest terminal type kept; RFC 1091 allows 40 characters.
constexpr std::size_t longest_type = 40;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// A character set's name as CHARSET gives it, as a QUENDRIX_CHARSET value;
// empty when the doors cannot send in it.
std::string charset_value(std::string_view name) {
    for (const char* utf8 : {"UTF-8", "UTF8"})
        if (same_name(name, utf8)) return "utf8";
    for (const char* cp437 : {"CP437", "IBM437", "IBM-437", "CP-437", "437"})
        if (same_name(name, cp437)) return "cp437";
    return "";
}

}  // namespace

telnet_codec::telnet_codec() : telnet_(telnet_init(options, &telnet_codec::on_event, 0, this)) {}

telnet_codec::~telnet_codec() {
    if (telnet_ != nullptr) telnet_free(telnet_);
}

void telnet_codec::on_event(telnet_t*, telnet_event_t* event, void* self_pointer) {
    auto* self = static_cast<telnet_codec*>(self_pointer);
    switch (event->type) {
    case TELNET_EV_DATA:
        if (self->data_ != nullptr) self->data_->append(event->data.buffer, event->data.size);
        break;
    case TELNET_EV_SEND:
        if (self->wire_ != nullptr) self->wire_->append(event->data.buffer, event->data.size);
        break;
    case TELNET_EV_DO:
        if (event->neg.telopt == TELNET_TELOPT_ECHO) self->echo_ = true;
        if (event->neg.telopt == telopt_charset) self->send_charset_request();
        break;
    case TELNET_EV_WILL:
        if (event->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(self->telnet_);
        if (event->neg.telopt == telopt_charset) self->send_charset_request();
        break;
    case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_IS && event->ttype.name != nullptr)
            self->take_terminal_type(event->ttype.name);
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (event->sub.telopt == TELNET_TELOPT_NAWS && event->sub.size == 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(event->sub.buffer);
            self->facts_.columns = b[0] * 256 + b[1];
            self->facts_.rows = b[2] * 256 + b[3];
        } else if (event->sub.telopt == telopt_charset) {
            self->charset_subnegotiation(event->sub.buffer, event->sub.size);
        }
        break;
    case TELNET_EV_DONT:
        if (event->neg.telopt == TELNET_TELOPT_ECHO) self->echo_ = false;
        break;
    default:
        break;
    }
}

void telnet_codec::start(std::string& wire) {
    wire_ = &wire;
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
    telnet_negotiate(telnet_, TELNET_DO, telopt_charset);
    wire_ = nullptr;
}

// The first type the client names counts (a client may go on naming
// others when asked again; it is not asked). Only printable ASCII of it is
// kept, and at most longest_type characters.
void telnet_codec::take_terminal_type(const char* name) {
    if (!facts_.terminal_type.empty()) return;
    for (const char* c = name; *c != '\0' && facts_.terminal_type.size() < longest_type; ++c)
        if (*c > ' ' && *c < 0x7F) facts_.terminal_type += *c;
    for (const known_terminal& known : known_terminals) {
        if (!same_name(facts_.terminal_type, known.type)) continue;
        facts_.text_only = known.text_only;
        if (!charset_agreed_) facts_.charset = known.charset;
        return;
    }
}

// Once CHARSET is on: the host offers UTF-8, then code page 437; the
// client accepts one of them.
void telnet_codec::send_charset_request() {
    if (charset_requested_) return;
    charset_requested_ = true;
    static constexpr char request[] = {charset_request, ';', 'U', 'T', 'F', '-', '8', ';', 'C', 'P', '4', '3', '7'};
    telnet_subnegotiation(telnet_, telopt_charset, request, sizeof request);
}

// The client accepted one of the host's character sets, or asks for one of
// its own: the first of its list the doors can send in is accepted.
void telnet_codec::charset_subnegotiation(const char* buffer, std::size_t size) {
    if (size == 0) return;
    const std::string_view rest(buffer + 1, size - 1);
    if (buffer[0] == charset_accepted) {
        const std::string value = charset_value(rest);
        if (!value.empty()) {
            facts_.charset = value;
            charset_agreed_ = true;
        }
        return;
    }
    if (buffer[0] != charset_request || rest.empty()) return;
    std::string_view list = rest;
    constexpr std::string_view translation_table = "[TTABLE]";
    if (list.substr(0, translation_table.size()) == translation_table) list.remove_prefix(std::min(list.size(), translation_table.size() + 1));
    if (list.empty()) return;
    const char separator = list[0];
    list.remove_prefix(1);
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(separator), list.size());
        const std::string_view name = list.substr(0, end);
        const std::string value = charset_value(name);
        if (!value.empty()) {
            std::string answer(1, charset_accepted);
            answer += name;
            telnet_subnegotiation(telnet_, telopt_charset, answer.data(), answer.size());
            facts_.charset = value;
            charset_agreed_ = true;
            return;
        }
        list.remove_prefix(std::min(list.size(), end + 1));
    }
    const char rejected = charset_rejected;
    telnet_subnegotiation(telnet_, telopt_charset, &rejected, 1);
}

void telnet_codec::receive(const char* bytes, std::size_t count, std::string& data, std::string& wire) {
    if (telnet_ == nullptr) return;
    data_ = &data;
    wire_ = &wire;
    telnet_recv(telnet_, bytes, count);
    data_ = nullptr;
    wire_ = nullptr;
}

void telnet_codec::send(std::string_view text, std::string& wire) {
    if (telnet_ == nullptr) return;
    wire_ = &wire;
    telnet_send(telnet_, text.data(), text.size());
    wire_ = nullptr;
}

}  // namespace door_host
