// SPDX-License-Identifier: MIT
#include "board/command_line.h"

#include <cstring>
#include <utility>

#include "runtime/settings.h"

namespace board {

// Turns a tool's arguments into calls on its table of options, and the same table into its --help
// lines. Words are taken left to right, and each entry's take function runs as soon as its word is
// read, so options before a faulty word have already had their effect when parsing fails.
// take_word makes such a function for plain text values.
bool parse_command_line(int argc, char** argv, const std::vector<option>& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        std::string inline_value;
        bool has_inline_value = false;
        // Only a word beginning with -- is split, and at its first '=': --a=b=c gives the value
        // b=c, while -x=1 is looked up whole.
        if (std::size_t equals = word.find('='); word.rfind("--", 0) == 0 && equals != std::string::npos) {
            inline_value = word.substr(equals + 1);
            word.resize(equals);
            has_inline_value = true;
        }
        const option* found = nullptr;
        for (const option& o : options)
            if (word == o.name) found = &o;
        if (found == nullptr) {
            error = (word.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + runtime::shown(word.c_str());
            return false;
        }
        const char* value = nullptr;
        if (found->value_name != nullptr) {
            if (has_inline_value) {
                value = inline_value.c_str();
            } else if (i + 1 < argc) {
                // The next word is the value whatever it looks like, even with leading dashes; ++i
                // keeps the loop from reading it again as an option.
                value = argv[++i];
            } else {
                error = word + " needs a value (" + found->value_name + ")";
                return false;
            }
        } else if (has_inline_value) {
            error = word + " takes no value";
            return false;
        }
        if (!found->take(value, error)) return false;
    }
    return true;
}

// The function returned keeps a reference to `into`, so that string must outlive the option table.
std::function<bool(const char* value, std::string& error)> take_word(std::string& into, std::string refusal) {
    return [&into, refusal = std::move(refusal)](const char* value, std::string& error) {
        if (*value == '\0') {
            error = refusal;
            return false;
        }
        into = value;
        return true;
    };
}

std::string option_help(const std::vector<option>& options) {
    std::string text;
    for (const option& o : options) {
        std::string left = std::string("  ") + o.name;
        if (o.value_name != nullptr) left += std::string(" ") + o.value_name;
        // Help texts line up after 24 characters; a longer left part still gets two blanks before
        // its text.
        if (left.size() < 24) left.resize(24, ' ');
        else left += "  ";
        text += left + o.help + "\n";
    }
    return text;
}

std::string program_name(const char* argv0, const char* fallback) {
    if (argv0 == nullptr || argv0[0] == '\0') return fallback;
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

}  // namespace board
