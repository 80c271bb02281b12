// SPDX-License-Identifier: MIT
// The door recipe as a host that runs unattended: one caller per node for
// as long as anything of the session runs, work files never written
// through links, login time and caller limits, line-mode clients, any byte
// at the prompts, the caller log, and the front end's own options.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/door_recipe.h"

namespace {

using namespace door_recipe;

// A system directory, a work directory and the options every front end
// here gets.
struct recipe : ::testing::Test {
    temp_dir system;
    temp_dir work;
    int port = free_port();
    std::string nodes_dir = work.file("nodes");
    std::string log = work.file("front-end.log");
    std::vector<std::string> options(int nodes, std::vector<std::string> more = {}) const {
        std::vector<std::string> all = {"--system", system.path, "--nodes", std::to_string(nodes), "--bin",
                                        QUENDRIX_BIN_DIR, "--work", nodes_dir, "--door-log", work.file("doors.log")};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    bool door_runs(int node) const {
        pid_t script = node_script(nodes_dir, node);
        return script > 0 && !children_of(script).empty() && system.read("QUENDRIX." + std::to_string(node)) ==
                                                                 "Using Quendrix V2.11";
    }
};

using ExamplesDoorHost = recipe;

// SIGKILL to the node script during a door (as the OOM killer sends): the
// door holds the node's lock too, so the next caller gets another node
// until the door ends. A killed door only ends the door.
TEST_F(ExamplesDoorHost, ANodeStaysTakenWhileAnythingOfItsSessionRuns) {
    front_end host(port, options(2), log);
    caller ann(port);
    ASSERT_TRUE(ann.log_on("Ann", "Oslo", 1)) << ann.seen;
    ann.send("1");
    ASSERT_TRUE(eventually([&] { return door_runs(1); })) << file_text(log);
    const pid_t script = node_script(nodes_dir, 1);
    const pid_t door = children_of(script).front();
    ::kill(script, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(script); }));
    EXPECT_TRUE(alive(door)) << "the door goes on";

    caller bob(port);
    EXPECT_TRUE(bob.log_on("Bob", "Bern", 2)) << "node 1 is still Ann's: " << bob.seen;

    // Ann leaves the board: the door ends, and node 1 is free again.
    ann.send("\r");
    EXPECT_TRUE(ann.closed());
    ASSERT_TRUE(eventually([&] { return !alive(door); }));
    caller cy(port);
    ASSERT_TRUE(cy.log_on("Cy", "Graz", 1)) << cy.seen;
    EXPECT_EQ(record_of(system, 1), online_pro::record("Cy", "Graz"));

    // Cy's door is killed: Cy is back at the menu, still on node 1.
    cy.seen.clear();
    cy.send("1");
    ASSERT_TRUE(eventually([&] { return door_runs(1); }));
    ::kill(children_of(node_script(nodes_dir, 1)).front(), SIGKILL);
    EXPECT_TRUE(cy.read_until("Your choice: ")) << cy.seen;
    EXPECT_EQ(record_of(system, 1), online_pro::record("Cy", "Graz"));
    caller dee(port);
    EXPECT_TRUE(dee.read_until("Your name: "));
    dee.send("Dee\r\nWien\r\n");
    EXPECT_TRUE(dee.read_until("Every node is busy")) << dee.seen << file_text(log);
}

