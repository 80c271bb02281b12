// SPDX-License-Identifier: MIT
// quendrix-web on a system directory that stops answering: the directory
// is an sshfs mount over loopback of an OpenSSH server of the test's own,
// and that server's session processes are stopped (SIGSTOP), so that every
// request to the mount waits, as on a network file system whose server has
// gone. The server goes on answering at once and shows the board as
// unavailable, never the board last read as live; once the session is
// continued the board is live again.
//
// Needs root (a FUSE mount and an sshd with a /run of its own in a mount
// namespace); skips with the reason otherwise.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/loopback_sshd.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"

namespace {

using online_pro::record;
using runtime_test::milliseconds_since;
using runtime_test::read_text;
using runtime_test::start_logged;
using runtime_test::steady;
using runtime_test::temp_dir;
using runtime_test::write_text;
using web_test::client;
using web_test::web_server;

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Every process below `root`, found through /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
    if (DIR* d = ::opendir("/proc")) {
        while (struct dirent* e = ::readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::string stat = read_text("/proc/" + std::string(e->d_name) + "/stat");
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 4 >= stat.size()) continue;
            parents.emplace_back(pid, std::atoi(stat.c_str() + close + 4));
        }
        ::closedir(d);
    }
    std::set<pid_t> found = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, parent] : parents)
            if (found.count(parent) != 0 && found.insert(pid).second) grew = true;
    }
    found.erase(root);
    return {found.begin(), found.end()};
}


// The OpenSSH server and the mount, set up at construction and taken down at
// destruction; `skip` or `failure` tells why they are not up.
struct stalling_mount {
    std::string skip, failure;
    temp_dir dir;
    std::string exported = dir.path + "/system";
    std::string mount_point = dir.path + "/mnt";
    std::unique_ptr<loopback_sshd> server;
    pid_t sshfs = -1;
    std::vector<pid_t> stopped;

    stalling_mount() {
        ::mkdir(exported.c_str(), 0755);
        ::mkdir(mount_point.c_str(), 0755);
        if (::geteuid() != 0) {
            skip = "needs root: a FUSE mount and an sshd with a /run of its own";
            return;
        }
        for (const char* program : {"/usr/bin/sshfs"})
            if (::access(program, X_OK) != 0) {
                skip = std::string("needs ") + program;
                return;
            }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            skip = "needs FUSE (/dev/fuse)";
            return;
        }
        server = std::make_unique<loopback_sshd>("stalling", "");
        skip = server->skip;
        failure = server->failure;
        if (server->up()) mount();
    }
    ~stalling_mount() {
        go_on();
        if (sshfs > 0) {
            ::kill(sshfs, SIGTERM);  // it unmounts as it ends
            int status = 0;
            if (!runtime_test::wait_for(sshfs, status, 5000)) {
                ::kill(sshfs, SIGKILL);
                ::waitpid(sshfs, &status, 0);
                runtime_test::run("/usr/bin/fusermount", {"-u", "-z", mount_point}, {}, "", 5000);
            }
        }
        server.reset();
    }
    stalling_mount(const stalling_mount&) = delete;
    stalling_mount& operator=(const stalling_mount&) = delete;

    bool mount() {
        sshfs = start_logged("/usr/bin/sshfs",
                             {"-f", "-F", server->ssh_config(), "-o",
                              "dir_cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0", "stalling:" + exported,
                              mount_point},
                             dir.file("sshfs.log"));
        struct stat parent{};
        ::stat(dir.path.c_str(), &parent);
        auto start = steady::now();
        for (;;) {
            struct stat st{};
            if (::stat(mount_point.c_str(), &st) == 0 && st.st_dev != parent.st_dev) return true;
            if (!alive(sshfs) || milliseconds_since(start) > 10000) {
                failure = "sshfs did not mount: " + read_text(dir.file("sshfs.log")) + server->log();
                return false;
            }
            ::usleep(20000);
        }
    }

    // Stops the server's session processes (not its listener), or continues
    // them.
    void stall() {
        stopped = descendants(server->pid);
        for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
    }
    void go_on() {
        for (pid_t pid : stopped) ::kill(pid, SIGCONT);
        stopped.clear();
    }
};

// The time a request takes, or -1 when no answer came.
int answered_within(int port, const std::string& target, unsigned& status) {
    auto start = steady::now();
    try {
        client c(port, 1500);
        status = c.get(target).result_int();
    } catch (const std::exception&) {
        status = 0;
    }
    return status == 0 ? -1 : milliseconds_since(start);
}

// A board of two callers on the mount.
struct WebStalledFileSystem : ::testing::Test {
    stalling_mount fs;
    void SetUp() override {
        if (!fs.skip.empty()) GTEST_SKIP() << fs.skip;
        ASSERT_TRUE(fs.failure.empty()) << fs.failure;
        write_text(fs.exported + "/ONLINE.PRO", record("Alice", "Bern") + record("Bob", "Oslo"));
        write_text(fs.exported + "/QUENDRIX.1", "Reading");
    }
};

