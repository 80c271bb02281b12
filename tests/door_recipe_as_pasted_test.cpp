// SPDX-License-Identifier: MIT
// The door recipe as a new sysop pastes it: the block of docs/door-recipe.md
// between its markers, run by a shell as it stands, on a machine where the
// package's files are installed and /srv and /var/log are empty; then a
// caller telnets in, gets a node, sees the board and says goodbye, and the
// call is in the caller log. The machine is a mount and network namespace
// of the test's own: /srv and /var/log are empty file systems there, /etc
// takes the account the recipe makes on a layer that goes with the
// namespace, /usr has this build's install laid over it, and 127.0.0.1:2323
// is a loopback of its own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/door_recipe.h"
#include "tests/runtime_process.h"

namespace {

using door_recipe::file_text;
using runtime_test::run;
using runtime_test::temp_dir;

const std::string source_dir = QUENDRIX_SOURCE_DIR;

// The lines of the fenced block between "<!-- recipe: begin -->" and
// "<!-- recipe: end -->", or empty when the document lacks them.
std::string recipe_block(const std::string& document) {
    const std::string begin = "<!-- recipe: begin -->", end = "<!-- recipe: end -->";
    const std::size_t from = document.find(begin), to = document.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return "";
    std::istringstream lines(document.substr(from + begin.size(), to - from - begin.size()));
    std::string block;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0) {
            inside = !inside;
            continue;
        }
        if (inside) block += line + "\n";
    }
    return block;
}

// Everything in the namespace, in a child of the test: its output goes to
// files the test reads after it ended.
int in_own_machine(const temp_dir& work, const std::string& installed, const std::string& block) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return 10;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    const std::string layer = work.file("layer");
    const std::string setup =
        "set -e\n"
        "mount -t tmpfs -o size=16m,mode=0755 quendrix-srv /srv\n"
        "mount -t tmpfs -o size=16m,mode=0755 quendrix-log /var/log\n"
        "mount -t tmpfs -o size=16m quendrix-layer " + layer + "\n"
        "mkdir " + layer + "/upper " + layer + "/work\n"
        "mount -t overlay quendrix-etc -o lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work /etc\n"
        "mount -t overlay quendrix-usr -o lowerdir=" + installed + "/usr/local:/usr /usr\n"
        "ip link set lo up\n";
    auto prepared = run("/bin/bash", {"-c", setup}, {});
    std::ofstream(work.file("setup.log")) << prepared.out << prepared.err;
    if (!prepared.exited_with(0)) return 12;

    // The block as pasted, in a shell that stops at the first command that
    // fails; what it leaves running (the front end) runs on.
    door_recipe::group_process shell("/bin/bash", {"-e", "-c", block}, work.file("shell.log"));
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = door_recipe::accepts(2323);
        if (!up) ::usleep(20000);
    }
    std::ofstream transcript(work.file("caller.txt"), std::ios::binary);
    if (!up) return 13;
    {
        door_recipe::caller zoe(2323);
        const bool on = zoe.log_on("Zoe Sysop", "Lisbon", 1);
        zoe.send("1");
        const bool board = on && zoe.read_until("Zoe Sysop", 8000) && zoe.read_until("Lisbon", 2000);
        zoe.send("\r");
        zoe.read_until("Your choice:", 5000);
        zoe.send("g");
        zoe.read_until("Goodbye.", 5000);
        zoe.closed(5000);
        transcript << zoe.seen;
        if (!on) return 14;
        if (!board) return 15;
    }
    // The caller log's line is written as the call ends.
    door_recipe::eventually([] { return file_text("/var/log/quendrix/calls.log").find("end=goodbye") != std::string::npos; });
    std::ofstream(work.file("calls.log")) << file_text("/var/log/quendrix/calls.log");
    struct stat st{};
    std::ofstream(work.file("modes")) << (::stat("/srv/bbs/quendrix", &st) == 0 ? st.st_mode & 07777 : 0) << "\n";
    shell.stop();
    return 0;
}

TEST(DoorRecipeAsPasted, ABoardFromEmptySrvAndVarLogTakesACall) {
    const std::string document = file_text(source_dir + "/docs/door-recipe.md");
    const std::string block = recipe_block(document);
    ASSERT_FALSE(block.empty()) << "docs/door-recipe.md has its recipe between <!-- recipe: begin --> and "
                                   "<!-- recipe: end -->";
    if (::geteuid() != 0) GTEST_SKIP() << "the recipe is pasted as root, and a machine of its own needs root";
    for (const char* program : {"/usr/bin/cmake", "/usr/sbin/ip", "/usr/sbin/useradd"})
        if (::access(program, X_OK) != 0) GTEST_SKIP() << "needs " << program;
    auto probe = run("/usr/bin/unshare", {"--mount", "--net", "--propagation", "private", "/bin/true"}, {});
    if (!probe.exited_with(0))
        GTEST_SKIP() << "no mount and network namespace of its own here (is / a mount point?): " << probe.err;

    temp_dir work;
    temp_dir installed;
    ::mkdir(work.file("layer").c_str(), 0700);
    // Installed with the prefix the other install tests use (the install
    // writes the web unit into the build directory for its prefix first, and
    // the same prefix writes the same file), then laid over /usr, where the
    // package has the same files.
    auto install = run("/usr/bin/cmake", {"--install", std::string(QUENDRIX_BIN_DIR) + "/..", "--prefix", "/usr/local"},
                       {{"DESTDIR", installed.path}}, "", 60000);
    ASSERT_TRUE(install.exited_with(0)) << install.out << install.err;

    pid_t child = ::fork();
    if (child == 0) ::_exit(in_own_machine(work, installed.path, block));
    int status = 0;
    if (!runtime_test::wait_for(child, status, 90000)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    const std::string seen = "block:\n" + block + "setup: " + work.read("setup.log") + "\nshell: " +
                             work.read("shell.log") + "\ncaller saw: " + work.read("caller.txt");
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    // 13: nothing listened; 14: no node; 15: no board.
    ASSERT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_NE(work.read("calls.log").find("node=1 name=\"Zoe Sysop\" city=\"Lisbon\""), std::string::npos)
        << work.read("calls.log") << seen;
    EXPECT_EQ(work.read("modes"), "493\n") << "the system directory has mode 0755";
}

}  // namespace
