// SPDX-License-Identifier: MIT
// The command lines of the who-is-online tools: each tool lists its options
// in one table (name, value, what it does, how it is taken), and --help is
// made from that table. A new option is one more entry.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace board {

struct option {
    const char* name;        // "--json"
    const char* value_name;  // "HOST:PORT"; nullptr for an option without a value
    const char* help;        // one line
    // Takes the option (its value, or nullptr); false with `error` set when
    // the value cannot be used.
    std::function<bool(const char* value, std::string& error)> take;
};

// How an option whose value is a word that may not be empty is taken: the
// word goes into `into`; an empty one is refused with `refusal` as the error.
std::function<bool(const char* value, std::string& error)> take_word(std::string& into, std::string refusal);

// Goes through the arguments in order. False with one line in `error` for
// an unknown option, a missing value, a value refused, or a word that is
// not an option. "--name=value" is taken as "--name value".
bool parse_command_line(int argc, char** argv, const std::vector<option>& options, std::string& error);

// The option lines of --help, one an option.
std::string option_help(const std::vector<option>& options);

// The program's name as it was started, without its directory.
std::string program_name(const char* argv0, const char* fallback);

}  // namespace board
