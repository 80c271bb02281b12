// SPDX-License-Identifier: MIT
// The door recipe in each of its wirings, filled in as its comments say:
// xinetd (a real `xinetd -dontfork` on a loopback port) and systemd's
// Accept=yes (`systemd-socket-activate --inetd`), the node scripts as the
// unprivileged account 65534; the front end dropping root for --user; a
// line-mode client (tintin++); and a caller whose line vanishes, between
// two network namespaces.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/door_recipe.h"
#include "tests/terminal_screen.h"

namespace {

using namespace door_recipe;
using runtime_test::first_program;

// Serves as both user and group number. The setpriv arguments below spell it out as 65534, while
// the xinetd service and --user take the name "nobody", so the ownership checks hold where that
// name maps to this number.
constexpr uid_t nobody = 65534;

// The recipe's own text with the sysop's places put in.
std::string filled_in(std::string text, const std::string& system, const std::string& logs, int port) {
    // Replaces each occurrence in place and goes on searching after the inserted text, not inside
    // it. With port 42323 the new text itself contains "2323" at its second character: searching
    // from there would match again and never finish.
    auto all = [&text](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    all("/usr/sbin/quendrix-host", host_program);
    all("/srv/bbs/quendrix", system);
    // The option name is part of the pattern, so any other mention of /usr/bin in a recipe stays
    // as it is.
    all("--bin /usr/bin", std::string("--bin ") + QUENDRIX_BIN_DIR);
    all("/var/log/quendrix", logs);
    all("2323", std::to_string(port));
    return text;
}

// What the recipes' comments ask for: quendrix-init, and the directories
// the node account's to write.
void prepare(const temp_dir& root, const std::string& system, const std::string& logs, bool make_logs) {
    auto r = runtime_test::run(runtime_test::program("quendrix-init"), {system, "--nodes", "8"}, {});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    ::chmod(root.path.c_str(), 0755);
    // The iterator visits what is below the system directory but not the directory itself, which
    // is why that gets its own chown next. lchown changes a symbolic link rather than the file it
    // points to.
    for (const auto& e : std::filesystem::recursive_directory_iterator(system))
        ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
    // The failing case that needs a directory of another owner undoes just this call afterwards:
    // the top directory goes back to root while its contents stay with the account.
    ASSERT_EQ(::chown(system.c_str(), nobody, nobody), 0);
    // Without make_logs the directory does not exist at all, rather than existing with the wrong
    // owner. Mode 0750 lets the owner write, so the chown is what opens it to the node account.
    if (make_logs) {
        ASSERT_EQ(::mkdir(logs.c_str(), 0750), 0);
        ASSERT_EQ(::chown(logs.c_str(), nobody, nobody), 0);
    }
}

// One state of the sysop's set-up. The same cases go through both xinetd and systemd, so a new row
// is tried in each wiring.
struct wiring_case {
    // Goes into SCOPED_TRACE, so that a failure inside the shared helper tells which row it came
    // from.
    const char* what;
    bool logs_there;
    // False makes the test give the system directory back to root once prepare has handed
    // everything to the account.
    bool system_theirs;
};

// A failing row has just one flag off, so that the cause looked for in the journal is unambiguous.
const wiring_case wiring_cases[] = {
    {"as the comments say", true, true},
    {"the log directory missing", false, true},
    {"the system directory not the account's", true, false},
};

// One session through a wiring: the happy path up to the board, or one
// polite line.
void call_through(int port, const wiring_case& c, const temp_dir& root, const std::string& log) {
    caller ann(port);
    ASSERT_GE(ann.fd, 0);
    // Either fault looks the same to the caller: one apology and the end of the call. The log is
    // printed with a failure because the details are there, not on the caller's screen.
    if (!c.logs_there || !c.system_theirs) {
        EXPECT_TRUE(ann.read_until("Sorry, this board cannot take calls just now: please try again later."))
            << ann.seen << file_text(log);
        EXPECT_TRUE(ann.closed());
        return;
    }
    ASSERT_TRUE(ann.log_on("Ann", "Oslo", 1)) << ann.seen << file_text(log);
    // A single key without a line end. An Enter sent along with it could reach the board, where
    // Enter means leave.
    ann.send("1");
    EXPECT_TRUE(ann.read_until("Using Quendrix V2.11", 8000)) << ann.seen;
    ann.send("\r");
    // The prompt coming back shows that the board has ended and the menu reads keys again. Sent
    // earlier, the "g" could go to the board instead.
    ASSERT_TRUE(ann.read_until("Your choice: "));
    ann.send("g");
    EXPECT_TRUE(ann.closed());
    // The log line is written by another process and may come after the line closes, so it is
    // polled for rather than read once.
    EXPECT_TRUE(eventually([&] { return file_text(root.file("logs/calls.log")).find("end=goodbye") != std::string::npos; }))
        << file_text(root.file("logs/calls.log"));
    // The wiring gives the doors the run log, under the name logrotate rotates.
    EXPECT_NE(file_text(root.file("logs/runs.log")).find(" actview node=1 end=left:Enter"), std::string::npos)
        << file_text(root.file("logs/runs.log"));
}

// Runs a real xinetd once per row of wiring_cases, each time on the shipped service file with only
// its paths, port and account changed. The working row also tests the limit of calls from one
// address.
TEST(ExamplesDoorWirings, XinetdAsTheRecipeSays) {
    const std::string xinetd = first_program({"/usr/sbin/xinetd"});
    if (xinetd.empty()) GTEST_SKIP() << "xinetd is missing (Makefile TEST_PACKAGES)";
    if (::geteuid() != 0) GTEST_SKIP() << "xinetd runs its services as another account only as root";
    // The helper answers with a reason, or with an empty string when the account can get at what
    // it needs. The reason becomes the skip message.
    if (const std::string why = door_recipe::unreachable_for(nobody); !why.empty()) GTEST_SKIP() << why;
    // Each row gets its own directory, port and daemon, so nothing is left over from the row
    // before. The daemon is declared after the directory and is therefore destroyed first, while
    // its files still exist.
    for (const wiring_case& c : wiring_cases) {
        SCOPED_TRACE(c.what);
        temp_dir root;
        const std::string system = root.file("system"), logs = root.file("logs");
        prepare(root, system, logs, c.logs_there);
        // Has to follow prepare, which would otherwise give the directory to the account again.
        if (!c.system_theirs) {
            ASSERT_EQ(::chown(system.c_str(), 0, 0), 0);
        }
        const int port = free_port();
        std::string service = filled_in(file_text(examples + "/xinetd/quendrix"), system, logs, port);
        // The pattern allows any number of spaces before the equals sign, so the recipe may align
        // its columns. The account has to be the one that prepare gave the files to.
        service = std::regex_replace(service, std::regex("user *= bbs"), "user = nobody");
        root.write("xinetd.conf", "defaults\n{\n    log_type = FILE " + root.file("services.log") + "\n}\n" + service);
        // In the foreground xinetd stays a child of this test, so the process object can hold on
        // to it; a daemon that forked away would be out of reach.
        group_process daemon(xinetd, {"-f", root.file("xinetd.conf"), "-dontfork", "-pidfile", root.file("xinetd.pid"),
                                      "-filelog", root.file("xinetd.log")},
                             root.file("xinetd.out"));
        // Connecting before xinetd has opened its port would be refused, so the test waits for its
        // start message, for up to ten seconds.
        ASSERT_TRUE(eventually([&] { return file_text(root.file("xinetd.log")).find("Started working") != std::string::npos; },
                               10000))
            << file_text(root.file("xinetd.out")) << file_text(root.file("xinetd.log"));
        call_through(port, c, root, root.file("xinetd.log"));
        // The other rows turn every call away, so the limit can be tested only here. Ann's call
        // has ended by now and does not count towards the three.
        if (c.logs_there && c.system_theirs) {
            // Three from one address: the fourth is told that the board is
            // full (xinetd's per_source is one above, so that the host says so).
            std::vector<std::unique_ptr<caller>> held;
            for (int i = 0; i < 3; ++i) {
                held.push_back(std::make_unique<caller>(port));
                // Waiting for each prompt makes sure that the host has taken this call before the
                // next one arrives. Otherwise the fourth could overtake one of the three and be
                // let in.
                ASSERT_TRUE(held.back()->read_until("Your name: "));
            }
            caller fourth(port);
            EXPECT_TRUE(fourth.closed());
            // Compares everything received, so a greeting or a name prompt ahead of the refusal
            // would fail the test as well.
            EXPECT_EQ(fourth.seen, "\r\nThe board is full: please call again later.\r\n");
        }
    }
}

// Takes the start command out of the shipped unit and lets systemd-socket-activate run it per
// connection, so the recipe is tried without a running systemd. Settings of the unit other than
// ExecStart are not applied; two of them are checked as text.
TEST(ExamplesDoorWirings, SystemdAcceptYesAsTheRecipeSays) {
    const std::string activate = first_program({"/usr/bin/systemd-socket-activate", "/bin/systemd-socket-activate"});
    if (activate.empty()) GTEST_SKIP() << "systemd-socket-activate is missing (Debian package systemd)";
    if (::geteuid() != 0) GTEST_SKIP() << "the node script runs as account 65534 here, which needs root to set up";
    if (const std::string why = door_recipe::unreachable_for(nobody); !why.empty()) GTEST_SKIP() << why;
    // Read once and reused: filled_in works on its own copy, so each row starts from the recipe's
    // original text.
    const std::string unit = file_text(examples + "/systemd/quendrix-telnet@.service");
    EXPECT_NE(unit.find("LogsDirectory=quendrix\n"), std::string::npos) << "systemd makes the log directory";
    // systemd's cap is one above the host's (3 from one address), so that
    // the one too many hears from the host that the board is full.
    EXPECT_NE(file_text(examples + "/systemd/quendrix-telnet.socket").find("MaxConnectionsPerSource=4\n"),
              std::string::npos);
    for (const wiring_case& c : wiring_cases) {
        SCOPED_TRACE(c.what);
        temp_dir root;
        const std::string system = root.file("system"), logs = root.file("logs");
        prepare(root, system, logs, c.logs_there);
        if (!c.system_theirs) {
            ASSERT_EQ(::chown(system.c_str(), 0, 0), 0);
        }
        const int port = free_port();
        std::smatch m;
        const std::string service = filled_in(unit, system, logs, port);
        // The match refers into the searched string, so the filled-in text must be a named
        // variable that outlives m. The line breaks in the pattern tie it to the start and the end
        // of a whole line.
        ASSERT_TRUE(std::regex_search(service, m, std::regex("\nExecStart=([^\n]*)\n")));
        std::vector<std::string> words;
        // Splits at white space alone. Quotes, escapes or systemd specifiers in ExecStart would
        // reach the program literally.
        std::istringstream in(m[1].str());
        for (std::string w; in >> w;) words.push_back(w);
        // setpriv changes the account before anything listens, so both the listener and the node
        // scripts run without root. --clear-groups drops root's supplementary groups, which a
        // change of user and group numbers alone would keep. -a starts one process per connection,
        // and --inetd hands it the socket as standard input and output.
        std::vector<std::string> arguments = {"--reuid", "65534", "--regid", "65534", "--clear-groups", activate,
                                              "-l", "127.0.0.1:" + std::to_string(port), "-a", "--inetd"};
        // The recipe's command comes last, because what follows the activator's own options is the
        // program to start.
        arguments.insert(arguments.end(), words.begin(), words.end());
        // Standard error is the journal's under systemd: a file here.
        group_process socket_unit("/usr/bin/setpriv", arguments, root.file("journal"));
        ASSERT_TRUE(eventually([&] { return file_text(root.file("journal")).find("Listening on") != std::string::npos; }))
            << file_text(root.file("journal"));
        call_through(port, c, root, root.file("journal"));
        // The working row has no cause, and the null pointer skips the check below. The text tells
        // the two faults apart, which the caller's apology does not.
        const char* cause = !c.logs_there ? "door log's directory" : !c.system_theirs ? "is not writable by this account (uid 65534)" : nullptr;
        if (cause != nullptr) {
            EXPECT_TRUE(eventually([&] { return file_text(root.file("journal")).find(cause) != std::string::npos; }))
                << file_text(root.file("journal"));
        }
    }
}

// Root's front end on a port gives its callers to account 65534 (--user),
// and serves no node past the count CONFIG.PRO gives.
TEST(ExamplesDoorWirings, FrontEndDropsRootAndKeepsToTheConfiguredCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping root needs root";
    if (const std::string why = door_recipe::unreachable_for(nobody); !why.empty()) GTEST_SKIP() << why;
    temp_dir root;
    const std::string system = root.file("system"), logs = root.file("logs");
    prepare(root, system, logs, true);
    const int port = free_port();
    const std::string log = root.file("front-end.log");
    {
        // The block ends this front end before the second one starts on the same port. Without
        // --work the node files are looked for under the system directory.
        front_end host(port, {"--user", "nobody", "--system", system, "--nodes", "8", "--bin", QUENDRIX_BIN_DIR,
                              "--door-log", logs + "/doors.log"},
                       log);
        caller ann(port);
        ASSERT_TRUE(ann.log_on("Ann", "Oslo", 1)) << ann.seen << file_text(log);
        struct stat st{};
        // The owner of a new file is the user its creator ran as, so the lock shows who really
        // wrote to the board.
        ASSERT_EQ(::stat((system + "/nodes/node1.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        const pid_t script = node_script(system + "/nodes", 1);
        // The owner of a directory in /proc is the effective user of that process, which makes
        // stat enough to learn it.
        ASSERT_EQ(::stat(("/proc/" + std::to_string(script)).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody) << "the node script runs as the account";
        ASSERT_EQ(::stat(("/proc/" + std::to_string(host.pid)).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody) << "and so does the front end";
    }
    // CONFIG.PRO says 4, the host 8: callers on 5 to 8 would be invisible.
    auto r = runtime_test::run(runtime_test::program("quendrix-init"), {system, "--nodes", "4", "--force"}, {});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    // The whole range is refused, not only nodes 5 to 8: Bob is the only caller, node 1 is free,
    // and he still gets the apology.
    front_end host(port, {"--user", "nobody", "--system", system, "--nodes", "8", "--bin", QUENDRIX_BIN_DIR}, log);
    caller bob(port);
    EXPECT_TRUE(bob.read_until("Sorry, this board cannot take calls just now")) << bob.seen;
    EXPECT_TRUE(eventually([&] { return file_text(log).find("node 8 is past the node count 4") != std::string::npos; }))
        << file_text(log);
}

// tintin++ sends what is typed as a line with CR LF: the choice starts the
// board, and the line end does not leave it.
TEST(ExamplesDoorWirings, LineModeClientTintin) {
    const std::string tintin = first_program({"/usr/games/tt++", "/usr/bin/tt++"});
    if (tintin.empty()) GTEST_SKIP() << "tintin++ is missing (Makefile TEST_PACKAGES)";
    temp_dir system;
    temp_dir work;
    const int port = free_port();
    const std::string nodes = work.file("nodes");
    front_end host(port, {"--system", system.path, "--nodes", "1", "--bin", QUENDRIX_BIN_DIR, "--work", nodes}, work.file("log"));
    runtime_test::tmux_screen screen(work.file("tmux"));
    // The sleep keeps the terminal open if tintin++ ends early, so that the screen can still be
    // printed with the failure.
    ASSERT_TRUE(screen.start(tintin + " -G -e '#session bbs 127.0.0.1 " + std::to_string(port) + "'; exec sleep 600"));
    // Looks at one screen line at a time, so a text that wraps onto a second line is not found.
    // Keep the texts short.
    auto shows = [&](const std::string& text, int timeout_ms = 8000) {
        return eventually([&] {
            for (const auto& l : screen.lines())
                if (l.find(text) != std::string::npos) return true;
            return false;
        }, timeout_ms);
    };
    ASSERT_TRUE(shows("Your name:")) << testing::PrintToString(screen.lines());
    for (const char* line : {"Ann", "Oslo"}) {
        // With -l tmux types the characters as they are instead of reading the word as a key name;
        // Enter is sent separately as a key.
        screen.command({"send-keys", "-t", "screen", "-l", line});
        screen.keys("Enter");
        ::usleep(300000);
    }
    ASSERT_TRUE(shows("you are on node 1.")) << testing::PrintToString(screen.lines());
    screen.command({"send-keys", "-t", "screen", "-l", "1"});
    screen.keys("Enter");
    ASSERT_TRUE(eventually([&] { return system.read("QUENDRIX.1") == "Using Quendrix V2.11"; }))
        << testing::PrintToString(screen.lines());
    // Past the board's first refresh (every 3 seconds) it is still there.
    ::usleep(3500000);
    // The board runs as a child of the node script. A child still present after the wait means
    // that the line feed behind "1" was not taken as the Enter that leaves.
    const pid_t script = node_script(nodes, 1);
    EXPECT_FALSE(children_of(script).empty()) << testing::PrintToString(screen.lines());
    EXPECT_TRUE(shows("Ann", 1000));
    // A second, deliberate Enter does leave, so the first line end was swallowed once and the
    // board is not deaf to the key.
    screen.keys("Enter");
    EXPECT_TRUE(eventually([&] { return children_of(script).empty(); }));
}

// A caller whose line goes dead without a word (the link taken down
// between two network namespaces): keepalive finds it, the door and the
// node script end, and the node is free again, in seconds with the small
// keepalive values set here (60,10,6 by default: about two minutes).
TEST(ExamplesDoorWirings, AVanishedLineFreesItsNode) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string ip = first_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    if (ip.empty()) GTEST_SKIP() << "ip is missing (Makefile TEST_PACKAGES: iproute2)";
    // The process number keeps parallel runs apart. Linux allows 15 characters in an interface
    // name: "qh" and a seven-digit number make 9.
    const std::string id = std::to_string(::getpid());
    const std::string host_ns = "qdh" + id, caller_ns = "qdc" + id, host_if = "qh" + id, caller_if = "qc" + id;
    auto sh = [&](const std::vector<std::string>& words) { return runtime_test::run(ip, words, {}, "", 10000); };
    // Its destructor runs on every way out, including a skip or a failed assertion. It is declared
    // before the two processes and so runs after they are destroyed; a namespace still in use
    // would linger. Deleting one that was never made merely fails, and the result is ignored.
    struct namespaces_end {
        std::function<void()> end;
        ~namespaces_end() { end(); }
    } cleanup{[&] {
        sh({"netns", "del", host_ns});
        sh({"netns", "del", caller_ns});
    }};
    // The order matters: an interface loses its addresses when it moves to another namespace, so
    // both ends are moved first, then addressed, then brought up. Deleting the namespaces later
    // removes the pair too.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"netns", "add", host_ns},
             {"netns", "add", caller_ns},
             {"link", "add", host_if, "type", "veth", "peer", "name", caller_if},
             {"link", "set", host_if, "netns", host_ns},
             {"link", "set", caller_if, "netns", caller_ns},
             {"-n", host_ns, "addr", "add", "10.77.0.1/24", "dev", host_if},
             {"-n", caller_ns, "addr", "add", "10.77.0.2/24", "dev", caller_if},
             {"-n", host_ns, "link", "set", host_if, "up"},
             {"-n", caller_ns, "link", "set", caller_if, "up"},
             {"-n", host_ns, "link", "set", "lo", "up"}}) {
        auto r = sh(words);
        // Root in a container may still lack the right to do this, so a failed step skips the test
        // instead of failing it.
        if (!r.exited_with(0)) GTEST_SKIP() << "cannot make network namespaces here: " << r.err;
    }
    temp_dir system;
    temp_dir work;
    const std::string nodes = work.file("nodes");
    // The values are read like the default: 60 + 10 x 6 is 120 seconds, and 1 + 1 x 2 is about 3
    // seconds of silence before the line counts as dead.
    group_process host(ip, {"netns", "exec", host_ns, host_program, "--listen", "10.77.0.1:2323",
                            "--system", system.path, "--nodes", "1", "--bin", QUENDRIX_BIN_DIR, "--work", nodes,
                            "--keepalive", "1,1,2"},
                       work.file("front-end.log"));
    ASSERT_TRUE(eventually([&] { return file_text(work.file("front-end.log")).find("listening on") != std::string::npos; }))
        << file_text(work.file("front-end.log"));
    // The caller: logs on, opens the board, and then keeps the line open
    // and says nothing.
    work.write("caller.py",
               "import socket, sys, time\n"
               "s = socket.create_connection(('10.77.0.1', 2323))\n"
               "seen = b''\n"
               "def until(text):\n"
               "    global seen\n"
               "    while text not in seen:\n"
               "        data = s.recv(4096)\n"
               "        if not data: sys.exit(1)\n"
               "        seen += data\n"
               "until(b'Your name: '); s.sendall(b'Ann\\r\\n')\n"
               "until(b'Your city: '); s.sendall(b'Oslo\\r\\n')\n"
               "until(b'Your choice: '); s.sendall(b'1')\n"
               "until(b'Using Quendrix V2.11')\n"
               "print('on the board', flush=True)\n"
               "time.sleep(120)\n");
    // The script's last sleep of 120 seconds outlasts the 30 allowed below, so the call cannot end
    // because the caller closed it.
    group_process caller_side(ip, {"netns", "exec", caller_ns, "python3", work.file("caller.py")}, work.file("caller.out"));
    ASSERT_TRUE(eventually([&] { return file_text(work.file("caller.out")).find("on the board") != std::string::npos; }, 15000))
        << file_text(work.file("caller.out")) << file_text(work.file("front-end.log"));
    // Shows that the node was really taken, without which the empty record awaited later would
    // prove nothing.
    EXPECT_EQ(record_of(system, 1), online_pro::record("Ann", "Oslo"));

    // With the link down no closing packet can reach the host, so its side of the connection still
    // looks open until keepalive gives up.
    ASSERT_TRUE(sh({"-n", caller_ns, "link", "set", caller_if, "down"}).exited_with(0));
    const auto down = steady::now();
    EXPECT_TRUE(eventually([&] { return record_of(system, 1) == online_pro::empty_records(1); }, 30000))
        << file_text(work.file("front-end.log"));
    EXPECT_LT(milliseconds_since(down), 30000);
    // The board's status file has to go along with the record, or the freed node would still
    // appear to be in use.
    EXPECT_FALSE(system.exists("QUENDRIX.1"));
}

}  // namespace

namespace {

// The shipped logrotate file, run for real while a call and a plug-in run
// are on: with `create`, their lines land in the new files, none in the
// rotated ones.
TEST(ExamplesDoorWirings, LogrotateCreateLosesNoLineOfARunningSession) {
    const std::string logrotate = first_program({"/usr/sbin/logrotate", "/usr/bin/logrotate"});
    if (logrotate.empty()) GTEST_SKIP() << "logrotate is missing (Makefile TEST_PACKAGES)";
    temp_dir root;
    const std::string logs = root.file("logs");
    ASSERT_EQ(::mkdir(logs.c_str(), 0750), 0);
    temp_dir system;
    // Node 1 is written by hand and has no caller behind it: Lorna is there for the viewer to
    // show, and Bob's call is on node 2.
    system.write("ONLINE.PRO", online_pro::record("Lorna", "Tarnow") + online_pro::empty_records(1));
    const int port = free_port();
    front_end host(port, {"--system", system.path, "--nodes", "2", "--bin", QUENDRIX_BIN_DIR, "--work",
                          root.file("nodes"), "--caller-log", logs + "/calls.log", "--door-log", logs + "/doors.log",
                          "--run-log", logs + "/runs.log"},
                   root.file("front-end.log"));
    caller ann(port);
    ASSERT_TRUE(ann.read_until("Your name: "));
    ann.send("\r\n\r\n\r\n");  // no name: one call, logged
    ASSERT_TRUE(ann.closed());
    // Makes sure there is an old line to rotate, so the file that gets moved is not empty.
    ASSERT_TRUE(eventually([&] { return !file_text(logs + "/calls.log").empty(); }));
    caller bob(port);
    ASSERT_TRUE(bob.log_on("Bob", "Bern", 2));
    // Bob's door runs through the rotation: the host gave it the run log.
    bob.seen.clear();
    bob.send("1");
    ASSERT_TRUE(bob.read_until("Using Quendrix V2.11"));
    // Started directly, not by the host, so it gets the run log through its environment. Together
    // with Bob's door, two runs on different nodes are now open across the rotation.
    runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"},
                                     {{"QUENDRIX_SYSTEM_DIR", system.path}, {"QUENDRIX_LOG", logs + "/runs.log"},
                                      {"QUENDRIX_NODE", "1"}});
    // Seeing the record proves that the viewer is running before the logs are moved.
    ASSERT_TRUE(viewer.read_until("Lorna"));

    std::string conf = filled_in(file_text(examples + "/logrotate/quendrix"), system.path, logs, port);
    struct passwd* me = ::getpwuid(::geteuid());
    struct group* my_group = ::getgrgid(::getegid());
    ASSERT_TRUE(me != nullptr && my_group != nullptr);
    // The recipe's account need not exist here, and giving a file to someone else takes root. With
    // the current user and group the test also runs unprivileged.
    conf = std::regex_replace(conf, std::regex("create 0640 bbs bbs"),
                              std::string("create 0640 ") + me->pw_name + " " + my_group->gr_name);
    root.write("logrotate.conf", conf);
    // -f rotates at once, whatever the age of the logs, and -s keeps the state in the test's
    // directory instead of the system's own file.
    auto rotated = runtime_test::run(logrotate, {"-f", "-s", root.file("state"), root.file("logrotate.conf")}, {});
    ASSERT_TRUE(rotated.exited_with(0)) << rotated.out << rotated.err;
    ASSERT_TRUE(std::filesystem::exists(logs + "/calls.log.1")) << rotated.err;
    // Checked before Bob leaves, so his line found there later must have been written after the
    // rotation.
    EXPECT_EQ(file_text(logs + "/calls.log"), "");

    viewer.send("\r");
    ASSERT_TRUE(viewer.wait_end());
    bob.seen.clear();
    bob.send("\r");
    ASSERT_TRUE(bob.read_until("Your choice: "));
    bob.send("g");
    ASSERT_TRUE(bob.closed());
    EXPECT_TRUE(eventually([&] { return file_text(logs + "/calls.log").find("name=\"Bob\"") != std::string::npos; }))
        << file_text(logs + "/calls.log");
    // A process that kept the old file open would go on writing to it under its new name, and
    // Bob's line would turn up here.
    EXPECT_EQ(file_text(logs + "/calls.log.1").find("Bob"), std::string::npos);
    EXPECT_NE(file_text(logs + "/runs.log").find(" actview node=1 end=left:Enter"), std::string::npos)
        << file_text(logs + "/runs.log");
    EXPECT_NE(file_text(logs + "/runs.log").find(" actview node=2 end=left:Enter"), std::string::npos)
        << file_text(logs + "/runs.log");
    // Bob's door was running before the rotation, yet the old file has no line of it, so the whole
    // entry went to the new one.
    EXPECT_EQ(file_text(logs + "/runs.log.1").find("node=2"), std::string::npos);
}

}  // namespace
