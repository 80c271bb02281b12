// SPDX-License-Identifier: MIT
// What quendrix-web sends: the HTML page of the board, its script and
// style, and the event-stream form of a change.
#pragma once

#include <string>
#include <string_view>

#include "web/board_reader.h"

namespace web {

// A text made safe for HTML content and attribute values.
std::string escaped(std::string_view text);

// The page as the board is now: the frame, one row a node and a caption
// with the time of the last change. Without its script it stays as loaded.
// While the board cannot be read the page says so and is drawn as not
// live, with the rows last read. `below` (HTML) goes under the board.
std::string board_page(const board_view& board, std::string_view below = {});

// The "Call this board" link to `url` (HTML), empty for an empty url.
std::string call_link(std::string_view url);

// Whether `url` may be the page's call link: an http or https URL, or a
// path on the same server (starting with one /); nothing else (no script,
// no other scheme).
bool usable_call_url(std::string_view url);

// "YYYY-MM-DD HH:MM:SS UTC"
std::string shown_time(board_watch::clock::time_point when);
// Milliseconds since 1970: the id of a change's event.
long long event_id(board_watch::clock::time_point when);

// One event of the stream for the board as it is now: `board` with the
// JSON document, or `unavailable` with the reason while the board cannot
// be read (ONLINE.PRO does not open, the file system does not answer).
std::string board_event(const board_view& board);

// The page's script and style, as files of their own.
extern const std::string_view board_script;
extern const std::string_view board_style;

}  // namespace web
