// SPDX-License-Identifier: MIT
// What the tests of the history ask of a running quendrix-web and of
// quendrix-who beside it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"

namespace web_test {

inline std::string config(int nodes) {
    std::string c(0x200, '\0');
    c[0x1BC] = static_cast<char>(nodes);
    return c;
}

inline runtime_test::run_result who(const runtime_test::temp_dir& dir, std::vector<std::string> arguments) {
    return runtime_test::run(runtime_test::program("quendrix-who"), std::move(arguments),
                             {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"TZ", "UTC"}});
}

inline nlohmann::json calls_of(const web_server& server, const std::string& query = "") {
    auto r = client(server.port).get("/api/calls" + query);
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    return nlohmann::json::parse(r.body(), nullptr, false);
}

// Waits until /api/calls satisfies `test`.
template <typename predicate>
bool calls_become(const web_server& server, predicate test, int timeout_ms = 3000) {
    auto start = runtime_test::steady::now();
    while (runtime_test::milliseconds_since(start) < timeout_ms) {
        if (test(calls_of(server)["calls"])) return true;
        ::usleep(20000);
    }
    return false;
}

// A system directory of `nodes` waiting nodes (CONFIG.PRO says how many)
// and the name of a history file in it.
struct history_board {
    runtime_test::temp_dir dir;
    std::string file = dir.file("history.sqlite");
    explicit history_board(int nodes) {
        dir.write("CONFIG.PRO", config(nodes));
        dir.write("ONLINE.PRO", online_pro::empty_records(nodes));
    }
};

}  // namespace web_test
