// SPDX-License-Identifier: MIT
// The node activity file: one per node in the system directory, named
// "QUENDRIX" with the node number as its extension, holding the node's
// activity text and nothing else (the file's length is the text's length).
//
// Its two writers live here side by side. Both create or empty the current
// node's file and write the text whole; they differ in what an empty text
// does and in where the name is formed:
//   - record_activity (the viewer's, at its start): an empty text removes
//     the file; the name is formed in an area asked of the host's memory,
//     and without one nothing is written.
//   - record_activity_keeping_empty (the setters'): an empty text leaves an
//     empty file; the name is formed in a fixed area.
#pragma once

#include <cstddef>

#include "host/host.h"

namespace activity {

// Room for the name of any node's activity file in any system directory the
// host accepts: the directory, "QUENDRIX.", a 16-bit node number, a 0 byte.
constexpr std::size_t name_area_size = host::max_system_dir_length + 16;

// Forms the name of `node`'s activity file into the area; false (and an
// empty area) when it would not fit.
bool form_name(char* area, std::size_t size, int node);

// Records `text` as the current node's activity; an empty text removes the
// node's file. Reports nothing.
void record_activity(const char* text);

// Records `text` as the current node's activity; an empty text leaves an
// empty file. Failures pass silently.
void record_activity_keeping_empty(const char* text);

}  // namespace activity
