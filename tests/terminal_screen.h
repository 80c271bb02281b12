// SPDX-License-Identifier: MIT
// What a caller's terminal shows, read through a real terminal emulator: a
// tmux server on a private socket with one 80x25 window, and the texts a
// board's screen is checked against.
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/board_layout.h"
#include "tests/runtime_process.h"

namespace runtime_test {

inline std::string first_program(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (::access(c, X_OK) == 0) return c;
    return "";
}

struct tmux_screen {
    std::string socket;
    std::string tmux = first_program({"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"});

    explicit tmux_screen(std::string socket_path) : socket(std::move(socket_path)) {}
    ~tmux_screen() {
        if (!tmux.empty()) command({"kill-server"});
    }
    tmux_screen(const tmux_screen&) = delete;
    tmux_screen& operator=(const tmux_screen&) = delete;

    run_result command(std::vector<std::string> words) const {
        words.insert(words.begin(), {"-u", "-f", "/dev/null", "-S", socket});
        return run(tmux, words, {{"TERM", "xterm"}}, "", 10000);
    }
    bool start(const std::string& shell_command) const {
        return command({"new-session", "-d", "-x", "80", "-y", "25", "-s", "screen", shell_command}).exited_with(0);
    }
    void keys(const std::string& key) const { command({"send-keys", "-t", "screen", key}); }
    // The screen's 25 lines, without trailing blanks.
    std::vector<std::string> lines() const {
        std::string text = command({"capture-pane", "-p", "-t", "screen"}).out;
        std::vector<std::string> found;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            found.push_back(line);
            start = end + 1;
        }
        found.resize(25);
        return found;
    }
    // Waits until line `row` (from 0) reads `text`.
    bool wait_for_line(std::size_t row, const std::string& text, int timeout_ms = 10000) const {
        auto start = steady::now();
        while (milliseconds_since(start) < timeout_ms) {
            if (lines()[row] == text) return true;
            ::usleep(50000);
        }
        return false;
    }
};

// A table row as a terminal shows it: the node right-aligned in its
// column, the name, the city and the status each from its column's start.
inline std::string shown_row(int node, const std::string& name, const std::string& city, const std::string& status) {
    const std::string number = std::to_string(node);
    std::string line = std::string(board_layout::node.width - number.size(), ' ') + number;
    line.resize(board_layout::name.offset(), ' ');
    line += name;
    if (!city.empty() || !status.empty()) line.resize(board_layout::city.offset(), ' ');
    line += city;
    if (!status.empty()) line.resize(board_layout::status.offset(), ' ');
    line += status;
    return line;
}

// The whole board as a terminal shows it: the frame with the given table
// rows, an empty row, and the footer.
inline std::vector<std::string> board_lines(const std::vector<std::string>& rows) {
    auto rule = [](std::size_t n) {
        std::string r;
        for (std::size_t i = 0; i < n; ++i) r += "\u2500";
        return r;
    };
    std::string headings, rules;
    std::size_t rules_end = 0;  // in characters
    for (const board_layout::column& c : board_layout::all) {
        headings.resize(c.offset(), ' ');
        headings += c.heading;
        rules += std::string(c.offset() - rules_end, ' ') + rule(c.rule);
        rules_end = c.offset() + c.rule;
    }
    std::vector<std::string> lines = {
        "JeX   QUENDRIX v2.11",
        rule(80),
        headings,
        rules,
    };
    lines.insert(lines.end(), rows.begin(), rows.end());
    lines.push_back("");
    lines.push_back("      Press [Enter] To Exit Quendrix.");
    return lines;
}

}  // namespace runtime_test