// Links someone put into the work directory: what they point at stays as
// it was. A work directory the host did not make, or that others can
// write, is refused before the caller is asked anything.
TEST_F(ExamplesDoorHost, WorkFilesAreNeverWrittenThroughLinks) {
    // A link at the ONLINE.PRO lock makes the host refuse calls; the others
    // are passed over or replaced.
    const std::pair<const char*, bool> links[] = {
        {"node1.lock", true}, {"online.lock", false}, {"DOOR32.1.new", true}, {"DOOR32.1", true}};
    for (const auto& [name, served] : links) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(nodes_dir);
        ASSERT_EQ(::mkdir(nodes_dir.c_str(), 0700), 0);
        work.write("precious", "keep me");
        ASSERT_EQ(::symlink(work.file("precious").c_str(), (nodes_dir + "/" + name).c_str()), 0);
        system.write("ONLINE.PRO", online_pro::empty_records(2));
        {
            front_end host(port, options(2), log);
            caller ann(port);
            ASSERT_TRUE(ann.read_until(served ? "Your name: " : "Sorry")) << ann.seen << file_text(log);
            ann.send("Ann\r\nOslo\r\n");
            ASSERT_TRUE(ann.read_until(served ? "you are on node " : "Sorry, this board cannot take calls"))
                << ann.seen << file_text(log);
            ann.send("g");
            EXPECT_TRUE(ann.closed());
        }
        EXPECT_EQ(work.read("precious"), "keep me");
    }

    // The host makes the directory itself with mode 0700.
    std::filesystem::remove_all(nodes_dir);
    {
        front_end host(port, options(2), log);
        caller ann(port);
        ASSERT_TRUE(ann.log_on("Ann", "Oslo", 1)) << ann.seen;
        struct stat st{};
        ASSERT_EQ(::lstat(nodes_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    struct refused_case {
        const char* what;
        void (*make)(const std::string& dir, const std::string& elsewhere);
        const char* cause;
    };
    const refused_case refused[] = {
        {"a link", [](const std::string& dir, const std::string& elsewhere) {
             ::mkdir(elsewhere.c_str(), 0700);
             EXPECT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
         }, "is not a directory"},
        {"others can write it", [](const std::string& dir, const std::string&) {
             ::mkdir(dir.c_str(), 0700);
             ::chmod(dir.c_str(), 0777);
         }, "can be written by others"},
    };
    for (const refused_case& c : refused) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(nodes_dir);
        std::filesystem::remove_all(work.file("elsewhere"));
        c.make(nodes_dir, work.file("elsewhere"));
        std::filesystem::remove(log);
        front_end host(port, options(2), log);
        caller ann(port);
        EXPECT_TRUE(ann.read_until("Sorry, this board cannot take calls just now")) << ann.seen;
        EXPECT_TRUE(ann.closed());
        EXPECT_EQ(ann.seen.find("Your name"), std::string::npos);
        EXPECT_TRUE(eventually([&] { return file_text(log).find(c.cause) != std::string::npos; })) << file_text(log);
    }
}

// The login prompts have a time in all, whatever the caller sends; the
// front end serves at most so many callers, and so many from one address,
// and tells the rest in one line.
TEST_F(ExamplesDoorHost, LoginTimeAndCallerLimits) {
    {
        front_end host(port, options(2, {"--login-seconds", "1"}), log);
        caller silent(port);
        caller trickle(port);
        ASSERT_TRUE(trickle.read_until("Your name: "));
        const auto start = steady::now();
        for (int i = 0; i < 8 && trickle.fd >= 0; ++i) {
            trickle.send("a");
            ::usleep(250000);
        }
        EXPECT_TRUE(trickle.closed(3000)) << trickle.seen;
        EXPECT_LT(milliseconds_since(start), 4000);
        EXPECT_NE(trickle.seen.find("No answer in time"), std::string::npos) << trickle.seen;
        EXPECT_TRUE(silent.closed(3000)) << silent.seen;
    }
    struct limit_case {
        const char* what;
        std::vector<std::string> front_end_options;
        std::vector<const char*> held;  // connections from these addresses, kept at the name prompt
        const char* next;               // the address of the next one
        bool served;
    };
    const limit_case cases[] = {
        {"max callers", {"--max-callers", "2", "--per-address", "9"}, {"127.0.0.1", "127.0.0.2"}, "127.0.0.3", false},
        {"default: the node count plus 4", {"--per-address", "9"}, {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, "127.0.0.2", false},
        {"per address", {"--per-address", "2"}, {"127.0.0.1", "127.0.0.1"}, "127.0.0.1", false},
        {"another address still gets in", {"--per-address", "2"}, {"127.0.0.1", "127.0.0.1"}, "127.0.0.2", true},
        {"default per address: 3", {"--max-callers", "9"}, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, "127.0.0.1", false},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        front_end host(port, options(1, c.front_end_options), log);
        std::vector<std::unique_ptr<caller>> held;
        for (const char* source : c.held) {
            held.push_back(std::make_unique<caller>(port, source));
            ASSERT_TRUE(held.back()->read_until("Your name: ")) << held.size() << held.back()->seen << file_text(log);
        }
        caller next(port, c.next);
        if (c.served) {
            EXPECT_TRUE(next.read_until("Your name: ")) << next.seen;
        } else {
            EXPECT_TRUE(next.closed()) << next.seen;
            EXPECT_EQ(next.seen, "\r\nThe board is full: please call again later.\r\n");
        }
    }
}

// A line-mode client sends the choice with its line end, at once or a
// moment later: the line end is not the door's Enter, and the board stays.
TEST_F(ExamplesDoorHost, TheLineEndAfterAMenuChoiceIsNotTheDoorsEnter) {
    struct line_case {
        const char* what;
        std::string with_choice;
        std::string after;  // a moment later
    };
    const line_case cases[] = {
        {"CR LF", "1\r\n", ""}, {"LF", "1\n", ""}, {"CR NUL", std::string("1\r\0", 3), ""},
        {"CR", "1\r", ""},      {"CR LF a moment later", "1", "\r\n"},
        {"typed ahead", "1\r\nxyz\r", ""},
    };
    // Each case on a node of its own, side by side.
    const int count = static_cast<int>(std::size(cases));
    front_end host(port, options(count, {"--login-seconds", "30", "--per-address", "9"}), log);
    std::vector<std::unique_ptr<caller>> callers;
    for (int node = 1; node <= count; ++node) {
        const line_case& c = cases[node - 1];
        SCOPED_TRACE(c.what);
        callers.push_back(std::make_unique<caller>(port));
        caller& ann = *callers.back();
        ASSERT_TRUE(ann.log_on("Ann", "Oslo", node)) << ann.seen;
        ASSERT_TRUE(ann.read_until("Your choice: "));
        ann.seen.clear();
        ann.send(c.with_choice);
        if (!c.after.empty()) {
            ::usleep(50000);
            ann.send(c.after);
        }
        ASSERT_TRUE(eventually([&] { return door_runs(node); })) << ann.seen;
    }
    // actview 2 draws every 3 seconds: past its first refresh every board
    // is still there.
    ::usleep(3500000);
    for (int node = 1; node <= count; ++node) {
        SCOPED_TRACE(cases[node - 1].what);
        caller& ann = *callers[static_cast<std::size_t>(node - 1)];
        EXPECT_TRUE(door_runs(node)) << ann.seen;
        EXPECT_EQ(ann.seen.find("Your choice: "), std::string::npos);
        ann.send("\r");
        EXPECT_TRUE(ann.read_until("Your choice: ")) << ann.seen;
        ann.send("g");
        EXPECT_TRUE(ann.closed());
    }
    EXPECT_TRUE(eventually([&] { return system.read("ONLINE.PRO") == online_pro::empty_records(count); }));
}

// Any byte at the prompts is harmless: random bytes (0xDF among them,
// whose upper case is two letters) are wrong choices or dropped, and the
// caller can still say goodbye; the node script never fails.
TEST_F(ExamplesDoorHost, RandomBytesAtThePromptsAreHarmless) {
    front_end host(port, options(1, {"--login-seconds", "30"}), log);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto noise = [&](std::size_t count, const std::string& never) {
        std::string bytes;
        while (bytes.size() < count) {
            const char b = static_cast<char>(random() & 0xFF);
            if (never.find(b) != std::string::npos) continue;
            bytes += b;
            if (static_cast<unsigned char>(b) == 0xFF) bytes += b;  // data, not a telnet command
        }
        return bytes;
    };
    for (int round = 0; round < 3; ++round) {
        caller ann(port);
        ASSERT_TRUE(ann.read_until("Your name: "));
        ann.send(noise(200, "\r\n") + "Ann\r\n");
        ASSERT_TRUE(ann.read_until("Your city: ")) << ann.seen;
        ann.send(noise(200, "\r\n") + "\r\n");
        ASSERT_TRUE(ann.read_until("you are on node 1.")) << ann.seen;
        ann.send("\xDF" + noise(300, "123gG"));
        ann.send("G");
        EXPECT_TRUE(ann.read_until("Goodbye.", 10000)) << file_text(log);
        EXPECT_TRUE(ann.closed());
        ASSERT_TRUE(eventually([&] { return record_of(system, 1) == online_pro::empty_records(1); }));
    }
    EXPECT_EQ(file_text(log).find("Traceback"), std::string::npos) << file_text(log);
}

// One line a call, appended whole while sessions end side by side.
TEST_F(ExamplesDoorHost, TheCallerLogHasOneWholeLineACall) {
    const std::string calls = work.file("calls.log");
    front_end host(port, options(4, {"--caller-log", calls, "--per-address", "9"}), log);
    {
        std::vector<std::unique_ptr<caller>> on;
        for (int node = 1; node <= 4; ++node) {
            on.push_back(std::make_unique<caller>(port));
            ASSERT_TRUE(on.back()->log_on("Caller " + std::to_string(node), "City \"" + std::to_string(node) + "\"", node));
        }
        on[0]->send("g");
        EXPECT_TRUE(on[0]->closed());
    }  // the other three hang up at once
    caller slow(port);
    ASSERT_TRUE(slow.read_until("Your name: "));
    slow.send("\r\n\r\n\r\n");
    EXPECT_TRUE(slow.closed());
    ASSERT_TRUE(eventually([&] {
        const std::string text = file_text(calls);
        return std::count(text.begin(), text.end(), '\n') == 5;
    })) << file_text(calls);
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ node=(\d|-) )"
                          R"(name="[^"]*" city="([^"\\]|\\x22)*" peer=127\.0\.0\.1:\d+ end=([a-z:-]+) via=telnet)");
    std::istringstream in(file_text(calls));
    std::vector<std::string> ends;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        ends.push_back(m[3]);
    }
    EXPECT_EQ(std::count(ends.begin(), ends.end(), "goodbye"), 1) << file_text(calls);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), "hang-up"), 3) << file_text(calls);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), "no-name"), 1) << file_text(calls);
    EXPECT_NE(file_text(calls).find("node=1 name=\"Caller 1\" city=\"City \\x221\\x22\""), std::string::npos)
        << file_text(calls);
}

