// SPDX-License-Identifier: MIT
#include "door_host/telnet_line.h"

#include <libtelnet.h>

namespace door_host {

namespace {

// What the host does (us) and lets the client do (him); every other option
// is refused, each request answered once so that nothing loops.
const telnet_telopt_t options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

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
    wire_ = nullptr;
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
