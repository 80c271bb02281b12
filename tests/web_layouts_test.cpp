// SPDX-License-Identifier: MIT
// Every change reaches the open page within 2 seconds, in layouts the
// kernel's change events on the directory do not cover: an activity or
// sysop file that is a link, edited under its other name; a symbolic link
// to the system directory switched to another directory; a mount over the
// directory. The real quendrix-web, with inotify.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"

namespace {

// A step of a fixture that must succeed: a link not made would test nothing.
void must(int result, const char* what) {
    if (result != 0) throw std::runtime_error(std::string(what) + " failed");
}

using online_pro::record;
using runtime_test::temp_dir;
using web_test::client;
using web_test::web_server;

// Writes a file in place: the same inode, a new text.
void rewrite(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct layout_case {
    const char* what;
    bool needs_root;
    // Lays out the directories below `root` and gives the system directory
    // as the server is told it.
    std::function<std::string(const temp_dir& root)> lay_out;
    // The change, made where the kernel tells the server nothing.
    std::function<void(const temp_dir& root)> change;
};

void board_in(const std::string& dir, const std::string& activity) {
    rewrite(dir + "/ONLINE.PRO", record("Alice") + record(""));
    rewrite(dir + "/QUENDRIX.1", activity);
}

TEST(WebLayouts, EveryChangeShowsWithinTwoSeconds) {
    const layout_case cases[] = {
        {"an activity file with a second name outside the directory", false,
         [](const temp_dir& root) {
             ::mkdir(root.file("sys").c_str(), 0755);
             board_in(root.file("sys"), "");
             rewrite(root.file("elsewhere"), "Reading");
             ::unlink(root.file("sys/QUENDRIX.1").c_str());
             must(::link(root.file("elsewhere").c_str(), root.file("sys/QUENDRIX.1").c_str()), "link");
             return root.file("sys");
         },
         [](const temp_dir& root) { rewrite(root.file("elsewhere"), "Changed"); }},
        {"a sysop file that is a symbolic link into a subdirectory", false,
         [](const temp_dir& root) {
             ::mkdir(root.file("sys").c_str(), 0755);
             ::mkdir(root.file("sys/sysop").c_str(), 0755);
             board_in(root.file("sys"), "Reading");
             rewrite(root.file("sys/sysop/node2"), "Reading");
             must(::symlink("sysop/node2", root.file("sys/kemblaro.2").c_str()), "symlink");
             return root.file("sys");
         },
         [](const temp_dir& root) { rewrite(root.file("sys/sysop/node2"), "Changed"); }},
        {"a symbolic link to the directory switched", false,
         [](const temp_dir& root) {
             ::mkdir(root.file("a").c_str(), 0755);
             ::mkdir(root.file("b").c_str(), 0755);
             board_in(root.file("a"), "Reading");
             board_in(root.file("b"), "Other");
             must(::symlink("a", root.file("sys").c_str()), "symlink");
             return root.file("sys");
         },
         [](const temp_dir& root) {
             must(::symlink("b", root.file("sys.new").c_str()), "symlink");
             ::rename(root.file("sys.new").c_str(), root.file("sys").c_str());
             // Seen by the look; then a change in place in the new one.
             std::this_thread::sleep_for(std::chrono::milliseconds(2500));
             rewrite(root.file("b/QUENDRIX.1"), "Changed");
         }},
        {"a mount over the directory", true,
         [](const temp_dir& root) {
             ::mkdir(root.file("sys").c_str(), 0755);
             ::mkdir(root.file("other").c_str(), 0755);
             board_in(root.file("sys"), "Reading");
             board_in(root.file("other"), "Other");
             return root.file("sys");
         },
         [](const temp_dir& root) {
             ASSERT_EQ(::mount(root.file("other").c_str(), root.file("sys").c_str(), nullptr, MS_BIND, nullptr), 0);
             std::this_thread::sleep_for(std::chrono::milliseconds(2500));
             rewrite(root.file("other/QUENDRIX.1"), "Changed");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.what);
            continue;
        }
        temp_dir root;
        const std::string dir = c.lay_out(root);
        {
            web_server server(dir, {}, {{"QUENDRIX_NODES", "2"}});
            ASSERT_TRUE(server.listening()) << server.first_line;
            client stream(server.port);
            stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            ASSERT_EQ(stream.stream_head().result_int(), 200u);
            std::string seen;
            ASSERT_TRUE(stream.stream_until("Reading", seen, 2000)) << seen;
            // Past the timestamp tick of the lay-out, so that only the watch
            // finds the change.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            seen.clear();
            c.change(root);
            auto start = runtime_test::steady::now();
            EXPECT_TRUE(stream.stream_until("Changed", seen, 2000)) << seen;
            EXPECT_LE(runtime_test::milliseconds_since(start), 2000);
        }
        if (c.needs_root) ::umount2(root.file("sys").c_str(), MNT_DETACH);
    }
}

}  // namespace