// The front end's own options: --help prints and listens nowhere,
// --listen anywhere among the options; quendrix-node --version; stopping
// the front end logs every caller off.
TEST_F(ExamplesDoorHost, FrontEndOptionsAndStoppingLogsCallersOff) {
    // It ends at once: nothing listens.
    auto help = runtime_test::run(host_program,
                                  {"--system", system.path, "--help", "--listen", "127.0.0.1:" + std::to_string(port)},
                                  {}, "", 5000);
    EXPECT_TRUE(help.exited_with(0)) << help.err;
    EXPECT_EQ(help.out.rfind("usage: quendrix-host [--listen ADDRESS:PORT]", 0), 0u) << help.out;
    auto version = runtime_test::run(host_program, {"--version"}, {}, "", 5000);
    auto viewer_version = runtime_test::run(runtime_test::program("actview"), {"--version"}, {}, "", 5000);
    EXPECT_TRUE(version.exited_with(0));
    EXPECT_EQ(version.out, "quendrix-host (Quendrix) " + viewer_version.out.substr(viewer_version.out.rfind(' ') + 1));

    std::vector<std::string> last = options(2);
    last.insert(last.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    group_process host(host_program, last, log);
    ASSERT_TRUE(eventually([&] { return accepts(port); })) << file_text(log);
    ASSERT_TRUE(eventually([&] { return children_of(host.pid).empty(); }));
    caller ann(port);
    ASSERT_TRUE(ann.log_on("Ann", "Oslo", 1));
    ann.send("1");
    ASSERT_TRUE(eventually([&] { return door_runs(1); }));
    caller bob(port);
    ASSERT_TRUE(bob.log_on("Bob", "Bern", 2));
    // SIGTERM to the front end alone, as a service manager sends it.
    ::kill(host.pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(runtime_test::wait_for(host.pid, status, 15000));
    host.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(log);
    EXPECT_TRUE(ann.closed());
    EXPECT_TRUE(bob.closed());
    EXPECT_EQ(system.read("ONLINE.PRO"), online_pro::empty_records(2));
    EXPECT_FALSE(system.exists("QUENDRIX.1"));
    EXPECT_FALSE(accepts(port));
}

}  // namespace
