// SPDX-License-Identifier: MIT
// The board's files are opened beneath the system directory only: a node
// account that puts a symbolic link there cannot have the board publish a
// file from outside it (a secret, a process's environment under /proc).
// Links that stay inside the directory are read as before. Both ways of
// holding the rule are tried: openat2, and the check of the resolved path
// used where the kernel lacks openat2.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board/beneath.h"
#include "board/board.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;

struct BoardLinks : ::testing::TestWithParam<bool> {
    temp_dir outside;
    temp_dir dir;

    void SetUp() override {
        board::use_openat2(GetParam());
        outside.write("secret", "root:$y$j9T$SECRETHASH");
        dir.write("ONLINE.PRO", record("Alice") + record("Bob") + record("Carol") + record("Dave") + record(""));
        ::mkdir(dir.file("sub").c_str(), 0755);
        dir.write("sub/act", "In a subdirectory");
        dir.write("target", "Inside");
    }
    void TearDown() override { board::use_openat2(true); }

    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
    }
};

TEST_P(BoardLinks, LinksLeavingTheDirectoryAreNotRead) {
    link(outside.file("secret"), "QUENDRIX.1");       // absolute, outside
    link("../" + outside.path.substr(outside.path.rfind('/') + 1) + "/secret", "QUENDRIX.2");  // relative, outside
    link("/proc/self/environ", "kemblaro.3");         // the reader's own environment
    link("target", "QUENDRIX.4");                     // inside
    link("sub/act", "kemblaro.5");                    // inside, below
    board::snapshot s;
    std::string error;
    std::vector<board::linked_file> linked;
    ASSERT_TRUE(board::read_board({dir.path + "/", 5}, s, error, &linked)) << error;
    ASSERT_EQ(s.rows.size(), 5u);
    const struct {
        int node;
        board::node_state state;
        const char* activity;
    } cases[] = {
        {1, board::node_state::caller, "Browsing"},  // as if there were no activity file
        {2, board::node_state::caller, "Browsing"},
        {3, board::node_state::caller, "Browsing"},  // no sysop file that opens
        {4, board::node_state::caller, "Inside"},
        {5, board::node_state::sysop, "In a subdirectory"},
    };
    for (const auto& c : cases) {
        const auto& row = s.rows[static_cast<std::size_t>(c.node - 1)];
        EXPECT_EQ(row.state, c.state) << "node " << c.node;
        EXPECT_EQ(row.activity, c.activity) << "node " << c.node;
        EXPECT_EQ(row.activity.find("SECRET"), std::string::npos);
    }
    // The links the board read are named, for the watch each second.
    ASSERT_EQ(linked.size(), 2u);
    EXPECT_EQ(linked[0].name, "QUENDRIX.4");
    EXPECT_EQ(linked[1].name, "kemblaro.5");
}

// ONLINE.PRO linked out of the directory by a node's account is an error;
// the sysop's own link (the directory owner's, or root's) is read wherever
// it leads.
TEST_P(BoardLinks, AnOnlineProLeavingTheDirectoryIsAnError) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another account than the directory's needs root to be made";
    ASSERT_EQ(::unlink(dir.file("ONLINE.PRO").c_str()), 0);
    for (const std::string& target : {outside.file("secret"), std::string("/proc/self/environ")}) {
        ::unlink(dir.file("ONLINE.PRO").c_str());
        link(target, "ONLINE.PRO");
        ASSERT_EQ(::lchown(dir.file("ONLINE.PRO").c_str(), 65534, 65534), 0);
        board::snapshot s;
        std::string error;
        EXPECT_FALSE(board::read_board({dir.path + "/", 2}, s, error)) << target;
        EXPECT_NE(error.find("leads outside the system directory"), std::string::npos) << error;
        EXPECT_TRUE(s.rows.empty());
    }
    // The sysop's own link.
    ::unlink(dir.file("ONLINE.PRO").c_str());
    outside.write("online", record("Sysop's caller"));
    link(outside.file("online"), "ONLINE.PRO");
    {
        board::snapshot s;
        std::string error;
        ASSERT_TRUE(board::read_board({dir.path + "/", 1}, s, error)) << error;
        EXPECT_EQ(s.rows.at(0).name, "Sysop's caller");
    }
    // A hard link with another name is read, and named as linked.
    ::unlink(dir.file("ONLINE.PRO").c_str());
    dir.write("online.keep", record("Erin"));
    ASSERT_EQ(::link(dir.file("online.keep").c_str(), dir.file("ONLINE.PRO").c_str()), 0);
    board::snapshot s;
    std::string error;
    std::vector<board::linked_file> linked;
    ASSERT_TRUE(board::read_board({dir.path + "/", 1}, s, error, &linked)) << error;
    EXPECT_EQ(s.rows.at(0).name, "Erin");
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].name, "ONLINE.PRO");
}

INSTANTIATE_TEST_SUITE_P(Ways, BoardLinks, ::testing::Values(true, false),
                         [](const auto& way) { return way.param ? "openat2" : "ResolvedPathCheck"; });

}  // namespace
