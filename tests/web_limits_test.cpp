// SPDX-License-Identifier: MIT
// quendrix-web as a sysop deploys it, against clients that do not play
// fair: message framing that could smuggle a request, one address that
// would hold every stream, a stream whose client takes nothing, silent
// connections past the descriptor limit; and what it tells the sysop: its
// log lines, its access log, SIGHUP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"
#include "web/access_log.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;
using web_test::client;
namespace http = web_test::http;
using web_test::web_server;

struct WebLimits : ::testing::Test {
    temp_dir dir;
    void SetUp() override {
        dir.write("ONLINE.PRO", record("Alice", "Bern") + record("Bob", "Oslo"));
        dir.write("QUENDRIX.1", "Reading");
    }
};

// A raw connection from a chosen loopback address.
int connect_from(const char* source, int port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    struct sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &at.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    at.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Everything the peer sends until it closes or `timeout_ms` pass; `closed`
// tells which.
std::string read_to_end(int fd, int timeout_ms, bool& closed) {
    std::string all;
    closed = false;
    auto start = runtime_test::steady::now();
    for (;;) {
        int left = timeout_ms - runtime_test::milliseconds_since(start);
        if (left <= 0) return all;
        struct pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) continue;
        char area[4096];
        ssize_t n = ::recv(fd, area, sizeof area, 0);
        if (n <= 0) {
            closed = true;
            return all;
        }
        all.append(area, static_cast<std::size_t>(n));
    }
}

// The status of an /events request from `source` (0: no answer).
unsigned open_stream(int port, const char* source, const std::string& extra_headers, int& fd) {
    fd = connect_from(source, port);
    if (fd < 0) return 0;
    send_all(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    std::string head;
    auto start = runtime_test::steady::now();
    while (head.find("\r\n\r\n") == std::string::npos && runtime_test::milliseconds_since(start) < 3000) {
        struct pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) break;
        head += c;
    }
    return head.size() > 12 ? static_cast<unsigned>(std::atoi(head.c_str() + 9)) : 0;
}

