// SPDX-License-Identifier: MIT
#include "door_host/web_rules.h"

namespace door_host {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view without_slash(std::string_view text) {
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// What follows the scheme of an http or https origin; empty when it has
// neither scheme.
std::string_view authority(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"})
        if (origin.size() > scheme.size() && lowered(origin.substr(0, scheme.size())) == scheme)
            return origin.substr(scheme.size());
    return {};
}

}  // namespace

bool usable_origin(std::string_view text) {
    std::string_view rest = without_slash(authority(text));
    if (rest.empty()) return false;
    for (char c : rest) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']';
        if (!fine) return false;
    }
    return true;
}

bool origin_allowed(std::string_view origin, std::string_view host_field, const std::vector<std::string>& allowed) {
    if (origin.empty() || origin == "null") return false;
    const std::string given = lowered(without_slash(origin));
    if (!allowed.empty()) {
        for (const auto& one : allowed)
            if (lowered(without_slash(one)) == given) return true;
        return false;
    }
    std::string_view host = authority(origin);
    return !host_field.empty() && !host.empty() && lowered(host) == lowered(host_field);
}

}  // namespace door_host
