// SPDX-License-Identifier: MIT
#include "web/forwarded.h"

namespace web {

// Settles whose address counts as the client's. trusted_proxy judges the peer, and
// forwarded_client takes such a verdict as `peer_trusted`, reading the forwarded text only when it
// is true.
bool trusted_proxy(const boost::asio::ip::address& peer, const std::vector<std::string>& proxies) {
    namespace ip = boost::asio::ip;
    if (peer.is_loopback()) return true;
    // An IPv6 address counts as loopback only as ::1, so a mapped one is unwrapped to IPv4 first.
    if (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
        ip::make_address_v4(ip::v4_mapped, peer.to_v6()).is_loopback())
        return true;
    for (const auto& proxy : proxies) {
        boost::system::error_code ec;
        auto named = ip::make_address(proxy, ec);
        if (!ec && named == peer) return true;
    }
    return false;
}

std::string forwarded_client(const std::string& peer, bool peer_trusted, std::string_view forwarded_for) {
    if (!peer_trusted) return peer;
    std::size_t comma = forwarded_for.rfind(',');
    if (comma != std::string_view::npos) forwarded_for.remove_prefix(comma + 1);
    // With no ';' find gives npos, and substr keeps the whole entry.
    forwarded_for = forwarded_for.substr(0, forwarded_for.find(';'));
    while (!forwarded_for.empty() && (forwarded_for.front() == ' ' || forwarded_for.front() == '\t'))
        forwarded_for.remove_prefix(1);
    while (!forwarded_for.empty() && (forwarded_for.back() == ' ' || forwarded_for.back() == '\t'))
        forwarded_for.remove_suffix(1);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(forwarded_for), ec);
    // An empty entry does not parse either, so it too gives `peer`.
    return ec ? peer : address.to_string();
}

}  // namespace web
