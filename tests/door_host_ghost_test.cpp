// SPDX-License-Identifier: MIT
// Callers of killed sessions (SIGKILL, as the OOM killer sends it): the
// listener clears their records as soon as nothing of the session holds
// the node; under inetd and sshd the next call does; either writes the
// call's caller-log line. Nodes of the sysop and of another host are never
// touched, and quendrix-who --check --work names such a record while it is
// there, without taking any lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/door_recipe.h"

namespace {

using namespace door_recipe;

struct ghost_board : ::testing::Test, host_board {
    runtime_test::run_result check() const {
        return runtime_test::run(runtime_test::program("quendrix-who"), {"--check", "--work", nodes},
                                 {{"QUENDRIX_SYSTEM_DIR", system.path + "/"}, {"QUENDRIX_NODES", "4"}});
    }
};

using DoorHostGhosts = ghost_board;

TEST_F(DoorHostGhosts, TheListenerClearsAKilledSessionsCallerAtOnce) {
    const int port = free_port();
    front_end host(port, host_options(2), work.file("listener.log"));
    caller ann(port);
    ASSERT_TRUE(ann.log_on("Ann", "Oslo", 1)) << ann.seen;
    system.write("QUENDRIX.1", "Reading");
    ::kill(node_script(nodes, 1), SIGKILL);
    EXPECT_TRUE(eventually([&] { return record_of(system, 1) == online_pro::empty_records(1); }, 5000));
    EXPECT_FALSE(system.exists("QUENDRIX.1"));
    EXPECT_TRUE(eventually([&] { return file_text(calls).find("end=session-killed") != std::string::npos; }));
    EXPECT_NE(file_text(calls).find(" node=1 name=\"Ann\" city=\"Oslo\" peer=127.0.0.1:"), std::string::npos)
        << file_text(calls);
    EXPECT_EQ(count_of(file_text(calls), "\n"), 1u) << "one line for the call";
}

TEST_F(DoorHostGhosts, UnderInetdAndSshdTheNextCallClearsThemAndTheCheckNamesThem) {
    system.write("ONLINE.PRO", online_pro::empty_records(4));
    auto call_on = [&](const std::string& name, int node) {
        auto session = std::make_unique<runtime_test::pty_session>(host_program, host_options(4),
                                                                   runtime_test::environment{});
        EXPECT_TRUE(session->read_until("Your name: ")) << session->output;
        session->send(name + "\rCity\r");
        EXPECT_TRUE(session->read_until("you are on node " + std::to_string(node) + ".")) << session->output;
        return session;
    };
    auto ann = call_on("Ann", 1);
    auto bob = call_on("Bob", 2);
    auto cy = call_on("Cy", 3);
    ::kill(ann->pid, SIGKILL);
    ::kill(bob->pid, SIGKILL);
    ASSERT_TRUE(ann->wait_end() && bob->wait_end());
    system.write("kemblaro.2", "Local Login");  // the sysop took node 2 since
    // Node 4: a killed session's lock, and another host's caller on the node.
    system.write("ONLINE.PRO", system.read("ONLINE.PRO").substr(0, 3 * 64) + online_pro::record("Zed", "Elsewhere"));
    work.write("nodes/node4.lock", "999999\n0\ntelnet\n-\nYan\nCity\n");

    auto r = check();
    EXPECT_EQ(count_of(r.out, "the door host's session that had the node"), 1u) << r.out;
    EXPECT_NE(r.out.find("node 1: \"Ann\" is on the board"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("node 3:"), std::string::npos) << "a caller on now: " << r.out;

    auto dee = call_on("Dee", 1);  // node 1 is free again, cleared by this call
    EXPECT_EQ(record_of(system, 2), online_pro::record("Bob", "City")) << "the sysop's node";
    EXPECT_EQ(record_of(system, 3), online_pro::record("Cy", "City"));
    EXPECT_EQ(record_of(system, 4), online_pro::record("Zed", "Elsewhere")) << "another host's caller";
    const std::string log = file_text(calls);
    EXPECT_NE(log.find(" node=1 name=\"Ann\" city=\"City\" peer=- end=session-killed via=ssh\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("name=\"Bob\""), std::string::npos) << log;
    r = check();
    EXPECT_EQ(r.out.find("the door host's session that had the node"), std::string::npos) << r.out;
}

}  // namespace
