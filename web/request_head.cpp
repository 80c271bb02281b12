// SPDX-License-Identifier: MIT
#include "web/request_head.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <vector>

namespace web {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;
namespace asio = boost::asio;

// Cuts at the first semicolon before trimming, so blanks ahead of a parameter go too: " GZIP ;
// q=1" gives "gzip". A piece of blanks alone gives an empty name.
std::string coding_name(std::string_view text) {
    text = text.substr(0, text.find(';'));
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string name(text);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Several Transfer-Encoding fields count as one list in their order, so "gzip" and "chunked" in
// two fields read like "gzip, chunked": unknown_coding. "chunked" alone is body; "chunked, gzip"
// is unreadable.
framing framing_of(const http::request<http::empty_body>& request) {
    std::vector<std::string> codings;
    bool any = false;
    auto [first, last] = request.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        any = true;
        std::string_view value(field->value().data(), field->value().size());
        // In "gzip, chunked" the pieces start at 0 and 5, and `at` then becomes 14, past the size
        // of 13. An empty piece, as after a trailing comma, is dropped below.
        for (std::size_t at = 0; at <= value.size();) {
            std::size_t comma = value.find(',', at);
            if (comma == std::string_view::npos) comma = value.size();
            std::string name = coding_name(value.substr(at, comma - at));
            if (!name.empty()) codings.push_back(name);
            at = comma + 1;
        }
    }
    if (!any) return framing::plain;
    // A body whose end cannot be told: the rest of the connection cannot be
    // read as requests.
    if (codings.empty() || codings.back() != "chunked" || request.count(http::field::content_length) != 0)
        return framing::unreadable;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
        if (codings[i] != "gzip" && codings[i] != "deflate" && codings[i] != "compress" && codings[i] != "x-gzip" &&
            codings[i] != "x-compress")
            return framing::unreadable;  // chunked twice, or a coding no one knows
    return codings.size() == 1 ? framing::body : framing::unknown_coding;
}

// Text that does not parse is its own key. IPv4-mapped addresses keep their text, since clearing
// their last eight bytes would put them all under one key.
std::string limit_key(const std::string& address_text) {
    error_code ec;
    auto address = asio::ip::make_address(address_text, ec);
    if (!ec && (address.is_loopback() ||
                (address.is_v6() && address.to_v6().is_v4_mapped() &&
                 asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback())))
        return "loopback";
    if (ec || !address.is_v6() || address.to_v6().is_v4_mapped()) return address_text;
    auto bytes = address.to_v6().to_bytes();
    // Clears the host half: 2001:db8:1:2:3::4 becomes "2001:db8:1:2::/64". Building the address
    // from bytes alone also drops any scope id.
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace web
