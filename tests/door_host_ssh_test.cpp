// SPDX-License-Identifier: MIT
// SSH callers: the shipped sshd drop-in on a real sshd of the test's own
// (loopback) with Debian's `ssh -tt` as the caller, and the host on a
// terminal of its own: raw mode without telnet, one echo, a choice by one
// key, the board without the operator's pop-up, the terminal given back as
// it was found, a hang-up that frees the node, and `ssh -T` refused.
#include <gtest/gtest.h>

#include <termios.h>

#include <regex>
#include <string>

#include "tests/door_recipe.h"
#include "tests/loopback_sshd.h"

namespace {

using namespace door_recipe;

// A board of two nodes, the host's options in a configuration file, and
// the logs in a directory the host makes.
struct ssh_board : ::testing::Test, host_board {
    std::string logs = work.file("logs");
    std::string config = work.file("host.conf");
    void SetUp() override {
        system.write("ONLINE.PRO", online_pro::empty_records(2));
        work.write("host.conf", "# the test's board\nsystem " + system.path + "\nnodes 2\nbin " + QUENDRIX_BIN_DIR +
                                    "\nwork " + work.file("nodes") + "\ncaller-log " + logs + "/calls.log\n"
                                    "door-log " + logs + "/doors.log\nrun-log " + logs + "/runs.log\n");
    }
    // The shipped drop-in with its places filled in; the test's sshd lets
    // only root in (with the test's key), so the Match is root's.
    std::string drop_in() const {
        std::string text = file_text(examples + "/ssh/quendrix.conf");
        auto all = [&text](const std::string& from, const std::string& to) {
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        all("/usr/sbin/quendrix-host", host_program);
        all("/etc/quendrix/host.conf", config);
        all("Match User bbs", "Match User root");
        return text;
    }
};

using DoorHostSsh = ssh_board;

TEST_F(DoorHostSsh, ACallerThroughSshdIsOnTheBoardChoosesByOneKeyAndIsLogged) {
    loopback_sshd sshd("board", drop_in());
    if (!sshd.skip.empty()) GTEST_SKIP() << sshd.skip;
    ASSERT_TRUE(sshd.up()) << sshd.failure;

    runtime_test::pty_session ann("/usr/bin/ssh", {"-tt", "-F", sshd.ssh_config(), "board"}, {{"TERM", "xterm"}});
    ASSERT_TRUE(ann.read_until("Your name: ", 10000)) << ann.output << sshd.log();
    ann.send("Ann");
    ASSERT_TRUE(ann.read_until("Your name: Ann"));
    ann.send("\r");
    ASSERT_TRUE(ann.read_until("Your city: ")) << ann.output;
    ann.send("Oslo\r");
    ASSERT_TRUE(ann.read_until("you are on node 1.")) << ann.output;
    EXPECT_NE(ann.output.find("Your name: Ann\r\n"), std::string::npos) << "each key echoed once: " << ann.output;
    EXPECT_EQ(ann.output.find('\xff'), std::string::npos) << "no telnet on a terminal";
    EXPECT_EQ(record_of(system, 1), online_pro::record("Ann", "Oslo"));

    // One key, no Enter: the board is there within one refresh (actview 2
    // draws at once and every 3 seconds), and nothing of the operator's.
    ASSERT_TRUE(ann.read_until("Your choice: "));
    ann.send("1");
    EXPECT_TRUE(ann.read_until("Using Quendrix V2.11", 3000)) << ann.output;
    ann.read_until("Multitasker detected", 1500);
    EXPECT_EQ(ann.output.find("Multitasker detected"), std::string::npos) << "the pop-up is the operator's";
    ann.output.clear();
    ann.send("\r");
    ASSERT_TRUE(ann.read_until("Your choice: ", 5000)) << ann.output;
    ann.send("g");
    EXPECT_TRUE(ann.read_until("Goodbye."));
    ASSERT_TRUE(ann.wait_end(10000));

    // A caller whose client dies on the board: sshd hangs up, the node is
    // freed.
    runtime_test::pty_session bob("/usr/bin/ssh", {"-tt", "-F", sshd.ssh_config(), "board"}, {{"TERM", "xterm"}});
    ASSERT_TRUE(bob.read_until("Your name: ", 10000)) << bob.output;
    bob.send("Bob\rBern\r");
    ASSERT_TRUE(bob.read_until("you are on node 1.")) << bob.output;
    bob.send("1");
    ASSERT_TRUE(bob.read_until("Using Quendrix V2.11", 3000)) << bob.output;
    ::kill(bob.pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return record_of(system, 1) == online_pro::empty_records(1); }, 10000))
        << file_text(logs + "/calls.log");
    EXPECT_FALSE(system.exists("QUENDRIX.1"));