// What the server wrote on standard error so far.
std::string errors_of(const web_server& server) {
    std::string all;
    for (;;) {
        struct pollfd p{server.err, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return all;
        char area[4096];
        ssize_t n = ::read(server.err, area, sizeof area);
        if (n <= 0) return all;
        all.append(area, static_cast<std::size_t>(n));
    }
}

// A request whose framing is not plain is refused and its connection
// closed: what follows it is never read as a request of its own.
TEST_F(WebLimits, MessageFramingIsPlainOrRefused) {
    web_server server(dir.path);
    ASSERT_TRUE(server.listening());
    const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* what;
        std::string head;
        unsigned status;  // 0: 400 or 501
    } cases[] = {
        {"gzip alone", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked, then identity", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
        {"a coding named like chunked", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
        {"gzip, then chunked", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"chunked over two fields",
         "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"a length beside a coding",
         "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HTTP/1.0 with two Hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_from("127.0.0.1", server.port);
        ASSERT_GE(fd, 0);
        send_all(fd, c.head + smuggled);
        bool closed = false;
        std::string answer = read_to_end(fd, 3000, closed);
        ::close(fd);
        EXPECT_TRUE(closed) << answer;
        EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
        EXPECT_EQ(std::atoi(answer.c_str() + 9), static_cast<int>(c.status)) << answer;
        EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << "a second answer: " << answer;
        EXPECT_EQ(answer.find("ok\n"), std::string::npos) << answer;
    }
    // HTTP/1.0 needs no Host.
    int fd = connect_from("127.0.0.1", server.port);
    send_all(fd, "GET /healthz HTTP/1.0\r\n\r\n");
    bool closed = false;
    std::string answer = read_to_end(fd, 3000, closed);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
}

// No address holds more than --max-streams-per-address streams; a proxy on
// loopback names its clients in X-Forwarded-For, and each counts apart
// (an IPv6 one by its /64 network).
TEST_F(WebLimits, StreamsPerAddress) {
    web_server server(dir.path, {"--max-streams-per-address", "2", "--max-streams", "20"});
    ASSERT_TRUE(server.listening());
    std::vector<int> open;
    auto stream = [&](const char* source, const std::string& headers) {
        int fd = -1;
        unsigned status = open_stream(server.port, source, headers, fd);
        open.push_back(fd);
        return status;
    };
    EXPECT_EQ(stream("127.0.0.1", ""), 200u);
    EXPECT_EQ(stream("127.0.0.1", ""), 200u);
    EXPECT_EQ(stream("127.0.0.1", ""), 503u);
    EXPECT_EQ(stream("127.0.0.2", ""), 503u);  // every loopback address is one
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 192.0.2.7\r\n"), 200u);
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 10.1.1.1, 192.0.2.7\r\n"), 200u);
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 192.0.2.7\r\n"), 503u);
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 192.0.2.8\r\n"), 200u);
    // IPv6 clients count by their /64 network.
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 2001:db8::1\r\n"), 200u);
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 2001:db8::2\r\n"), 200u);
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 2001:db8::3\r\n"), 503u);
    // Differs from 2001:db8::1 in bits 64-79 only: the same /64.
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 2001:db8::1:0:0:1\r\n"), 503u);
    EXPECT_EQ(stream("127.0.0.3", "X-Forwarded-For: 2001:db8:0:1::1\r\n"), 200u);
    // A stream that ends gives its address's place back.
    ::close(open[0]);
    open[0] = -1;
    unsigned status = 0;
    for (int attempt = 0; attempt < 40 && status != 200; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = stream("127.0.0.1", "");
    }
    EXPECT_EQ(status, 200u);
    for (int fd : open)
        if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string errors = errors_of(server);
    EXPECT_NE(errors.find("refused 1 client: too many event streams from one address"), std::string::npos) << errors;
}

// A client that takes nothing, on a board whose event fits the server's
// buffers but not the client's window: the write ends at once, the bytes
// stay unsent, and the stream is closed after the write timeout.
TEST_F(WebLimits, AStreamWhoseClientTakesNothingIsClosed) {
    std::string online;
    for (int k = 0; k < 60; ++k) online += record("Caller number " + std::to_string(k) + " of many", "Somewhere far");
    dir.write("ONLINE.PRO", online);
    web_server server(dir.path, {"--max-streams", "1", "--write-timeout", "1"}, {{"QUENDRIX_NODES", "60"}});
    ASSERT_TRUE(server.listening());
    const auto size = client(server.port).get("/api/nodes").body().size();
    ASSERT_GT(size, 6000u);
    ASSERT_LT(size, 12000u);
    int stuck = connect_from("127.0.0.1", server.port, 1024);
    send_all(stuck, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The one slot is taken; it is given back once the stream is closed.
    unsigned status = 0;
    int fd = -1;
    auto start = runtime_test::steady::now();
    while (status != 200 && runtime_test::milliseconds_since(start) < 6000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (fd >= 0) ::close(fd);
        status = open_stream(server.port, "127.0.0.2", "", fd);
    }
    EXPECT_EQ(status, 200u);
    EXPECT_GE(runtime_test::milliseconds_since(start), 900);
    if (fd >= 0) ::close(fd);
    ::close(stuck);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(errors_of(server).find("took nothing within the write timeout"), std::string::npos);
}

// quendrix-web started under a descriptor limit of 100 soft, 200 hard
// (prlimit), with `arguments` besides; killed at the end.
struct limited_server {
    pid_t pid = -1;
    int out = -1;
    int port = 0;
    std::string first;
    limited_server(const std::string& prlimit, const temp_dir& dir, const std::vector<std::string>& arguments) {
        int o[2];
        if (::pipe(o) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(o[1], 1);
            ::close(o[0]);
            ::close(o[1]);
            std::vector<std::string> words = {"--nofile=100:200", "--", runtime_test::program("quendrix-web"),
                                              "--listen", "127.0.0.1:0"};
            words.insert(words.end(), arguments.begin(), arguments.end());
            runtime_test::exec_child(prlimit, words, {{"QUENDRIX_SYSTEM_DIR", dir.path}}, "");
        }
        ::close(o[1]);
        out = o[0];
        while (first.find('\n') == std::string::npos) {
            struct pollfd p{out, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 5000) <= 0 || ::read(out, &c, 1) != 1) return;
            first += c;
        }
        port = std::atoi(first.c_str() + first.rfind(':') + 1);
    }
    ~limited_server() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (out >= 0) ::close(out);
    }
};

std::string prlimit_program() {
    for (const char* p : {"/usr/bin/prlimit", "/bin/prlimit"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// The soft limit of descriptors is raised to the hard one, and silent
// connections past it do not keep /healthz from answering. The server is
// started with low limits of its own (prlimit).
TEST_F(WebLimits, SilentConnectionsPastTheDescriptorLimit) {
    const std::string prlimit = prlimit_program();
    if (prlimit.empty()) GTEST_SKIP() << "needs prlimit (util-linux)";
    limited_server server(prlimit, dir, {"--head-timeout", "60"});
    ASSERT_GT(server.port, 0) << server.first;
    std::ifstream limits("/proc/" + std::to_string(server.pid) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    EXPECT_NE(line.find("200                  200"), std::string::npos) << line;

    std::vector<int> silent;
    for (int i = 0; i < 300; ++i) {
        int fd = connect_from("127.0.0.1", server.port);
        if (fd >= 0) silent.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = runtime_test::steady::now();
    client health(server.port, 10000);
    EXPECT_EQ(health.get("/healthz").body(), "ok\n");
    EXPECT_LT(runtime_test::milliseconds_since(start), 5000);
    for (int fd : silent) ::close(fd);
}

// A stream's slot can always be taken back: when every stream is taken,
// the oldest stream of the address holding the most makes room for a
// client holding fewer (also at the descriptor limit), and a stream ends
// after its age, telling the page to open another.
TEST_F(WebLimits, EveryStreamSlotCanBeTakenBack) {
    {
        SCOPED_TRACE("every stream taken by one address that reads nothing");
        web_server server(dir.path, {"--max-streams", "4", "--write-timeout", "3"});
        ASSERT_TRUE(server.listening());
        std::vector<int> taken;
        for (int i = 0; i < 4; ++i) {
            int fd = -1;
            EXPECT_EQ(open_stream(server.port, "127.0.0.1", "X-Forwarded-For: 192.0.2.66\r\n", fd), 200u);
            taken.push_back(fd);
        }
        int fd = -1;
        EXPECT_EQ(open_stream(server.port, "127.0.0.1", "X-Forwarded-For: 192.0.2.7\r\n", fd), 200u);
        bool closed = false;
        read_to_end(taken[0], 2000, closed);
        EXPECT_TRUE(closed) << "the oldest stream of the busiest address";
        EXPECT_NE(server.errors_until("to make room", 1000)
                      .find("the oldest event stream of the busiest address was closed to make room (--max-streams) "
                            "(the last from 192.0.2.66)"),
                  std::string::npos)
            << server.errors;
        // The address holding one of the four cannot take another's.
        int again = -1;
        EXPECT_EQ(open_stream(server.port, "127.0.0.1", "X-Forwarded-For: 192.0.2.7\r\n", again), 200u);
        int refused = -1;
        EXPECT_EQ(open_stream(server.port, "127.0.0.1", "X-Forwarded-For: 192.0.2.7\r\n", refused), 503u);
        for (int f : taken) ::close(f);
        for (int f : {fd, again, refused}) ::close(f);
    }
    {
        SCOPED_TRACE("a stream ends after its age");
        web_server server(dir.path, {"--max-stream-age", "2"});
        ASSERT_TRUE(server.listening());
        int fd = -1;
        ASSERT_EQ(open_stream(server.port, "127.0.0.1", "", fd), 200u);
        auto start = runtime_test::steady::now();
        bool closed = false;
        const std::string sent = read_to_end(fd, 6000, closed);
        EXPECT_TRUE(closed);
        EXPECT_GE(runtime_test::milliseconds_since(start), 1500);
        EXPECT_NE(sent.find("event: again\ndata: {}\n\n"), std::string::npos) << sent;
        ::close(fd);
    }
    const std::string prlimit = prlimit_program();
    if (prlimit.empty()) GTEST_SKIP() << "needs prlimit (util-linux)";
    {
        SCOPED_TRACE("streams up to the descriptor limit");
        limited_server server(prlimit, dir, {"--max-streams", "1000", "--max-streams-per-address", "1000"});
        ASSERT_GT(server.port, 0) << server.first;
        std::vector<int> streams;
        for (int i = 0; i < 200; ++i) {
            int fd = -1;
            if (open_stream(server.port, "127.0.0.1", "", fd) != 200) {
                ::close(fd);
                break;
            }
            streams.push_back(fd);
        }
        EXPECT_GT(streams.size(), 100u);
        client health(server.port, 5000);
        EXPECT_EQ(health.get("/healthz").body(), "ok\n");
        for (int fd : streams) ::close(fd);
    }
}

// SIGHUP ends nothing and opens the access log again (after a rotation);
// the log lines tell the board's changes, the limits' refusals and the end.
TEST_F(WebLimits, SignalsLogLinesAndTheAccessLog) {
    temp_dir logs;
    const std::string log = logs.file("access.log");
    web_server server(dir.path, {"--access-log", log});
    ASSERT_TRUE(server.listening());
    {
        client c(server.port);
        http::request<http::empty_body> request{http::verb::get, "/healthz", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::user_agent, "agent \"quoted\" \\ caf\xc3\xa9");
        http::write(c.socket, request);
        EXPECT_EQ(c.receive().body(), "ok\n");
    }
    // What standard error says, waited for up to 5 s.
    std::string errors;
    auto logged = [&](const std::string& text) {
        auto start = runtime_test::steady::now();
        while (errors.find(text) == std::string::npos && runtime_test::milliseconds_since(start) < 5000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            errors += errors_of(server);
        }
        return errors.find(text) != std::string::npos;
    };
    ASSERT_EQ(::rename(log.c_str(), logs.file("access.log.1").c_str()), 0);
    ::kill(server.pid, SIGHUP);
    EXPECT_TRUE(logged("SIGHUP: the access log")) << errors;
    EXPECT_EQ(client(server.port).get("/nowhere").result_int(), 404u);  // still serving
    ::unlink(dir.file("ONLINE.PRO").c_str());
    EXPECT_TRUE(logged("the board is unavailable: cannot open")) << errors;
    dir.write("ONLINE.PRO", record("Carol"));
    EXPECT_TRUE(logged("the board is available again")) << errors;
    int took = 0;
    ASSERT_TRUE(server.stop(SIGTERM, 3000, took));
    EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0);

    const std::string before = logs.read("access.log.1");
    EXPECT_NE(before.find("127.0.0.1 - - ["), std::string::npos) << before;
    EXPECT_NE(before.find("] \"GET /healthz HTTP/1.1\" 200 3 \"-\" \"agent \\x22quoted\\x22 \\x5c caf\\xc3\\xa9\""),
              std::string::npos)
        << before;
    EXPECT_EQ(before.find("/nowhere"), std::string::npos);
    const std::string after = logs.read("access.log");
    EXPECT_NE(after.find("\"GET /nowhere HTTP/1.1\" 404 "), std::string::npos) << after;

    errors += errors_of(server);
    EXPECT_NE(errors.find("stopping on SIGTERM"), std::string::npos) << errors;
}

// A rotation moves the access log away and then asks for it to be opened
// again: every line of an answer given before the asking is in the file
// moved away, whatever the writing thread had taken by then, and every line
// after it in the new one.
TEST(WebAccessLog, LinesBeforeAReopenStayInTheFileMovedAway) {
    temp_dir logs;
    web::access_log log;
    std::string error;
    ASSERT_TRUE(log.open(logs.file("access.log"), error)) << error;
    const int before = 5000;  // enough that the writer is still at them when the reopen is asked for
    for (int i = 0; i < before; ++i) log.write("before " + std::to_string(i));
    ASSERT_EQ(::rename(logs.file("access.log").c_str(), logs.file("access.log.1").c_str()), 0);
    log.reopen();
    log.write("after");
    log.close();
    const std::string old_file = logs.read("access.log.1"), new_file = logs.read("access.log");
    EXPECT_EQ(std::count(old_file.begin(), old_file.end(), '\n'), before);
    EXPECT_NE(old_file.find("before " + std::to_string(before - 1) + "\n"), std::string::npos);
    EXPECT_EQ(new_file, "after\n");
}

}  // namespace