// Whatever fails, the session goes on before the server is ended: a
// process cannot end while the file system holds one of its threads.
struct continued_at_end {
    stalling_mount& fs;
    ~continued_at_end() { fs.go_on(); }
};

TEST_F(WebStalledFileSystem, ServesAtOnceAndShowsTheBoardUnavailable) {

    web_server server(fs.mount_point, {"--read-deadline", "1"}, {{"QUENDRIX_NODES", "2"}});
    ASSERT_TRUE(server.listening()) << server.first_line;
    continued_at_end guard{fs};
    client stream(server.port, 15000);
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(stream.stream_head().result_int(), 200u);
    std::string seen;
    ASSERT_TRUE(stream.stream_until("Reading", seen, 5000)) << seen;

    fs.stall();
    ASSERT_FALSE(fs.stopped.empty()) << "no session process of sshd was found";
    // The look each second reads the mount and waits; the deadline of one
    // second passes and the board is unavailable.
    seen.clear();
    EXPECT_TRUE(stream.stream_until("event: unavailable", seen, 8000)) << seen;
    EXPECT_NE(seen.find("does not answer"), std::string::npos) << seen;

    // Meanwhile everything answers at once, and nothing shows the board last
    // read as the board of now.
    const struct {
        const char* target;
        unsigned status;
    } cases[] = {{"/healthz", 200}, {"/", 200}, {"/board.js", 200}, {"/board.css", 200}, {"/api/nodes", 503}};
    for (const auto& c : cases) {
        unsigned status = 0;
        int took = answered_within(server.port, c.target, status);
        EXPECT_EQ(status, c.status) << c.target;
        EXPECT_GE(took, 0) << c.target;
        EXPECT_LT(took, 1000) << c.target;
    }
    const std::string page = client(server.port, 1500).get("/").body();
    EXPECT_NE(page.find("not live: the board cannot be read"), std::string::npos);
    EXPECT_NE(page.find("class=\"screen not-live\""), std::string::npos);
    {
        client late(server.port, 1500);  // a stream opened during the stall
        late.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_EQ(late.stream_head().result_int(), 200u);
        std::string first;
        EXPECT_TRUE(late.stream_until("\n\n", first, 1000)) << first;
        EXPECT_EQ(first.rfind("event: unavailable\n", 0), 0u) << first;
    }

    // The file system answers again: the board is read and live.
    write_text(fs.exported + "/QUENDRIX.1", "Voting");
    fs.go_on();
    seen.clear();
    EXPECT_TRUE(stream.stream_until("Voting", seen, 8000)) << seen;
    EXPECT_NE(seen.find("event: board"), std::string::npos) << seen;
    unsigned status = 0;
    answered_within(server.port, "/api/nodes", status);
    EXPECT_EQ(status, 200u);

    // Stalled again, SIGTERM still closes every connection at once; the
    // process itself ends once the kernel lets go of its reading thread.
    fs.stall();
    seen.clear();
    EXPECT_TRUE(stream.stream_until("event: unavailable", seen, 8000)) << seen;
    ::kill(server.pid, SIGTERM);
    int took = 0;
    EXPECT_TRUE(stream.closed_within(3000, took));
    fs.go_on();
    ASSERT_TRUE(server.stop(SIGTERM, 5000, took));
    EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0);
}

// Started on a mount that has already stopped answering: the server
// listens within its read deadline and shows the board unavailable; once
// the file system answers, the board is live.
TEST_F(WebStalledFileSystem, StartedOnAStalledMountListensAndShowsTheBoardUnavailable) {
    // The server ends after the session goes on.
    std::optional<web_server> started;
    continued_at_end guard{fs};
    fs.stall();
    ASSERT_FALSE(fs.stopped.empty()) << "no session process of sshd was found";

    auto start = steady::now();
    started.emplace(fs.mount_point, std::vector<std::string>{"--read-deadline", "2"},
                    runtime_test::environment{{"QUENDRIX_NODES", "2"}});
    web_server& server = *started;
    ASSERT_TRUE(server.listening()) << server.first_line;
    EXPECT_LT(milliseconds_since(start), 2000) << "not listening within the read deadline";
    unsigned status = 0;
    EXPECT_GE(answered_within(server.port, "/healthz", status), 0);
    EXPECT_EQ(status, 200u);
    answered_within(server.port, "/api/nodes", status);
    EXPECT_EQ(status, 503u);
    EXPECT_NE(client(server.port, 1500).get("/").body().find("not live: the board cannot be read"), std::string::npos);
    EXPECT_NE(server.errors_until("does not answer", 1000).find("the board is unavailable"), std::string::npos)
        << server.errors;

    fs.go_on();
    client stream(server.port, 15000);
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(stream.stream_head().result_int(), 200u);
    std::string seen;
    EXPECT_TRUE(stream.stream_until("Reading", seen, 8000)) << seen;
    int took = 0;
    ASSERT_TRUE(server.stop(SIGTERM, 5000, took));
}

}  // namespace
