// SPDX-License-Identifier: MIT
// What the benchmarks share: their names for Asio and the clock, a figure
// as text, and their sections of bench/RESULTS.md, each between its own
// markers, replaced by each run.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

inline std::string format(const char* f, double v) {
    char text[64];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

// Puts `section` (which starts with `begin` and ends with `end` and a new
// line) into the file at `path` in place of the one an earlier run left
// there, or at its end.
inline void put_section(const std::string& path, const std::string& begin, const std::string& end,
                        const std::string& section) {
    std::string old;
    {
        std::ifstream in(path);
        old.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t a = old.find(begin);
    std::size_t b = old.find(end);
    if (a != std::string::npos && b != std::string::npos && b > a) {
        old.replace(a, b + end.size() + 1 - a, section);
    } else {
        if (!old.empty() && old.back() != '\n') old += "\n";
        if (!old.empty()) old += "\n";
        old += section;
    }
    std::ofstream out(path, std::ios::trunc);
    out << old;
}

}  // namespace bench
