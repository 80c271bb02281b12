// SPDX-License-Identifier: MIT
// What the server reads from a request head before it answers: how the
// request is framed, and what a client's streams count against.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

namespace web {

// A transfer coding's name, lower case, without parameters or blanks.
std::string coding_name(std::string_view text);

// What the framing of a request head calls for: none (plain), a chunked
// body (refused, as nothing here takes one), a coding before chunked that
// is known but not done here, or a framing whose end cannot be told.
enum class framing { plain, body, unknown_coding, unreadable };
framing framing_of(const boost::beast::http::request<boost::beast::http::empty_body>& request);

// What the per-address stream limit counts by: an IPv4 address, or the /64
// network of an IPv6 one (one host commonly holds a whole /64); every
// loopback address counts as one.
std::string limit_key(const std::string& address_text);

}  // namespace web
