// SPDX-License-Identifier: MIT
// make demo's live web page: tools/demo.sh starts quendrix-web on the demo
// system with a history in the demo's temporary directory, shows its
// address below the board, and both end together.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/runtime_process.h"
#include "tests/web_process.h"

namespace {

TEST(WebDemo, ServesTheDemoBoardAndEndsWithIt) {
    runtime_test::temp_dir tmp;
    const std::string build_dir = std::string(QUENDRIX_BIN_DIR) + "/..";
    runtime_test::pty_session demo("/bin/bash", {std::string(QUENDRIX_SOURCE_DIR) + "/tools/demo.sh", build_dir},
                                   {{"TMPDIR", tmp.path}});
    ASSERT_TRUE(demo.read_until("To Exit Quendrix.", 20000)) << demo.output;
    ASSERT_TRUE(demo.read_until("The same board, live in a browser: http://127.0.0.1:", 5000)) << demo.output;
    ASSERT_TRUE(demo.read_until("/\0338", 2000)) << demo.output;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(demo.output, found,
                                  std::regex("The same board, live in a browser: http://127\\.0\\.0\\.1:([0-9]+)/")))
        << demo.output;
    const int port = std::stoi(found[1]);

    auto nodes = nlohmann::json::parse(web_test::client(port).get("/api/nodes").body());
    EXPECT_EQ(nodes["node_count"], 12);
    EXPECT_EQ(nodes["nodes"][0]["name"], "Sysop Demo");

    // The demo keeps a history of its callers in its own directory: the
    // first page already lists calls and charts them.
    bool listed = false;
    for (int i = 0; i < 100 && !listed; ++i) {
        auto calls = nlohmann::json::parse(web_test::client(port).get("/api/calls").body());
        listed = !calls["calls"].empty();
        if (!listed) ::usleep(50000);
    }
    EXPECT_TRUE(listed);
    auto usage = nlohmann::json::parse(web_test::client(port).get("/api/usage").body());
    EXPECT_GE(usage["bars"].back().get<int>(), 1);
    bool kept_inside = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path))
        kept_inside = kept_inside || entry.path().filename() == "history.sqlite";
    EXPECT_TRUE(kept_inside) << "the history is in the demo's temporary directory";

    // The menus' News entry has its text in the demo's system directory.
    std::string system_dir;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path)) system_dir = e.path().string() + "/system/";
    auto news = runtime_test::run(runtime_test::program("actrun"), {"Reading The News", "5", "NEWS"},
                                  {{"QUENDRIX_SYSTEM_DIR", system_dir}, {"QUENDRIX_NODE", "9"}}, "\r");
    EXPECT_NE(news.out.find("News of the Quendrix demo board"), std::string::npos) << news.out << news.err;

    demo.send("\r");
    ASSERT_TRUE(demo.wait_end(10000));
    EXPECT_TRUE(WIFEXITED(demo.status) && WEXITSTATUS(demo.status) == 0) << demo.output;
    EXPECT_THROW(web_test::client{port}, boost::system::system_error) << "the page's server ended with the board";
    EXPECT_TRUE(tmp.names().empty());
}

}  // namespace