    ASSERT_TRUE(eventually([&] { return count_of(file_text(logs + "/calls.log"), "\n") == 2; }, 5000))
        << file_text(logs + "/calls.log");
    const std::string logged = file_text(logs + "/calls.log");
    EXPECT_TRUE(std::regex_search(logged, std::regex(R"(node=1 name="Ann" city="Oslo" peer=127\.0\.0\.1:\d+ end=goodbye via=ssh\n)")))
        << logged;
    EXPECT_TRUE(std::regex_search(logged, std::regex(R"(node=1 name="Bob" city="Bern" peer=127\.0\.0\.1:\d+ end=(hang-up|signal:SIGHUP) via=ssh\n)")))
        << logged;
    EXPECT_NE(file_text(logs + "/runs.log").find(" actview node=1 end=left:Enter"), std::string::npos)
        << "the doors write the run log the host names: " << file_text(logs + "/runs.log");

    // No terminal: one line, and nothing else of the host's.
    auto no_terminal = runtime_test::run("/usr/bin/ssh", {"-T", "-F", sshd.ssh_config(), "board"}, {}, "", 10000);
    EXPECT_FALSE(no_terminal.exited_with(0));
    EXPECT_EQ(no_terminal.out, "This board needs a terminal: call with ssh -t.\r\n") << no_terminal.err;
}

// On a terminal of its own (as sshd's forced command or a login shell has
// it): raw mode for the call, the terminal's modes given back as they were
// at the end, SIGHUP frees the node; a login shell's -c runs only the host.
TEST_F(DoorHostSsh, OnATerminalTheModesComeBackAndAHangUpFreesTheNode) {
    runtime_test::pty_session ann(host_program, {"--config", config}, {{"SSH_CONNECTION", "192.0.2.7 50022 127.0.0.1 22"}});
    ASSERT_TRUE(ann.read_until("Your name: ")) << ann.output;
    EXPECT_TRUE(ann.raw());
    ann.send("Ann\rOslo\r");
    ASSERT_TRUE(ann.read_until("Your choice: ")) << ann.output;
    ann.send("G");
    ASSERT_TRUE(ann.wait_end());
    const struct termios after = ann.now();
    EXPECT_EQ(after.c_lflag, ann.before.c_lflag);
    EXPECT_EQ(after.c_iflag, ann.before.c_iflag);
    EXPECT_EQ(after.c_oflag, ann.before.c_oflag);

    runtime_test::pty_session bob(host_program, {"--config", config}, {});
    ASSERT_TRUE(bob.read_until("Your name: ")) << bob.output;
    bob.send("Bob\rBern\r");
    ASSERT_TRUE(bob.read_until("Your choice: ")) << bob.output;
    bob.send("1");
    ASSERT_TRUE(eventually([&] { return system.read("QUENDRIX.1") == "Using Quendrix V2.11"; }));
    ::kill(bob.pid, SIGHUP);
    ASSERT_TRUE(bob.wait_end());
    EXPECT_EQ(record_of(system, 1), online_pro::empty_records(1));
    EXPECT_FALSE(system.exists("QUENDRIX.1"));
    const std::string logged = file_text(logs + "/calls.log");
    EXPECT_NE(logged.find("name=\"Ann\" city=\"Oslo\" peer=192.0.2.7:50022 end=goodbye via=ssh\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("name=\"Bob\" city=\"Bern\" peer=- end=signal:SIGHUP via=ssh\n"), std::string::npos) << logged;

    // As a login shell, a command that is no start of the host is refused.
    for (const char* command : {"sh -c id", "quendrix-hostile --version", ""}) {
        SCOPED_TRACE(command);
        auto r = runtime_test::run(host_program, {"-c", command}, {}, "", 5000);
        EXPECT_TRUE(r.exited_with(2));
        EXPECT_EQ(r.out, "This account runs only the board.\r\n");
    }
}

