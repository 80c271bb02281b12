// SPDX-License-Identifier: MIT
// A CONFIG.PRO that is no readable regular file, through the real
// executable: refused at start-up with status 2 (never opened, so a FIFO
// cannot block), and passed over altogether when QUENDRIX_NODES is set.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

// Puts something unusable in the place of CONFIG.PRO and runs actset against it in a child
// process. Each config_case is run by two tests: make creates the object in a fresh system
// directory, then run_actset starts the program there. Without QUENDRIX_NODES the run must end
// with status 2 and one line of error; with it the same object must make no difference. The object
// has to exist before the program starts, and the unreadable kind needs a process that is not
// root.
enum class kind { directory, fifo, socket, unreadable };

struct config_case {
    // Doubles as the test's name suffix, so it may hold just letters, digits and underscores.
    const char* what;
    std::string name;  // as it stands in the system directory
    // Picks the branch in make and, for unreadable, whether run_actset has to drop root.
    kind made;
    // A part of the expected error line; the rest of its wording is left open.
    std::string error_mentions;
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const config_case& c, std::ostream* os) { *os << c.what; }

// Root reads any file whatever its mode: the unreadable case then runs the
// plug-in as the unprivileged user, in a directory that user may write.
const bool as_root = ::geteuid() == 0;
const char* const setpriv = "/usr/bin/setpriv";

// Returns void because the ASSERT_ macros leave the function with a plain return.
void make(const temp_dir& dir, const config_case& c) {
    const std::string path = dir.file(c.name);
    switch (c.made) {
        case kind::directory:
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
            break;
        case kind::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            break;
        case kind::socket: {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Strictly less, since the terminating zero must fit too: a 108-byte sun_path takes a
            // path of at most 107 characters.
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            // It is bind that creates the directory entry; nobody has to listen on it.
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);  // the socket's name stays in the directory
            break;
        }
        case kind::unreadable: {
            std::string record(0x200, '\0');
            record[0x1BC] = 4;
            dir.write(c.name, record);
            // The mode is taken away after the write, as a file of mode 0 could not be opened for
            // writing by an ordinary user.
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            break;
        }
    }
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
}

runtime_test::run_result run_actset(const temp_dir& dir, const config_case& c, const runtime_test::environment& extra) {
    runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path}};
    env.insert(env.end(), extra.begin(), extra.end());
    // setpriv replaces itself with actset, so the exit status and output are those of actset. The
    // "--" ends setpriv's own options.
    if (c.made == kind::unreadable && as_root)
        return runtime_test::run(setpriv,
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  runtime_test::program("actset"), "Reading"},
                                 env);
    return runtime_test::run(runtime_test::program("actset"), {"Reading"}, env);
}

class RuntimeConfigRecordKind : public ::testing::TestWithParam<config_case> {};

TEST_P(RuntimeConfigRecordKind, RefusedWithStatusTwo) {
    const config_case& c = GetParam();
    if (c.made == kind::unreadable && as_root && ::access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv";
    temp_dir dir;
    make(dir, c);
    auto r = run_actset(dir, c, {});
    EXPECT_TRUE(r.exited_with(2)) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    // The first line end must be the last character. For an empty text both sides are npos and
    // agree, so it is the prefix check that follows which rules out silence.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": one line: " << r.err;
    EXPECT_EQ(r.err.rfind("actset: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error_mentions), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(dir.exists("QUENDRIX.1")) << c.what << ": the plug-in never started";
}

TEST_P(RuntimeConfigRecordKind, NodesSettingSkipsIt) {
    const config_case& c = GetParam();
    if (c.made == kind::unreadable && as_root && ::access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv";
    temp_dir dir;
    make(dir, c);
    auto r = run_actset(dir, c, {{"QUENDRIX_NODES", "3"}});
    EXPECT_TRUE(r.exited_with(0)) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    // No QUENDRIX_NODE is passed, and the activity lands in node 1's file.
    EXPECT_EQ(dir.read("QUENDRIX.1"), "Reading") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    , RuntimeConfigRecordKind,
    ::testing::Values(config_case{"directory", "CONFIG.PRO", kind::directory, "not a regular file"},
                      config_case{"directory_in_lower_case", "config.pro", kind::directory, "not a regular file"},
                      config_case{"fifo", "CONFIG.PRO", kind::fifo, "not a regular file"},
                      config_case{"socket", "CONFIG.PRO", kind::socket, "not a regular file"},
                      config_case{"unreadable", "CONFIG.PRO", kind::unreadable, "Permission denied"}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
