// SPDX-License-Identifier: MIT
// quendrix-web as the real executable on loopback: its routes and headers,
// the event stream and its changes, and the attacks it must stand: a
// hostile name, oversized and slow request heads, too many streams, other
// methods; and its start-up errors and its end on a signal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;
using web_test::client;
namespace http = web_test::http;
using web_test::web_server;

constexpr char hostile_name[] = "<script>alert(1)</script>";
constexpr char policy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct WebServer : ::testing::Test {
    temp_dir dir;

    void SetUp() override {
        dir.write("ONLINE.PRO", record(hostile_name, "Bern & \"Thun\"") + record("Bob", "Oslo") + record(""));
        dir.write("QUENDRIX.1", "Reading");
        dir.write("kemblaro.3", "Maintenance");
        dir.write("CONFIG.PRO", [] {
            std::string config(0x200, '\0');
            config[0x1BC] = 3;
            return config;
        }());
    }

    std::string who_json() {
        return runtime_test::run(runtime_test::program("quendrix-who"), {"--json"}, {{"QUENDRIX_SYSTEM_DIR", dir.path}})
            .out;
    }

    // Names, sizes and change times of everything in the directory.
    std::map<std::string, std::string> directory_state() {
        std::map<std::string, std::string> state;
        for (const auto& name : dir.names()) {
            struct stat st{};
            ::lstat(dir.file(name).c_str(), &st);
            state[name] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec);
        }
        return state;
    }
};

