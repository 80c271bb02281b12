// SPDX-License-Identifier: MIT
// What quendrix-web answers with, made once for each state of the board and
// shared by every answer that sends it: a body is never copied for a
// request. A resource of the board carries a strong entity tag of its
// content (the same content gives the same tag, across restarts too) and a
// gzip form, made when the board changes and only then.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// The policy every answer carries: nothing but the page's own script and
// style, no frames.
inline constexpr char content_security_policy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A large body also as a sealed in-memory file (memfd), written once and
// never again, so that the kernel sends it from its own pages (sendfile)
// instead of copying it from ours for every answer. The seal keeps pages
// still queued on a socket as they were.
struct sealed_file {
    int fd = -1;
    std::size_t size = 0;
    sealed_file() = default;
    sealed_file(const sealed_file&) = delete;
    sealed_file& operator=(const sealed_file&) = delete;
    ~sealed_file();
};

// One form of a resource as it goes out: the body, and every header line but
// the status line and Connection (each line ending with CR LF).
struct representation {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const sealed_file> file;  // the body again, where it is large and the kernel lets it be made
    std::string fields;               // for the full answer, Content-Length included
    std::string not_modified_fields;  // for a 304: the tag and the caching rules
    std::string etag;                 // with its quotes; empty: none
};

struct resource {
    unsigned status = 200;
    representation plain;
    std::optional<representation> gzip;  // only where the body is tagged
};

// A resource of `body`. tagged: it carries an entity tag, varies with
// Accept-Encoding and has a gzip form besides.
resource make_resource(unsigned status, std::string_view content_type, std::string_view cache_control,
                       std::string body, bool tagged);

// The body in the gzip format (RFC 1952), at zlib's default level. Empty
// when zlib fails (out of memory).
std::string gzipped(std::string_view body);

// Whether an Accept-Encoding value takes gzip: "gzip", "x-gzip" or "*"
// with a weight above 0 (case aside; "identity" alone or nothing: no).
bool accepts_gzip(std::string_view accept_encoding);

// Whether an If-None-Match value names `etag` (weak comparison: a W/ prefix
// does not matter) or is "*".
bool etag_matches(std::string_view if_none_match, std::string_view etag);

}  // namespace web
