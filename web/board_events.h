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
// A stream opened as /events?v=2 gets, in place of `change`:
//   event: fields   {"nodes": [{"node": K, field: value, ...}]}: for each
//                   row that differs, its node and only the members that
//                   changed ("state", "name", "city", "activity"); a row
//                   the board did not have before is given whole;
//                   "row_count" and "node_count" are there only when they
//                   changed
// so that one changed activity costs a stream about a hundred bytes, not
// the row's every member and the board's counts.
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
#include <string_view>
#include <vector>

#include "board/board.h"

namespace web {

using shared_text = std::shared_ptr<const std::string>;

// The data of a change event from `before` to `after` (one line).
std::string changed_rows_json(const board::snapshot& before, const board::snapshot& after);

// A change event with its id (the time of the change, in milliseconds).
std::string change_event(long long id, const std::string& data);

// The data of a fields event from `before` to `after` (one line).
std::string changed_fields_json(const board::snapshot& before, const board::snapshot& after);
std::string fields_event(long long id, const std::string& data);

// The forms a stream is served in: today's change events, or fields events.
enum class stream_form : std::uint8_t { rows, fields };
// The form a stream asks for in its query (the text after '?'): v=2 asks
// for fields events; anything else gets change events.
stream_form stream_form_asked(std::string_view query);

class event_history {
public:
    // How many steps are kept for streams that fell behind.
    static constexpr std::size_t kept = 16;

    // A new state of the board: `whole` is its event for a stream that has
    // nothing yet, `step` the event that takes the state before to it, in
    // each form (`fields_step` null: the same as `step`).
    void add(shared_text whole, shared_text step, shared_text fields_step = nullptr);

    // Counts the states: 0 before the first.
    std::uint64_t version() const { return version_; }
    const shared_text& whole() const { return whole_; }

    // What a stream that shows state `shown` (0: nothing yet) is sent to
    // show the newest: into `out`, in order.
    void catch_up(std::uint64_t shown, std::vector<shared_text>& out, stream_form form = stream_form::rows) const;

private:
    struct kept_step {
        shared_text rows;
        shared_text fields;
        const shared_text& in(stream_form form) const { return form == stream_form::fields ? fields : rows; }
    };
    std::uint64_t version_ = 0;
    shared_text whole_;
    std::deque<kept_step> steps_;  // the last one takes version_ - 1 to version_
};

}  // namespace web
