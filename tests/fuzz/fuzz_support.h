// SPDX-License-Identifier: MIT
// What the fuzz targets share: a hard stop with a reason, splitting an input
// into pieces, and the checks every run of a plug-in must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host.h"
#include "testhost/test_host.h"

namespace fuzz {

// A broken rule is a crash for libFuzzer: it keeps the input that broke it.
inline void require(bool holds, const char* rule) {
    if (holds) return;
    std::fprintf(stderr, "fuzz rule broken: %s\n", rule);
    std::abort();
}

inline std::string bytes(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The pieces of `input` between the separators, at most `most` of them; the
// last piece keeps any further separators.
inline std::vector<std::string> split(const std::string& input, const std::string& separator, std::size_t most) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (pieces.size() + 1 < most) {
        std::size_t at = input.find(separator, start);
        if (at == std::string::npos) break;
        pieces.push_back(input.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(input.substr(start));
    return pieces;
}

inline bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

inline std::string controls_of(const std::string& text) {
    std::string found;
    for (char c : text)
        if (is_control(static_cast<unsigned char>(c))) found += c;
    return found;
}

inline std::string without_colour_codes(std::string text) {
    std::erase_if(text, [](char c) { return c >= 1 && c <= 7; });
    return text;
}

// Nothing that came from outside (files, arguments) reaches the caller's
// terminal as a control byte: every print carries exactly the colour codes,
// clear screens, new lines and holds of its own format text. The one
// exception is the sysop's own texts (the viewer's arguments 2 and 3, in
// the name cell of a sysop or waiting row), whose colour codes 1 to 7 act.
inline void require_no_outside_controls(const testhost::test_host& t) {
    std::int64_t column = 0;
    for (const auto& c : t.calls) {
        if (c.service == host::service_goto_xy) column = c.numbers[0];
        if (c.service != host::service_print) continue;
        // The title is the only text printed through "%s"; it is the viewer's own.
        if (c.format == "%s") continue;
        const bool sysops_text = column == 7 && (c.format == "%-*.*s" || c.format == "\x07%-*.*s");
        if (sysops_text) {
            require(without_colour_codes(controls_of(c.text)) == without_colour_codes(controls_of(c.format)),
                    "a sysop's text carries only colour codes of its own");
        } else {
            require(controls_of(c.text) == controls_of(c.format), "a print carries only its own control bytes");
        }
    }
}

// The run ended through end_plugin, within bounds, with every block given back.
inline void require_clean_end(const testhost::test_host& t, bool ended) {
    require(!t.runaway, "the plug-in ends (no runaway)");
    require(ended, "the plug-in ends through end_plugin");
    require(t.blocks_in_use() == 0, "every block is given back");
    require(!t.calls.empty() && t.calls.back().name == "end_plugin", "end_plugin is the last call");
}

}  // namespace fuzz
