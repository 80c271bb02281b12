// SPDX-License-Identifier: MIT
// The rules of the door host's web line that decide from the request
// alone: whose page may open a line, and how large a frame may be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace door_host {

// A frame (and a message) from the browser larger than this closes the
// line; so does a text frame that is not UTF-8.
inline constexpr std::size_t largest_web_frame = 4096;

// Whether a page of `origin` (the Origin field of the upgrade request) may
// open a line. With `allowed` origins (the sysop's --web-origin) only
// those may, compared without regard to case and a trailing slash; without
// them only the host's own page: http:// or https:// followed by exactly
// the request's Host field. No Origin, or "null", never may.
bool origin_allowed(std::string_view origin, std::string_view host_field, const std::vector<std::string>& allowed);

// Whether `text` is an origin --web-origin takes: http:// or https://, a
// host, an optional port, nothing after it but an optional /.
bool usable_origin(std::string_view text);

}  // namespace door_host
