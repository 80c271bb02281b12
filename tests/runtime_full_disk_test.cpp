// SPDX-License-Identifier: MIT
// A writer on a file system that is really full: a small tmpfs mounted for
// the test (which needs root, as CI runs), filled to the last page, and the
// real actset writing a node's file there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/runtime_process.h"
#include "tests/small_tmpfs.h"

namespace {

using runtime_test::small_tmpfs;
using runtime_test::temp_dir;

runtime_test::run_result actset(const temp_dir& dir, int node, const std::string& text) {
    return runtime_test::run(runtime_test::program("actset"), {text},
                             {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", std::to_string(node)}});
}

TEST(RuntimeFullDisk, AWriterOnAFullDiskLeavesTheOldTextAndNothingElse) {
    small_tmpfs fs;
    if (!fs.mounted) GTEST_SKIP() << "no full file system to write on: " << fs.why_not;
    const temp_dir& dir = fs.mount_point;
    dir.write("QUENDRIX.1", "OLDTEXT");
    ASSERT_TRUE(fs.fill("filler"));

    const std::string text(3000, 'x');
    EXPECT_TRUE(actset(dir, 1, text).exited_with(0)) << "a write that fails passes silently";
    EXPECT_EQ(dir.read("QUENDRIX.1"), "OLDTEXT");
    EXPECT_TRUE(actset(dir, 2, text).exited_with(0));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"QUENDRIX.1", "filler"})) << "no new file, no leftovers";

    // With room again, the same write goes through.
    std::filesystem::remove(dir.file("filler"));
    EXPECT_TRUE(actset(dir, 1, text).exited_with(0));
    EXPECT_EQ(dir.read("QUENDRIX.1"), text);
}

// Written in place (a directory the node's account may not write, its own
// file in it) on a full disk: a text longer than the old one finds no room
// set aside and the old text stays whole, with the reason in the run log; a
// shorter one needs no room and is written. The node runs as an
// unprivileged account.
TEST(RuntimeFullDisk, WrittenInPlaceOnAFullDiskTheOldTextStaysWhole) {
    small_tmpfs fs;
    if (!fs.mounted) GTEST_SKIP() << "no full file system to write on: " << fs.why_not;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop to an unprivileged account";
    const temp_dir& dir = fs.mount_point;  // root's, mode 0755: no new file for the node
    temp_dir elsewhere;
    ASSERT_EQ(::chmod(elsewhere.path.c_str(), 0777), 0);
    dir.write("QUENDRIX.1", "OLD");
    ASSERT_EQ(::chown(dir.file("QUENDRIX.1").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(fs.fill("filler"));
    const std::string log = elsewhere.file("run.log");
    auto actset_as_node = [&](const std::string& text) {
        ::unlink(log.c_str());
        return runtime_test::run("/usr/bin/setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  runtime_test::program("actset"), text},
                                 {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "1"}, {"QUENDRIX_LOG", log}});
    };
    auto log_line = [&] {
        std::ifstream in(log, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };

    const std::string text(20000, 'x');
    EXPECT_TRUE(actset_as_node(text).exited_with(0));
    EXPECT_EQ(dir.read("QUENDRIX.1"), "OLD");
    EXPECT_NE(log_line().find("failure=\"QUENDRIX.1 not written in place: no room for it"), std::string::npos)
        << log_line();

    EXPECT_TRUE(actset_as_node("Hi").exited_with(0));
    EXPECT_EQ(dir.read("QUENDRIX.1"), "Hi");
    EXPECT_EQ(log_line().find("failure="), std::string::npos) << log_line();

    std::filesystem::remove(dir.file("filler"));
    EXPECT_TRUE(actset_as_node(text).exited_with(0));
    EXPECT_EQ(dir.read("QUENDRIX.1"), text);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"QUENDRIX.1"}));
}

}  // namespace