TEST_F(WebServer, RoutesMethodsAndHeaders) {
    const auto before = directory_state();
    web_server server(dir.path);
    ASSERT_TRUE(server.listening()) << server.first_line;
    EXPECT_NE(server.first_line.find("http://127.0.0.1:"), std::string::npos) << server.first_line;

    const std::string page = client(server.port).get("/").body();
    const struct {
        http::verb method;
        const char* target;
        unsigned status;
        const char* type;  // the start of Content-Type
        std::string body;  // empty: not compared
    } cases[] = {
        {http::verb::get, "/", 200, "text/html; charset=utf-8", ""},
        {http::verb::head, "/", 200, "text/html; charset=utf-8", ""},
        {http::verb::get, "/board.js", 200, "text/javascript", ""},
        {http::verb::get, "/board.css", 200, "text/css", ""},
        {http::verb::get, "/api/nodes", 200, "application/json", who_json()},
        {http::verb::get, "/api/nodes?since=0", 200, "application/json", who_json()},
        {http::verb::get, "/healthz", 200, "text/plain", "ok\n"},
        {http::verb::get, "/index.html", 404, "text/plain", ""},
        {http::verb::get, "/api/nodes/1", 404, "text/plain", ""},
        {http::verb::get, "/../etc/passwd", 404, "text/plain", ""},
        {http::verb::post, "/", 405, "text/plain", ""},
        {http::verb::put, "/api/nodes", 405, "text/plain", ""},
        {http::verb::delete_, "/healthz", 405, "text/plain", ""},
        {http::verb::options, "/", 405, "text/plain", ""},
    };
    auto keep = std::make_unique<client>(server.port);  // one kept-alive connection
    for (const auto& c : cases) {
        const std::string what = std::string(http::to_string(c.method)) + " " + c.target;
        auto response = keep->get(c.target, c.method);
        EXPECT_EQ(response.result_int(), c.status) << what;
        EXPECT_EQ(std::string(response[http::field::content_type]).rfind(c.type, 0), 0u) << what;
        EXPECT_EQ(response["Content-Security-Policy"], policy) << what;
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff") << what;
        EXPECT_EQ(response["Referrer-Policy"], "no-referrer") << what;
        if (!c.body.empty()) {
            EXPECT_EQ(response.body(), c.body) << what;
        }
        if (c.status == 405) {
            EXPECT_EQ(response[http::field::allow], "GET, HEAD") << what;
        }
        if (c.method == http::verb::head) {
            EXPECT_EQ(response.body(), "") << what;
            EXPECT_EQ(response[http::field::content_length], std::to_string(page.size())) << what;
        }
        if (c.status == 405) keep = std::make_unique<client>(server.port);  // the server closes after a 405
    }
    // The page's script and style are its own files, nothing inline.
    // Relative to the page, so that it works below a reverse proxy's path.
    EXPECT_NE(page.find("<script src=\"board.js\" defer></script>"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"board.css\">"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<style"), std::string::npos);
    EXPECT_EQ(page.find(" style="), std::string::npos);
    EXPECT_EQ(directory_state(), before) << "the server writes nothing in the system directory";
}

// A name and a city that hold markup show as their characters, in the page
// and in the JSON.
TEST_F(WebServer, HostileTextsAreEscaped) {
    web_server server(dir.path);
    ASSERT_TRUE(server.listening());
    const std::string page = client(server.port).get("/").body();
    EXPECT_EQ(page.find(hostile_name), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("Bern &amp; &quot;Thun&quot;"), std::string::npos) << page;
    const auto nodes = nlohmann::json::parse(client(server.port).get("/api/nodes").body());
    EXPECT_EQ(nodes["nodes"][0]["name"], hostile_name);
}

TEST_F(WebServer, EventStreamCarriesEveryChange) {
    web_server server(dir.path);
    ASSERT_TRUE(server.listening());
    client stream(server.port);
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto head = stream.stream_head();
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head[http::field::content_type], "text/event-stream");
    EXPECT_EQ(head["X-Accel-Buffering"], "no");
    EXPECT_EQ(head["Content-Security-Policy"], policy);
    EXPECT_EQ(head["X-Content-Type-Options"], "nosniff");

    std::string seen;
    const std::string json = who_json();
    ASSERT_TRUE(stream.stream_until("\n\n", seen, 2000)) << seen;
    EXPECT_EQ(seen.rfind("event: board\n", 0), 0u) << seen;
    // The event's id: the time of the change, in milliseconds since 1970.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    std::size_t id_at = seen.find("\nid: ");
    ASSERT_NE(id_at, std::string::npos) << seen;
    const long long id = std::atoll(seen.c_str() + id_at + 5);
    EXPECT_LE(id, now_ms);
    EXPECT_GE(id, now_ms - 10000);
    EXPECT_NE(seen.find("\ndata: " + json.substr(0, json.size() - 1) + "\n\n"), std::string::npos) << seen;

    // An activity file changed on disk reaches the stream within 2 seconds.
    seen.clear();
    auto start = runtime_test::steady::now();
    dir.write("QUENDRIX.2", "Downloading");
    ASSERT_TRUE(stream.stream_until("Downloading", seen, 2000)) << seen;
    EXPECT_LE(runtime_test::milliseconds_since(start), 2000);
    EXPECT_NE(seen.find("event: change\n"), std::string::npos) << "the changed row, not the board";

    // ONLINE.PRO gone: the board is unavailable (and says so), then back.
    seen.clear();
    const std::string online = dir.read("ONLINE.PRO");
    ::unlink(dir.file("ONLINE.PRO").c_str());
    ASSERT_TRUE(stream.stream_until("event: unavailable\n", seen, 2000)) << seen;
    auto unavailable = client(server.port).get("/api/nodes");
    EXPECT_EQ(unavailable.result_int(), 503u);
    EXPECT_NE(nlohmann::json::parse(unavailable.body())["error"].get<std::string>().find("ONLINE.PRO"), std::string::npos);
    EXPECT_NE(client(server.port).get("/").body().find("the board cannot be read"), std::string::npos);
    seen.clear();
    dir.write("ONLINE.PRO", online);
    ASSERT_TRUE(stream.stream_until("event: board\n", seen, 2000)) << seen;
    EXPECT_EQ(client(server.port).get("/api/nodes").body(), who_json());
}

// A system directory replaced under the server (restored from a backup,
// say) is followed all the same: the look each second finds it, and the
// kernel is asked to tell of its changes from then on.
TEST_F(WebServer, FollowsADirectoryReplacedUnderIt) {
    temp_dir parent;
    const std::string system = parent.file("system");
    ASSERT_EQ(::rename(dir.path.c_str(), system.c_str()), 0);
    dir.path = system;  // so that the fixture removes it
    web_server server(system);
    ASSERT_TRUE(server.listening());
    client stream(server.port);
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(stream.stream_head().result_int(), 200u);
    std::string seen;
    ASSERT_TRUE(stream.stream_until("Reading", seen, 2000));

    ASSERT_EQ(::rename(system.c_str(), parent.file("old").c_str()), 0);
    ASSERT_EQ(::mkdir(system.c_str(), 0755), 0);
    std::ofstream(system + "/ONLINE.PRO", std::ios::binary) << record("Carol", "Rome");
    std::ofstream(system + "/QUENDRIX.1", std::ios::binary) << "Restored";
    seen.clear();
    EXPECT_TRUE(stream.stream_until("Restored", seen, 2000)) << seen;
    // ...and its changes after that.
    std::ofstream(system + "/QUENDRIX.1", std::ios::binary | std::ios::trunc) << "Voting";
    seen.clear();
    EXPECT_TRUE(stream.stream_until("Voting", seen, 2000)) << seen;
}

// One stream more than --max-streams gets 503; the server goes on serving,
// and a stream that ends makes room.
TEST_F(WebServer, StreamLimit) {
    web_server server(dir.path, {"--max-streams", "2"});
    ASSERT_TRUE(server.listening());
    auto open_stream = [&](client& c) {
        c.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return c.stream_head().result_int();
    };
    auto first = std::make_unique<client>(server.port);
    client second(server.port);
    ASSERT_EQ(open_stream(*first), 200u);
    ASSERT_EQ(open_stream(second), 200u);
    // One thread serves them all; the board is read on one more.
    std::ifstream process_status("/proc/" + std::to_string(server.pid) + "/status");
    std::string line;
    while (std::getline(process_status, line) && line.rfind("Threads:", 0) != 0) {
    }
    EXPECT_EQ(line, "Threads:\t2");
    client third(server.port);
    third.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto refused = third.receive();
    EXPECT_EQ(refused.result_int(), 503u);
    EXPECT_EQ(refused[http::field::retry_after], "10");
    EXPECT_EQ(client(server.port).get("/healthz").body(), "ok\n");
    EXPECT_EQ(client(server.port).get("/api/nodes").result_int(), 200u);

    first.reset();  // the client goes away
    unsigned status = 0;
    for (int attempt = 0; attempt < 20 && status != 200; ++attempt) {
        client next(server.port);
        next.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        status = next.stream_head().result_int();
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200u);
}

// Request heads bounded in size: a large one gets 431, one within the bound
// is served. Malformed requests and a body on GET get 400.
TEST_F(WebServer, RequestHeadsBoundedInSize) {
    web_server server(dir.path);
    ASSERT_TRUE(server.listening());
    const struct {
        const char* what;
        std::string request;
        unsigned status;
    } cases[] = {
        {"a head of 16 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(16 * 1024, 'a') + "\r\n\r\n", 431},
        {"a head of 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1024 * 1024, 'a') + "\r\n\r\n", 431},
        {"many small fields", "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
             std::string fields;
             for (int i = 0; i < 2000; ++i) fields += "X-" + std::to_string(i) + ": y\r\n";
             return fields;
         }() + "\r\n", 431},
        {"a head of 6 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(6 * 1024, 'a') + "\r\n\r\n", 200},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"a GET with a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
    };
    for (const auto& c : cases) {
        client one(server.port);
        // The server may answer and close before it has read everything.
        boost::system::error_code ignored;
        web_test::asio::write(one.socket, web_test::asio::buffer(c.request), ignored);
        EXPECT_EQ(one.receive().result_int(), c.status) << c.what;
    }
    EXPECT_EQ(client(server.port).get("/healthz").body(), "ok\n");
}

// A client that sends no complete head within the head timeout is closed,
// also when it trickles bytes; the others are served meanwhile.
TEST_F(WebServer, SlowHeadsAreClosed) {
    web_server server(dir.path, {"--head-timeout", "0.4"});
    ASSERT_TRUE(server.listening());
    client silent(server.port);
    client trickling(server.port);
    client kept(server.port);
    EXPECT_EQ(kept.get("/healthz").body(), "ok\n");  // then idle on a kept-alive connection
    std::thread drip([&] {
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        boost::system::error_code ignored;
        for (std::size_t i = 0; i < 40; ++i) {
            web_test::asio::write(trickling.socket, web_test::asio::buffer(head.substr(i % head.size(), 1)), ignored);
            if (ignored) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(client(server.port).get("/healthz").body(), "ok\n");
    int took = 0;
    EXPECT_TRUE(silent.closed_within(3000, took));
    EXPECT_GE(took, 300);
    EXPECT_LE(took, 1500);
    EXPECT_TRUE(trickling.closed_within(3000, took));
    EXPECT_TRUE(kept.closed_within(3000, took));
    drip.join();
    EXPECT_EQ(client(server.port).get("/healthz").body(), "ok\n");
}

TEST_F(WebServer, DefaultHeadTimeoutIsTenSeconds) {
    web_server server(dir.path);
    ASSERT_TRUE(server.listening());
    client silent(server.port);
    int took = 0;
    ASSERT_TRUE(silent.closed_within(13000, took));
    EXPECT_GE(took, 9500);
    EXPECT_LE(took, 11500);
}

// SIGTERM and SIGINT end the server cleanly within a second, with streams,
// kept-alive and half-sent requests open.
TEST_F(WebServer, SignalsEndItWithinASecond) {
    for (int signal : {SIGTERM, SIGINT}) {
        web_server server(dir.path);
        ASSERT_TRUE(server.listening());
        std::vector<std::unique_ptr<client>> open;
        for (int i = 0; i < 3; ++i) {
            open.push_back(std::make_unique<client>(server.port));
            open.back()->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            ASSERT_EQ(open.back()->stream_head().result_int(), 200u);
        }
        open.push_back(std::make_unique<client>(server.port));
        open.back()->send("GET / HTTP/1.1\r\nHo");
        open.push_back(std::make_unique<client>(server.port));
        EXPECT_EQ(open.back()->get("/healthz").body(), "ok\n");
        int took = 0;
        ASSERT_TRUE(server.stop(signal, 3000, took)) << strsignal(signal);
        EXPECT_LE(took, 1000) << strsignal(signal);
        EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0) << strsignal(signal);
        int ignored = 0;
        for (auto& c : open) EXPECT_TRUE(c->closed_within(1000, ignored));
    }
}

TEST_F(WebServer, StartUpErrors) {
    temp_dir empty;
    web_server taken(dir.path);
    ASSERT_TRUE(taken.listening());
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        runtime_test::environment env;
        int status;
        const char* err_has;
    } cases[] = {
        {"no such directory", {}, {{"QUENDRIX_SYSTEM_DIR", empty.path + "/gone"}}, 2, "No such file or directory"},
        {"a file, not a directory", {}, {{"QUENDRIX_SYSTEM_DIR", dir.file("QUENDRIX.1")}}, 2, "not a directory"},
        {"a node count refused", {}, {{"QUENDRIX_NODES", "abc"}}, 2, "QUENDRIX_NODES=abc"},
        {"--listen without a port", {"--listen", "127.0.0.1"}, {}, 2, "--listen wants HOST:PORT"},
        {"--listen with a port beyond 65535", {"--listen", "127.0.0.1:70000"}, {}, 2, "--listen wants HOST:PORT"},
        {"a port in use", {"--listen", "127.0.0.1:" + std::to_string(taken.port)}, {}, 1, "cannot listen on"},
        {"an address not to be had", {"--listen", "192.0.2.1:8023"}, {}, 1, "cannot listen on"},
        {"--max-streams 0", {"--max-streams", "0"}, {}, 2, "--max-streams"},
        {"--head-timeout not a number", {"--head-timeout", "soon"}, {}, 2, "--head-timeout"},
        {"--read-deadline of nothing", {"--read-deadline", "0"}, {}, 2, "--read-deadline"},
        {"an empty file name", {"--access-log", ""}, {}, 2, "--access-log wants a file"},
        {"an unknown option", {"--port", "80"}, {}, 2, "unknown option --port"},
    };
    // Settings only the plug-ins use are not looked at.
    web_server served(dir.path, {}, {{"QUENDRIX_CHARSET", "ebcdic"}, {"QUENDRIX_DROPFILE", "/nowhere"}});
    EXPECT_TRUE(served.listening()) << served.first_line;
    for (const auto& c : cases) {
        runtime_test::environment env = c.env;
        bool dir_given = false;
        for (const auto& [name, value] : env) dir_given = dir_given || name == "QUENDRIX_SYSTEM_DIR";
        if (!dir_given) env.emplace_back("QUENDRIX_SYSTEM_DIR", dir.path);
        auto r = runtime_test::run(runtime_test::program("quendrix-web"), c.arguments, env, "", 5000);
        EXPECT_TRUE(r.exited_with(c.status)) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": one line: " << r.err;
    }
    auto help = runtime_test::run(runtime_test::program("quendrix-web"), {"--help"}, {});
    EXPECT_TRUE(help.exited_with(0));
    EXPECT_EQ(help.out.rfind("Usage: quendrix-web", 0), 0u);
    auto version = runtime_test::run(runtime_test::program("quendrix-web"), {"--version"}, {});
    EXPECT_EQ(version.out, "quendrix-web (Quendrix) 2.11\n");
}

}  // namespace

namespace {

// A board no caller has called yet has no ONLINE.PRO: the server serves
// all the same, reports the board as unavailable, and shows it as soon as
// the file comes.
TEST_F(WebServer, AFreshBoardServesAndShowsOnlinePROOnceItComes) {
    temp_dir fresh;
    web_server server(fresh.path);
    ASSERT_TRUE(server.listening()) << server.first_line;
    EXPECT_EQ(client(server.port).get("/healthz").body(), "ok\n");
    auto nodes = client(server.port).get("/api/nodes");
    EXPECT_EQ(nodes.result_int(), 503u);
    EXPECT_NE(nodes.body().find("ONLINE.PRO"), std::string::npos) << nodes.body();
    EXPECT_NE(client(server.port).get("/").body().find("not live: the board cannot be read"), std::string::npos);
    client stream(server.port);
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(stream.stream_head().result_int(), 200u);
    std::string seen;
    ASSERT_TRUE(stream.stream_until("\n\n", seen, 2000));
    EXPECT_EQ(seen.rfind("event: unavailable\n", 0), 0u) << seen;

    fresh.write("ONLINE.PRO", record("Carol", "Rome"));
    seen.clear();
    EXPECT_TRUE(stream.stream_until("Carol", seen, 2500)) << seen;
    EXPECT_EQ(client(server.port).get("/api/nodes").result_int(), 200u);
}

}  // namespace

namespace {

// A node account's link to the server's own environment publishes nothing:
// the file is not read, the page shows the node as without an activity.
TEST_F(WebServer, LinksLeavingTheDirectoryAreNotPublished) {
    ASSERT_EQ(::unlink(dir.file("QUENDRIX.1").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/environ", dir.file("QUENDRIX.1").c_str()), 0);
    web_server server(dir.path, {}, {{"QUENDRIX_SECRET_FOR_TEST", "do-not-publish"}});
    ASSERT_TRUE(server.listening());
    for (const char* target : {"/api/nodes", "/"}) {
        auto r = client(server.port).get(target);
        EXPECT_EQ(r.result_int(), 200u) << target;
        EXPECT_EQ(r.body().find("do-not-publish"), std::string::npos) << target;
        EXPECT_EQ(r.body().find("QUENDRIX_SYSTEM_DIR"), std::string::npos) << target;
        EXPECT_NE(r.body().find("Browsing"), std::string::npos) << target;
    }
}

}  // namespace
