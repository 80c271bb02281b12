// SPDX-License-Identifier: MIT
// A node's activity where the node's account may not write the system
// directory: the real actset, run as an unprivileged account (65534 when
// the suite runs as root, as in CI; the suite's own account otherwise).
// Where no new file can be made beside the name, the node's own file is
// written in place; every write that fails, and another account's file in
// a sticky directory, is in the run log, never an end that looks like
// success with the old text left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

const bool as_root = ::geteuid() == 0;
const char* const setpriv = "/usr/bin/setpriv";
constexpr uid_t unprivileged = 65534;

enum class node_file {
    none,            // no QUENDRIX.3 yet
    own,             // the node's own, writable
    own_read_only,   // the node's own, mode 0444
    others,          // another account's, mode 0666 (root's; only as root)
    link_to_own,     // a symbolic link to a file of the node's elsewhere
    second_name,     // the node's own, with a hard link beside it
};

struct write_case {
    const char* what;
    mode_t dir_mode;     // of the system directory, owned by the suite's account (0755: not the node's to write)
    node_file file;
    const char* text_after;  // QUENDRIX.3 afterwards ("" : it is not there)
    const char* failure;     // in the run log's line; nullptr: no failure
};

const write_case cases[] = {
    {"a directory the node may not write, its own file: written in place", 0755, node_file::own, "Reading",
     nullptr},
    {"a directory the node may not write, no file yet", 0755, node_file::none, "",
     "QUENDRIX.3 not written: no new file beside it: Permission denied"},
    {"a directory the node may not write, its own read-only file", 0755, node_file::own_read_only, "OLDTEXT",
     "QUENDRIX.3 not written: Permission denied"},
    {"a directory the node may not write, a link at the name", 0755, node_file::link_to_own, "OLDTEXT",
     "QUENDRIX.3 not written"},
    {"a directory the node may not write, a file with a second name", 0755, node_file::second_name, "OLDTEXT",
     "QUENDRIX.3 not written in place: not a regular file of one name"},
    {"a directory the node may not write, another account's file that anyone may write", 0755, node_file::others,
     "OLDTEXT", "QUENDRIX.3 not written in place: it belongs to another account"},
    {"a sticky directory, another account's file", 01777, node_file::others, "OLDTEXT",
     "QUENDRIX.3 belongs to another account in a sticky directory: left alone"},
    {"a sticky directory, its own file: replaced", 01777, node_file::own, "Reading", nullptr},
    {"a directory the node may write: replaced", 0777, node_file::own, "Reading", nullptr},
};

struct stated {
    bool there = false;
    ino_t inode = 0;
};

stated stat_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, st.st_ino};
}

void own_by_node(const std::string& path) {
    if (as_root) {
        ASSERT_EQ(::lchown(path.c_str(), unprivileged, unprivileged), 0) << path;
    }
}

class RuntimeWritePermissions : public ::testing::TestWithParam<write_case> {};

TEST_P(RuntimeWritePermissions, TheActivityIsWrittenOrTheLogSaysWhyNot) {
    const write_case& c = GetParam();
    if (as_root && ::access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv to drop to an unprivileged account";
    if (c.file == node_file::others && !as_root) GTEST_SKIP() << "another account's file needs root to be made";

    temp_dir system;
    temp_dir elsewhere;  // the log, and a link's target, where the node may write
    ASSERT_EQ(::chmod(elsewhere.path.c_str(), 0777), 0);
    const std::string name = system.file("QUENDRIX.3");
    const std::string target = elsewhere.file("target");
    switch (c.file) {
        case node_file::none: break;
        case node_file::own:
        case node_file::own_read_only:
        case node_file::second_name:
            system.write("QUENDRIX.3", "OLDTEXT");
            own_by_node(name);
            if (c.file == node_file::own_read_only) {
                ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
            }
            if (c.file == node_file::second_name) {
                ASSERT_EQ(::link(name.c_str(), system.file("copy").c_str()), 0);
            }
            break;
        case node_file::others:
            system.write("QUENDRIX.3", "OLDTEXT");
            ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
            break;
        case node_file::link_to_own:
            elsewhere.write("target", "OLDTEXT");
            own_by_node(target);
            ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
            break;
    }
    // The directory belongs to the suite's account: as root, 0755 keeps the
    // node out; as the node's own account, only 0555 does.
    const mode_t dir_mode = !as_root && c.dir_mode == 0755 ? 0555 : c.dir_mode;
    ASSERT_EQ(::chmod(system.path.c_str(), dir_mode), 0);
    const stated before = stat_of(name);

    const std::string log = elsewhere.file("run.log");
    const runtime_test::environment env = {
        {"QUENDRIX_SYSTEM_DIR", system.path}, {"QUENDRIX_NODE", "3"}, {"QUENDRIX_NODES", "4"},
        {"QUENDRIX_LOG", log}};
    runtime_test::run_result r;
    if (as_root) {
        r = runtime_test::run(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                        runtime_test::program("actset"), "Reading"},
                              env);
    } else {
        r = runtime_test::run(runtime_test::program("actset"), {"Reading"}, env);
    }
    ::chmod(system.path.c_str(), 0755);  // so that the directory can be cleaned up

    EXPECT_TRUE(r.exited_with(0)) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    if (c.file == node_file::link_to_own) {
        EXPECT_EQ(elsewhere.read("target"), "OLDTEXT") << c.what << ": nothing is written through a link";
        struct stat st{};
        EXPECT_TRUE(::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.what << ": the link stays";
    } else if (c.text_after[0] == '\0') {
        EXPECT_FALSE(system.exists("QUENDRIX.3")) << c.what;
    } else {
        EXPECT_EQ(system.read("QUENDRIX.3"), c.text_after) << c.what;
    }
    if (c.file == node_file::second_name) {
        EXPECT_EQ(system.read("copy"), "OLDTEXT") << c.what;
    }
    // Written in place keeps the file; replaced makes a new one.
    const stated after = stat_of(name);
    if (c.failure == nullptr && c.dir_mode == 0755) {
        EXPECT_EQ(after.inode, before.inode) << c.what;
    }
    if (c.failure == nullptr && c.dir_mode != 0755) {
        EXPECT_NE(after.inode, before.inode) << c.what;
    }
    // Nothing is left beside the node's file.
    for (const std::string& n : system.names()) {
        EXPECT_TRUE(n == "QUENDRIX.3" || n == "copy") << c.what << ": " << n;
    }

    std::ifstream in(log, std::ios::binary);
    const std::string line{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(line.find(" actset node=3 end=done "), std::string::npos) << c.what << ": " << line;
    if (c.failure == nullptr) {
        EXPECT_EQ(line.find("failure="), std::string::npos) << c.what << ": " << line;
    } else {
        EXPECT_NE(line.find(std::string(" failure=\"") + c.failure), std::string::npos) << c.what << ": " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeWritePermissions, ::testing::ValuesIn(cases));

}  // namespace
