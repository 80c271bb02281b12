// SPDX-License-Identifier: MIT
// The event stream's events: the whole board when a stream opens, and from
// then on only what changed. A change of one row costs a stream that row,
// not the board.
//
//   event: board    the whole board (its JSON document); also after the
//                   board was unavailable
//   event: change   {"node_count": N, "row_count": R, "nodes": [rows]}: the
//                   rows that differ, each whole, as in the board's
//                   document; the board has R rows from then on
//   event: unavailable  why the board cannot be read
//
// Every event is made once and shared by every stream it goes to. A stream
// that fell behind (still writing when the board changed) gets the changes
// it missed in order, in one write, or the whole board where that is
// shorter or the changes are no longer kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"

namespace web {

using shared_text = std::shared_ptr<const std::string>;

// The data of a change event from `before` to `after` (one line).
std::string changed_rows_json(const board::snapshot& before, const board::snapshot& after);

// A change event with its id (the time of the change, in milliseconds).
std::string change_event(long long id, const std::string& data);

class event_history {
public:
    // How many steps are kept for streams that fell behind.
    static constexpr std::size_t kept = 16;

    // A new state of the board: `whole` is its event for a stream that has
    // nothing yet, `step` the event that takes the state before to it.
    void add(shared_text whole, shared_text step);

    // Counts the states: 0 before the first.
    std::uint64_t version() const { return version_; }
    const shared_text& whole() const { return whole_; }

    // What a stream that shows state `shown` (0: nothing yet) is sent to
    // show the newest: into `out`, in order.
    void catch_up(std::uint64_t shown, std::vector<shared_text>& out) const;

private:
    std::uint64_t version_ = 0;
    shared_text whole_;
    std::deque<shared_text> steps_;  // the last one takes version_ - 1 to version_
};

}  // namespace web
