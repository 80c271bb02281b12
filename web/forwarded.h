// SPDX-License-Identifier: MIT
// Who the client is: the peer's address, or what a trusted proxy in front
// says of the client. quendrix-web and the door host's web line both take
// the client's address this way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace web {

// Whether `peer` is a proxy whose X-Forwarded-For is believed: a loopback
// address (IPv4, IPv6, or IPv4 mapped into IPv6) or one of `proxies`
// (addresses as text; one that does not parse names nobody).
bool trusted_proxy(const boost::asio::ip::address& peer, const std::vector<std::string>& proxies);

// The client's address as text: the last entry of `forwarded_for` (the one
// the trusted proxy itself added) when the peer is trusted and that entry
// is an IP address; otherwise `peer`.
std::string forwarded_client(const std::string& peer, bool peer_trusted, std::string_view forwarded_for);

}  // namespace web
