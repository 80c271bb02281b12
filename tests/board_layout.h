// SPDX-License-Identifier: MIT
// The board's columns as the tests place and measure what they expect:
// taken from actview's own table, the one every board is laid out by, so a
// column added there is added here. Each test still states the texts, the
// colours and the bytes it expects in them; board_test and
// node_table_test's RowsByteForByte hold the whole layout byte for byte.
#pragma once

#include <cstddef>

#include "plugins/viewer/viewer.h"

namespace board_layout {

struct column {
    int start;        // the screen column it starts in, from 1
    std::size_t width;  // the characters its text fills
    std::size_t rule;   // how far its rule, and a waiting row's blank, reach
    const char* heading;

    // Where its text sits in a screen line counted from 0.
    constexpr std::size_t offset() const { return static_cast<std::size_t>(start - 1); }
};

constexpr column from(viewer::board_column_name name) {
    const viewer::board_column& c = viewer::board_columns[name];
    return {c.start, static_cast<std::size_t>(c.width), static_cast<std::size_t>(c.rule), c.heading};
}

inline constexpr column node = from(viewer::node_column);
inline constexpr column name = from(viewer::name_column);
inline constexpr column city = from(viewer::city_column);
inline constexpr column status = from(viewer::status_column);
inline constexpr column all[] = {node, name, city, status};

// The blanks between the end of column `before` and the start of `after`.
constexpr std::size_t gap(const column& before, const column& after) {
    return static_cast<std::size_t>(after.start - before.start) - before.width;
}

}  // namespace board_layout