// As the callers' account's login shell (su, a console, sshd's forced
// command run through it) the host takes its options from the system's
// configuration file only: not from the command, not from the environment
// of whoever logged in. /etc gets that file on a layer of the test's own.
TEST_F(DoorHostSsh, AsALoginShellOnlyTheSystemsConfigurationCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "a layer over /etc needs root";
    auto probe = runtime_test::run("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/true"}, {});
    if (!probe.exited_with(0)) GTEST_SKIP() << "no mount namespace of its own here: " << probe.err;
    temp_dir elsewhere, layer;
    elsewhere.write("ONLINE.PRO", online_pro::empty_records(2));
    struct start_case {
        const char* what;
        std::vector<std::string> how;  // after the layer is in place
    };
    const std::string fill_etc = "set -e\nmount -t tmpfs -o size=1m quendrix-layer " + layer.path + "\nmkdir " +
                                 layer.path + "/upper " + layer.path + "/work\nmount -t overlay quendrix-etc -o lowerdir=/etc,upperdir=" +
                                 layer.path + "/upper,workdir=" + layer.path + "/work /etc\nmkdir -p /etc/quendrix\ninstall -m 0644 " +
                                 config + " /etc/quendrix/host.conf\n";
    const start_case cases[] = {
        {"a login", {"exec -a -quendrix-host " + host_program}},
        {"a forced command with options of its own",
         {"exec " + host_program + " -c '" + host_program + " --system " + elsewhere.path + " --bin /nonexistent'"}},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime_test::pty_session ann("/usr/bin/unshare",
                                      {"--mount", "--propagation", "private", "/bin/bash", "-c", fill_etc + c.how[0]},
                                      {{"QUENDRIX_SYSTEM_DIR", elsewhere.path}, {"PATH", "/nonexistent:/usr/bin:/bin"}});
        ASSERT_TRUE(ann.read_until("Your name: ")) << ann.output;
        ann.send("Ann\rOslo\r");
        ASSERT_TRUE(ann.read_until("you are on node 1.")) << ann.output;
        EXPECT_EQ(record_of(system, 1), online_pro::record("Ann", "Oslo")) << "the configuration's system directory";
        EXPECT_EQ(elsewhere.read("ONLINE.PRO"), online_pro::empty_records(2));
        ann.send("1");
        EXPECT_TRUE(ann.read_until("Using Quendrix V2.11")) << "the configuration's doors: " << ann.output;
        ann.output.clear();
        ann.send("\r");
        ASSERT_TRUE(ann.read_until("Your choice: "));
        ann.send("g");
        EXPECT_TRUE(ann.wait_end());
    }
    // A file others may write is not the system's: the board says no, and
    // why, to the sysop.
    std::string writable = fill_etc;
    writable.replace(writable.find("install -m 0644"), 15, "install -m 0666");
    auto r = runtime_test::run("/usr/bin/unshare",
                               {"--mount", "--propagation", "private", "/bin/bash", "-c",
                                writable + "exec -a -quendrix-host " + host_program},
                               {}, "", 5000);
    EXPECT_TRUE(r.exited_with(2)) << r.err;
    EXPECT_EQ(r.out, "Sorry, this board cannot take calls just now: please try again later.\r\n");
    EXPECT_NE(r.err.find("must be a file of root's that nobody else can write"), std::string::npos) << r.err;
}

// What the host gives a door on a caller's terminal, DOOR32.SYS comm type 1
// on that terminal, keeps everything meant for the operator's console off
// it; comm type 0 on the same terminal is the operator's own console.
TEST(DoorHostSshTerminal, CommTypeOneOnATerminalKeepsThePopUpOffIt) {
    struct console_case {
        const char* what;
        const char* comm;  // nullptr: no drop file
        bool pop_up;
    };
    const console_case cases[] = {{"the operator's console", nullptr, true}, {"comm type 1", "1", false}};
    for (const console_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir system;
        system.write("ONLINE.PRO", online_pro::record("Lorna", "Tarnow"));
        runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", system.path + "/"}};
        if (c.comm != nullptr) {
            system.write("door32.sys", std::string(c.comm) + "\r\n0\r\n38400\r\nX\r\n1\r\nL\r\nl\r\n10\r\n60\r\n1\r\n1\r\n");
            env.push_back({"QUENDRIX_DROPFILE", system.file("door32.sys")});
        }
        runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"}, env);
        ASSERT_TRUE(viewer.read_until("Lorna")) << viewer.output;
        viewer.read_until("Multitasker detected", 1500);
        EXPECT_EQ(viewer.output.find("Multitasker detected") != std::string::npos, c.pop_up);
        viewer.send("\r");
        EXPECT_TRUE(viewer.wait_end());
    }
}

}  // namespace
