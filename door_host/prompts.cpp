// SPDX-License-Identifier: MIT
#include "door_host/prompts.h"

namespace door_host {

bool line_editor::feed(std::uint8_t byte, std::string& echo) {
    if (byte == '\r' || byte == '\n') return true;
    if (byte == 8 || byte == 127) {
        if (!typed_.empty()) {
            typed_.pop_back();
            echo += "\b \b";
        }
        return false;
    }
    if (byte >= 32 && byte < 127 && typed_.size() < longest_) {
        typed_ += static_cast<char>(byte);
        echo += static_cast<char>(byte);
    }
    return false;
}

std::string line_editor::text() const {
    const std::size_t first = typed_.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return typed_.substr(first, typed_.find_last_not_of(' ') - first + 1);
}

char menu_choice(std::uint8_t byte) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<std::uint8_t>(byte - 32);
    return static_cast<char>(byte);
}

bool line_ends::keep(std::uint8_t byte) {
    if (after_cr_ && (byte == 0 || byte == '\n')) {
        after_cr_ = false;
        return false;
    }
    after_cr_ = byte == '\r';
    return true;
}

}  // namespace door_host
