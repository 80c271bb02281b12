// SPDX-License-Identifier: MIT
// The terminal page of the door host's web line and the files it loads,
// all built into the program: the page, its script and style, and the
// terminal emulator (xterm.js with its canvas renderer, from npm at the
// versions door_host/page/package-lock.json names).
#pragma once

#include <string_view>

#include "web/served.h"

namespace door_host {

// The resource a GET of `path` (the request target without its query)
// answers with, or nullptr for a path the page does not have. Every answer
// carries quendrix-web's policy: scripts and styles from the page's own
// server only, the line's socket on the same server only, no frames.
const web::resource* page_file(std::string_view path);

}  // namespace door_host
