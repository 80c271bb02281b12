// SPDX-License-Identifier: MIT
// The door host's web line: whose page may open a line, whose
// X-Forwarded-For is believed, and, on a real server in this process with
// a real WebSocket client, what closes a line (a frame over 4 KiB, a text
// frame that is not UTF-8, a browser that answers no ping), what passes,
// which address a call is given, and what the page is served with.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "door_host/web_host.h"
#include "door_host/web_line.h"
#include "door_host/web_rules.h"
#include "web/forwarded.h"
#include "web/page.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(DoorHostWebRules, OnlyTheBoardsOwnPageOrTheNamedOnesMayOpenALine) {
    struct row {
        const char* origin;
        const char* host_field;
        std::vector<std::string> allowed;
        bool may;
    };
    const std::vector<std::string> none;
    const std::vector<std::string> named = {"https://bbs.example.org", "http://127.0.0.1:8080/"};
    const row rows[] = {
        {"http://bbs.example.org", "bbs.example.org", none, true},
        {"https://bbs.example.org", "bbs.example.org", none, true},
        {"http://BBS.example.org:8080", "bbs.example.org:8080", none, true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", none, true},
        // Another site, another port of the same name, a look-alike.
        {"http://evil.example.net", "bbs.example.org", none, false},
        {"http://bbs.example.org:8081", "bbs.example.org:8080", none, false},
        {"http://bbs.example.org.evil.example.net", "bbs.example.org", none, false},
        {"http://bbs.example.org/", "bbs.example.org", none, false},
        // No Origin, a sandboxed or file page, another scheme, no Host.
        {"", "bbs.example.org", none, false},
        {"null", "bbs.example.org", none, false},
        {"file://", "bbs.example.org", none, false},
        {"ftp://bbs.example.org", "bbs.example.org", none, false},
        {"http://bbs.example.org", "", none, false},
        // Named origins: only those, whatever the Host field says.
        {"https://bbs.example.org", "127.0.0.1:8080", named, true},
        {"https://BBS.EXAMPLE.ORG", "127.0.0.1:8080", named, true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", named, true},
        {"http://bbs.example.org", "bbs.example.org", named, false},
        {"http://evil.example.net", "evil.example.net", named, false},
        {"null", "127.0.0.1:8080", named, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(door_host::origin_allowed(r.origin, r.host_field, r.allowed), r.may)
            << r.origin << " on " << r.host_field << " with " << r.allowed.size() << " named";
}

TEST(DoorHostWebRules, XForwardedForIsBelievedOnlyFromATrustedProxy) {
    struct row {
        const char* peer;
        std::vector<std::string> proxies;
        const char* forwarded_for;
        const char* client;
    };
    const row rows[] = {
        // Loopback is a trusted proxy by default: its last entry names the client.
        {"127.0.0.1", {}, "198.51.100.7", "198.51.100.7"},
        {"::1", {}, "2001:db8::7", "2001:db8::7"},
        {"::ffff:127.0.0.1", {}, "198.51.100.7", "198.51.100.7"},
        // The entry the proxy added is the last: earlier ones are the client's own word.
        {"127.0.0.1", {}, "10.0.0.1, 198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", {}, "10.0.0.1,198.51.100.7 ", "198.51.100.7"},
        // What is not an address names nobody: the peer stays.
        {"127.0.0.1", {}, "unknown", "127.0.0.1"},
        {"127.0.0.1", {}, "", "127.0.0.1"},
        // Any other peer is the client, whatever it says.
        {"192.0.2.10", {}, "198.51.100.7", "192.0.2.10"},
        {"192.0.2.11", {"192.0.2.10"}, "198.51.100.7", "192.0.2.11"},
        // Unless the sysop trusts it.
        {"192.0.2.10", {"192.0.2.10"}, "198.51.100.7", "198.51.100.7"},
        {"2001:db8::10", {"2001:db8::10"}, "198.51.100.7", "198.51.100.7"},
        {"192.0.2.10", {"not an address"}, "198.51.100.7", "192.0.2.10"},
    };
    for (const row& r : rows) {
        auto peer = asio::ip::make_address(r.peer);
        bool trusted = web::trusted_proxy(peer, r.proxies);
        EXPECT_EQ(web::forwarded_client(peer.to_string(), trusted, r.forwarded_for), r.client)
            << r.peer << " saying " << r.forwarded_for;
    }
}

// --web-origin takes a scheme and a host only; the board page's call link
// goes only to a web page (no script, no other scheme, no other server by a
// path that is not one).
TEST(DoorHostWebRules, AWebOriginAndTheBoardPagesCallLinkTakeOnlyWhatTheyAreFor) {
    struct row {
        bool (*usable)(std::string_view);
        const char* text;
        bool takes;
    };
    const auto origin = door_host::usable_origin;
    const auto call_url = web::usable_call_url;
    const row rows[] = {
        {origin, "https://bbs.example.org", true},        {origin, "http://127.0.0.1:8080", true},
        {origin, "http://[::1]:8080/", true},             {origin, "bbs.example.org", false},
        {origin, "https://", false},                      {origin, "https://bbs.example.org/call/", false},
        {origin, "javascript:alert(1)", false},           {origin, "https://a b", false},
        {origin, "", false},                              {call_url, "https://bbs.example.org/call/", true},
        {call_url, "http://127.0.0.1:8080/", true},       {call_url, "/call/", true},
        {call_url, "/", true},                            {call_url, "javascript:alert(1)", false},
        {call_url, "data:text/html,x", false},            {call_url, "//evil.example.net/", false},
        {call_url, "call/", false},                       {call_url, "https://", false},
        {call_url, "https://a b/", false},                {call_url, "/a\"onclick=\"x", true},
        {call_url, "", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.usable(r.text), r.takes) << (r.usable == origin ? "--web-origin " : "--call-url ") << r.text;
    // Whatever the URL holds stays inside the attribute.
    EXPECT_EQ(web::call_link("/a\"onclick=\"x"),
              "<p class=\"call\"><a class=\"c3\" href=\"/a&quot;onclick=&quot;x\">Call this board</a></p>\n");
    EXPECT_EQ(web::call_link(""), "");
}

TEST(DoorHostWebRules, TheHostsOptionsGiveTheWebLinesOrSayWhatIsWrong) {
    struct row {
        const char* websocket;
        std::vector<std::string> origins;
        std::vector<std::string> proxies;
        const char* error;  // empty: taken
    };
    const row rows[] = {
        {"127.0.0.1:8024", {}, {}, ""},
        {"[::1]:8024", {"https://bbs.example.org"}, {"192.0.2.10"}, ""},
        {"127.0.0.1", {}, {}, "--websocket wants ADDRESS:PORT"},
        {"bbs.example.org:8024", {}, {}, "--websocket wants ADDRESS:PORT"},
        {"127.0.0.1:65536", {}, {}, "--websocket wants ADDRESS:PORT"},
        {"127.0.0.1:8024", {"bbs.example.org"}, {}, "--web-origin wants http:// or https://"},
        {"127.0.0.1:8024", {}, {"proxy.example.org"}, "--trusted-proxy wants an IP address"},
    };
    for (const row& r : rows) {
        door_host::host_options options;
        options.websocket = r.websocket;
        options.web_origins = r.origins;
        options.trusted_proxies = r.proxies;
        options.keepalive_idle = 7;
        options.keepalive_interval = 3;
        options.keepalive_count = 2;
        door_host::web_line_options web;
        std::string error;
        bool taken = door_host::web_line_settings(options, web, error);
        EXPECT_EQ(taken, std::string(r.error).empty()) << r.websocket << ": " << error;
        if (!taken) {
            EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
            continue;
        }
        EXPECT_EQ(web.origins, r.origins);
        EXPECT_EQ(web.trusted_proxies, r.proxies);
        // The keepalive rules the pings: after 7 s of silence, every 3 s, 2 of them.
        EXPECT_EQ(web.ping_idle, std::chrono::seconds(7));
        EXPECT_EQ(web.ping_interval, std::chrono::seconds(3));
        EXPECT_EQ(web.ping_count, 2);
    }
}

// ---- a real server --------------------------------------------------------

// What the call's process (the child of the server's fork) reports through
// a pipe: "call ADDRESS\n" when it starts, "bytes N\n" for what it read,
// "hung-up\n" at the line's end. It echoes what it reads, and ends the call
// itself on "bye".
int echo_call(int line, const std::string& address, int report) {
    auto say = [report](const std::string& text) { (void)!::write(report, text.data(), text.size()); };
    say("call " + address + "\n");
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(line, buffer, sizeof buffer);
        if (n <= 0) break;
        say("bytes " + std::to_string(n) + "\n");
        if (std::string_view(buffer, static_cast<std::size_t>(n)) == "bye") return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(line, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0) break;
            done += w;
        }
    }
    say("hung-up\n");
    return 0;
}

class WebLine : public ::testing::Test {
protected:
    int report_[2] = {-1, -1};
    std::unique_ptr<door_host::web_line_server> server_;
    std::thread thread_;
    unsigned short port_ = 0;
    std::string said_;

    void start(door_host::web_line_options options = {}) {
        ASSERT_EQ(::pipe(report_), 0);
        options.port = "0";
        int report = report_[1];
        door_host::web_calls calls;
        calls.serve = [report](int line, const std::string& address) { return echo_call(line, address, report); };
        server_ = std::make_unique<door_host::web_line_server>(options, calls);
        port_ = server_->port();
        thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override {
        if (server_) {
            server_->stop();
            thread_.join();
        }
        for (int fd : report_)
            if (fd >= 0) ::close(fd);
    }

    // The call's reports until `wanted` is among them or `ms` pass.
    bool reported(const std::string& wanted, int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (said_.find(wanted) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{report_[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            ssize_t n = ::read(report_[0], buffer, sizeof buffer);
            if (n > 0) said_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // A server whose keepalive pings after `ms` of silence, then every `ms`,
    // and gives up after 2 unanswered.
    void start_pinging(int ms) {
        door_host::web_line_options options;
        options.ping_idle = std::chrono::milliseconds(ms);
        options.ping_interval = std::chrono::milliseconds(ms);
        options.ping_count = 2;
        start(options);
    }
};

struct client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    // Opens the line with these fields; the error of the handshake.
    beast::error_code open(unsigned short port, const std::string& origin, const std::string& forwarded = {}) {
        tcp::resolver resolver(io);
        asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws.set_option(websocket::stream_base::decorator([origin, forwarded](websocket::request_type& request) {
            if (!origin.empty()) request.set(http::field::origin, origin);
            if (!forwarded.empty()) request.set("X-Forwarded-For", forwarded);
        }));
        ws.read_message_max(1 << 20);
        // A line the server never closes fails the test, rather than hang it.
        timeval limit{5, 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        beast::error_code ec;
        ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/line", ec);
        return ec;
    }
    websocket::response_type response;

    // Reads until the server closes; the close code it gave (the server
    // may have gone before the answer to its close frame reached it).
    websocket::close_code read_to_close() {
        for (;;) {
            beast::error_code ec;
            ws.read(buffer, ec);
            buffer.consume(buffer.size());
            if (ec == websocket::error::closed || (ec && ws.reason().code != 0))
                return static_cast<websocket::close_code>(ws.reason().code);
            if (ec) {
                ADD_FAILURE() << "the line ended without a close frame: " << ec.message();
                return websocket::close_code::none;
            }
        }
    }
};

TEST_F(WebLine, FramesUpTo4KiBPassAndAnyLargerOneOrTextThatIsNotUtf8ClosesTheLine) {
    start();
    struct row {
        const char* what;
        std::string payload;
        bool text;
        bool passes;
        websocket::close_code code;
    };
    const row rows[] = {
        {"a 4 KiB binary frame", std::string(4096, 'x'), false, true, {}},
        {"UTF-8 text", "Zo\xc3\xab from Krak\xc3\xb3w", true, true, {}},
        {"a frame of 4 KiB and one byte", std::string(4097, 'x'), false, false, websocket::close_code::too_big},
        {"a text frame of Latin-1", "Zo\xeb", true, false, websocket::close_code::bad_payload},
        {"a text frame cut inside a character", "Krak\xc3", true, false, websocket::close_code::bad_payload},
    };
    for (const row& r : rows) {
        said_.clear();
        client c;
        ASSERT_FALSE(c.open(port_, "http://" + host())) << r.what;
        ASSERT_TRUE(reported("call 127.0.0.1:")) << r.what << ": " << said_;
        c.ws.auto_fragment(false);
        c.ws.text(r.text);
        beast::error_code ec;
        c.ws.write(asio::buffer(r.payload), ec);
        ASSERT_FALSE(ec) << r.what;
        if (r.passes) {
            std::string echoed;
            while (echoed.size() < r.payload.size()) {
                c.ws.read(c.buffer, ec);
                ASSERT_FALSE(ec) << r.what << ": " << ec.message();
                echoed += beast::buffers_to_string(c.buffer.data());
                c.buffer.consume(c.buffer.size());
            }
            EXPECT_EQ(echoed, r.payload) << r.what;
            c.ws.close(websocket::close_code::normal, ec);
        } else {
            EXPECT_EQ(c.read_to_close(), r.code) << r.what;
            EXPECT_EQ(said_.find("bytes"), std::string::npos) << r.what << ": the call got some of it: " << said_;
        }
        // Either way the call's line ends: its process hangs up.
        EXPECT_TRUE(reported("hung-up")) << r.what << ": " << said_;
    }
}

TEST_F(WebLine, APageOfAnotherOriginIsRefusedBeforeAnyCall) {
    start();
    for (const std::string origin : {"http://evil.example.net", "null", ""}) {
        client c;
        auto ec = c.open(port_, origin);
        EXPECT_EQ(ec, websocket::error::upgrade_declined) << origin;
    }
    EXPECT_FALSE(reported("call", 300)) << said_;
}

TEST_F(WebLine, TheCallIsGivenTheBrowsersAddressAsTheProxyNamesIt) {
    start();
    client c;
    ASSERT_FALSE(c.open(port_, "http://" + host(), "10.9.9.9, 198.51.100.7"));
    EXPECT_TRUE(reported("call 198.51.100.7:0\n")) << said_;
}

TEST_F(WebLine, TheCallEndsWhenTheTabClosesAndTheBrowserIsToldWhenTheCallEnds) {
    start();
    {
        client c;
        ASSERT_FALSE(c.open(port_, "http://" + host()));
        ASSERT_TRUE(reported("call"));
        c.ws.close(websocket::close_code::going_away);
        EXPECT_TRUE(reported("hung-up", 2000)) << said_;
    }
    said_.clear();
    client c;
    ASSERT_FALSE(c.open(port_, "http://" + host()));
    ASSERT_TRUE(reported("call"));
    c.ws.write(asio::buffer(std::string("bye")));
    EXPECT_EQ(c.read_to_close(), websocket::close_code::normal);
    EXPECT_EQ(c.ws.reason().reason, "the call has ended");
}

TEST_F(WebLine, ABrowserThatAnswersNoPingIsTakenForGone) {
    start_pinging(200);
    client c;
    ASSERT_FALSE(c.open(port_, "http://" + host()));
    ASSERT_TRUE(reported("call"));
    // The client reads nothing, so it answers no ping: gone after
    // 200 + 2 x 200 ms.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(reported("hung-up", 3000)) << said_;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(WebLine, ABrowserThatAnswersItsPingsStaysOnLine) {
    start_pinging(100);
    client c;
    ASSERT_FALSE(c.open(port_, "http://" + host()));
    ASSERT_TRUE(reported("call"));
    // Reading answers the pings; nothing else comes for a second.
    c.ws.next_layer().non_blocking(false);
    std::thread reader([&c] {
        beast::error_code ec;
        c.ws.read(c.buffer, ec);
    });
    EXPECT_FALSE(reported("hung-up", 1000)) << said_;
    beast::error_code ec;
    c.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    reader.join();
    EXPECT_TRUE(reported("hung-up", 3000)) << said_;
}

TEST_F(WebLine, ThePageAndItsFilesComeWithThePolicyAndNothingElseIsThere) {
    start();
    struct row {
        const char* target;
        unsigned status;
        const char* type;
    };
    const row rows[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/terminal.js", 200, "text/javascript; charset=utf-8"},
        {"/xterm.js", 200, "text/javascript; charset=utf-8"},
        {"/addon-canvas.js", 200, "text/javascript; charset=utf-8"},
        {"/xterm.css", 200, "text/css; charset=utf-8"},
        {"/terminal.css", 200, "text/css; charset=utf-8"},
        {"/../etc/passwd", 404, "text/plain; charset=utf-8"},
        {"/line", 404, "text/plain; charset=utf-8"},
    };
    for (const row& r : rows) {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        http::request<http::empty_body> request(http::verb::get, r.target, 11);
        request.set(http::field::host, host());
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::response_parser<http::string_body> parser;
        parser.body_limit(4 << 20);
        http::read(stream, buffer, parser);
        response = parser.release();
        EXPECT_EQ(response.result_int(), r.status) << r.target;
        EXPECT_EQ(response[http::field::content_type], r.type) << r.target;
        EXPECT_EQ(response["Content-Security-Policy"],
                  "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
            << r.target;
        if (std::string(r.target) == "/") {
            for (const char* loaded : {"src=\"xterm.js\"", "src=\"addon-canvas.js\"", "src=\"terminal.js\"",
                                       "href=\"xterm.css\"", "href=\"terminal.css\""})
                EXPECT_NE(response.body().find(loaded), std::string::npos) << loaded;
            // Nothing from elsewhere, nothing inline.
            EXPECT_EQ(response.body().find("//"), std::string::npos);
            EXPECT_EQ(response.body().find("style="), std::string::npos);
            EXPECT_EQ(response.body().find("<script>"), std::string::npos);
        }
    }
}

}  // namespace
