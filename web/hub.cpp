// SPDX-License-Identifier: MIT
#include "web/hub.h"

#include <cstdio>

namespace web {

namespace {

// A refusal of the same kind is logged at most once in this; the ones in
// between are counted in the next line.
constexpr auto refusal_log_interval = std::chrono::seconds(10);

}  // namespace

void hub::log_line(const std::string& text) const {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
    std::fflush(stderr);
}

void hub::refuse(const std::string& kind, const std::string& address) {
    refusals& r = refused[kind];
    ++r.since;
    r.last_address = address;
    if (r.last_line == steady::time_point{} || steady::now() - r.last_line >= refusal_log_interval) tell(kind, r);
}

void hub::tell_refusals() {
    for (auto& [kind, r] : refused)
        if (r.since != 0 && steady::now() - r.last_line >= refusal_log_interval) tell(kind, r);
}

void hub::tell(const std::string& kind, refusals& r) {
    log_line("refused " + std::to_string(r.since) + (r.since == 1 ? " client" : " clients") + ": " + kind +
             " (the last from " + r.last_address + ")");
    r.since = 0;
    r.last_line = steady::now();
}

void hub::stream_left(const std::string& address) {
    auto found = streams_of_address.find(address);
    if (found != streams_of_address.end() && --found->second == 0) streams_of_address.erase(found);
}

void safety_headers(http::fields& fields) {
    fields.set("Content-Security-Policy", content_security_policy);
    fields.set("X-Content-Type-Options", "nosniff");
    fields.set("Referrer-Policy", "no-referrer");
}

}  // namespace web
