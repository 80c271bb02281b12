// SPDX-License-Identifier: MIT
// quendrix-web with a history under load, with clients of the test's own:
// a flood of one API question, and a board rewritten as fast as a node
// account can for 20 s. Meanwhile /healthz is asked every 20 ms and must
// answer within 50 ms at the 99th percentile; the server's peak memory may
// grow by 20 MB at most. ctest runs these with nothing beside them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_history.h"
#include "tests/web_process.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;
using web_test::client;
using web_test::web_server;

constexpr int healthz_bound_ms = 50;

// Asks /healthz on a fresh connection every 20 ms while it runs; the time
// each answer took, in milliseconds (a missing answer counts as 10 s).
struct health_prober {
    int port;
    std::atomic<bool> going{true};
    std::vector<double> took;
    std::thread thread;
    explicit health_prober(int p) : port(p) {
        thread = std::thread([this] {
            while (going) {
                auto start = std::chrono::steady_clock::now();
                bool ok = false;
                try {
                    client c(port, 10000);
                    ok = c.get("/healthz").body() == "ok\n";
                } catch (const std::exception&) {
                }
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                took.push_back(ok ? ms : 10000);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~health_prober() { finish(); }
    void finish() {
        going = false;
        if (thread.joinable()) thread.join();
    }
    double percentile(double p) {
        finish();
        if (took.empty()) return 1e9;
        std::vector<double> sorted = took;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100 * static_cast<double>(sorted.size())))];
    }
};

// The server's peak resident memory so far, in kB.
long peak_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A history of 168 hours: 20,000 calls of ten minutes on 16 nodes.
void full_week(const std::string& file, const temp_dir& dir) {
    {
        web_server server(dir.path, {"--history", file});
        ASSERT_TRUE(server.listening()) << server.first_line;
        int took = 0;
        ASSERT_TRUE(server.stop(SIGTERM, 5000, took));
    }
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
                            "INSERT INTO calls(node, sysop, name, city, start_ms, end_ms, began, ended) "
                            "SELECT i % 16 + 1, 0, 'Caller ' || i, 'Town', " + std::to_string(now) +
                            " - i * 30000 - 600000, " + std::to_string(now) + " - i * 30000, 'seen', 'left' FROM n;";
    auto r = runtime_test::run("/usr/bin/sqlite3", {file, sql}, {});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
}

// Eight clients ask /api/usage for 168 hours as fast as they are answered
// for 5 s: the answer is made once, and /healthz does not wait behind them.
TEST(WebLoad, AFloodOfOneQuestionLeavesHealthzAnswering) {
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "no sqlite3 program (Makefile TEST_PACKAGES)";
    web_test::history_board on(16);
    const temp_dir& dir = on.dir;
    const std::string& file = on.file;
    full_week(file, dir);
    web_server server(dir.path, {"--history", file});
    ASSERT_TRUE(server.listening()) << server.first_line;
    ASSERT_EQ(client(server.port).get("/api/usage?hours=168").result_int(), 200u);

    std::atomic<bool> going{true};
    std::atomic<long> answered{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 8; ++i)
        flood.emplace_back([&] {
            try {
                client c(server.port, 10000);
                while (going && c.get("/api/usage?hours=168").result_int() == 200) ++answered;
            } catch (const std::exception&) {
            }
        });
    health_prober health(server.port);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double p99 = health.percentile(99);
    going = false;
    for (auto& t : flood) t.join();
    EXPECT_LE(p99, healthz_bound_ms) << health.took.size() << " probes, " << answered << " usage answers";
    EXPECT_GT(answered, 1000);
}

// ONLINE.PRO rewritten as fast as the test can for 20 s, a new caller each
// time: the history's work is kept off the serving thread, only the newest
// board waits for it, and memory stays bounded; afterwards the history
// answers at once.
TEST(WebLoad, ABoardRewrittenAsFastAsItCanBeLeavesTheServerAnswering) {
    web_test::history_board on(4);
    const temp_dir& dir = on.dir;
    const std::string& file = on.file;
    web_server server(dir.path, {"--history", file});
    ASSERT_TRUE(server.listening()) << server.first_line;
    ASSERT_EQ(client(server.port).get("/api/calls").result_int(), 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = peak_kb(server.pid);

    std::atomic<bool> going{true};
    std::atomic<long> writes{0};
    std::thread writer([&] {
        // The writer yields the processor to the server first, as a node
        // account's process would be scheduled beside it.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        for (long i = 0; going; ++i) {
            std::string online;
            for (int node = 0; node < 4; ++node)
                online += (i + node) % 3 == 0 ? record("") : record("Caller " + std::to_string(i + node), "Town");
            dir.write("ONLINE.PRO", online);
            ++writes;
        }
    });
    health_prober health(server.port);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double p99 = health.percentile(99);
    going = false;
    writer.join();
    const long after = peak_kb(server.pid);
    EXPECT_LE(p99, healthz_bound_ms) << health.took.size() << " probes, " << writes << " writes of ONLINE.PRO";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own bookkeeping grows with every allocation
    EXPECT_LE(after - before, 20 * 1024) << "peak memory from " << before << " kB to " << after << " kB";
#else
    (void)before;
    (void)after;
#endif

    auto start = runtime_test::steady::now();
    auto calls = client(server.port, 10000).get("/api/calls");
    EXPECT_EQ(calls.result_int(), 200u);
    EXPECT_LT(runtime_test::milliseconds_since(start), 2000);
}

}  // namespace
