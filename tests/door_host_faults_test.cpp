// SPDX-License-Identifier: MIT
// The door host where its files or its system calls fail: ONLINE.PRO that
// is a FIFO or a link, a caller log on a full disk, and one whole call run
// in-process with each of its system calls failing at each of its uses.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "door_host/call.h"
#include "door_host/caller_log.h"
#include "tests/door_recipe.h"
#include "tests/posix_faults.h"

namespace {

using namespace door_recipe;
using call = posix_faults::call;

using runtime_test::open_descriptors;

// ONLINE.PRO that is no plain file: every caller gets one polite line at
// once and the call is logged as the host's, and nothing hangs or is
// written through the link.
TEST(DoorHostFaults, OnlineProThatIsNoPlainFileRefusesCallsPolitely) {
    struct file_case {
        const char* what;
        void (*make)(const temp_dir& system, const temp_dir& work);
        const char* cause;
    };
    const file_case cases[] = {
        {"a FIFO", [](const temp_dir& system, const temp_dir&) {
             ASSERT_EQ(::mkfifo(system.file("ONLINE.PRO").c_str(), 0644), 0);
         }, "is not a regular file"},
        {"a link", [](const temp_dir& system, const temp_dir& work) {
             work.write("elsewhere", online_pro::empty_records(2));
             ASSERT_EQ(::symlink(work.file("elsewhere").c_str(), system.file("ONLINE.PRO").c_str()), 0);
             // A node account's link: one of root or the directory's owner
             // is the sysop's own, which the host follows (below).
             if (::geteuid() == 0) {
                 ASSERT_EQ(::lchown(system.file("ONLINE.PRO").c_str(), 65534, 65534), 0);
             }
         }, "is a symbolic link that a node account made"},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir system, work;
        c.make(system, work);
        const int port = free_port();
        front_end host(port, {"--system", system.path, "--nodes", "2", "--bin", QUENDRIX_BIN_DIR, "--work",
                              work.file("nodes"), "--caller-log", work.file("calls.log")},
                       work.file("listener.log"));
        for (int i = 0; i < 2; ++i) {
            caller ann(port);
            EXPECT_TRUE(ann.read_until("Sorry, this board cannot take calls just now", 3000)) << ann.seen;
            EXPECT_TRUE(ann.closed(3000));
        }
        EXPECT_TRUE(eventually([&] { return count_of(file_text(work.file("calls.log")), "end=host-unusable") == 2; }))
            << file_text(work.file("calls.log"));
        EXPECT_NE(file_text(work.file("listener.log")).find(c.cause), std::string::npos) << file_text(work.file("listener.log"));
        if (work.exists("elsewhere")) {
            EXPECT_EQ(work.read("elsewhere"), online_pro::empty_records(2));
        }
    }
}

// The sysop's own link at ONLINE.PRO (made by the directory's owner) is
// followed as every reader follows it: the caller is served and the record
// is written where the link leads.
TEST(DoorHostFaults, TheSysopsOwnLinkAtOnlineProIsFollowed) {
    temp_dir system, work;
    work.write("elsewhere", online_pro::empty_records(2));
    ASSERT_EQ(::symlink(work.file("elsewhere").c_str(), system.file("ONLINE.PRO").c_str()), 0);
    const int port = free_port();
    front_end host(port, {"--system", system.path, "--nodes", "2", "--bin", QUENDRIX_BIN_DIR, "--work",
                          work.file("nodes"), "--caller-log", work.file("calls.log")},
                   work.file("listener.log"));
    caller ann(port);
    ASSERT_TRUE(ann.log_on("Ann Sysop", "Lisbon", 1)) << ann.seen << file_text(work.file("listener.log"));
    EXPECT_TRUE(eventually([&] { return work.read("elsewhere").find("Ann Sysop") != std::string::npos; }));
}

// A line cut short on a full disk gets its line end at once where the disk
// takes one, else the next line starts with one: no two calls share a line.
TEST(DoorHostFaults, CallerLogLinesStayWholeOnAFullDisk) {
    door_host::call_record first, second;
    first.name = "Ann";
    second.name = "Bob";
    for (bool line_end_fits : {true, false}) {
        SCOPED_TRACE(line_end_fits ? "the line end fits" : "nothing more fits");
        temp_dir work;
        const std::string log = work.file("calls.log");
        std::string error;
        {
            posix_faults faults;
            faults.short_write(1, 20);
            if (!line_end_fits) faults.fail(call::write, 2, ENOSPC);
            EXPECT_FALSE(door_host::append_caller_log(log, first, error)) << "a cut line is a failure";
        }
        EXPECT_TRUE(door_host::append_caller_log(log, second, error)) << error;
        const std::string text = file_text(log);
        const std::string whole = door_host::caller_log_line(second);
        ASSERT_GE(text.size(), whole.size());
        EXPECT_EQ(text.substr(text.size() - whole.size()), whole);
        EXPECT_EQ(text.substr(0, text.size() - whole.size()), door_host::caller_log_line(first).substr(0, 20) + "\n");
    }
}

// One call in-process, its input all there (and the line kept open), over
// a socketpair as a web caller has it and over a terminal as an SSH caller
// has it: with each of the host's system calls failing (EIO) at each of its
// uses in a clean call, the call still ends, leaves no descriptor open, a
// caller-log line it writes is whole, and a terminal gets its modes back.
TEST(DoorHostFaults, EverySystemCallFailingAtEachUseEndsTheCallCleanly) {
    temp_dir system, work;
    system.write("ONLINE.PRO", online_pro::empty_records(2));
    door_host::host_options options;
    std::string error;
    ASSERT_EQ(door_host::parse_options({"--system", system.path, "--nodes", "2", "--bin", QUENDRIX_BIN_DIR, "--work",
                                        work.file("nodes"), "--caller-log", work.file("calls.log"),
                                        "--login-seconds", "2", "--menu-idle-seconds", "2"},
                                       options, error),
              door_host::parse_result::run)
        << error;
    struct line_case {
        door_host::caller_kind kind;
        const char* via;
    };
    const line_case lines[] = {{door_host::caller_kind::web, "web"}, {door_host::caller_kind::ssh, "ssh"}};
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const line_case& kind : lines) {
        SCOPED_TRACE(kind.via);
        // The call; false when a terminal's modes were not given back.
        auto one_call = [&] {
            // Each call on a board of its own: a failure may leave a record.
            system.write("ONLINE.PRO", online_pro::empty_records(2));
            int ours = -1, theirs = -1;
            if (kind.kind == door_host::caller_kind::web) {
                int ends[2];
                EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
                ours = ends[0];
                theirs = ends[1];
            } else {
                EXPECT_EQ(::openpty(&theirs, &ours, nullptr, nullptr, nullptr), 0);
            }
            struct termios before{};
            const bool terminal = ::tcgetattr(ours, &before) == 0;
            // A terminal takes CR for a line's end as it comes in.
            const std::string typed = terminal ? "Ann\rOslo\rg\r" : "Ann\r\nOslo\r\ng\r\n";
            EXPECT_EQ(::write(theirs, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
            door_host::caller_line line;
            line.fd = ours;
            line.kind = kind.kind;
            line.address = "192.0.2.1:4000";
            door_host::serve_call(options, line);
            struct termios after{};
            const bool given_back = !terminal || (::tcgetattr(ours, &after) == 0 && after.c_lflag == before.c_lflag &&
                                                  after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag);
            ::close(ours);
            ::close(theirs);
            for (int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) ::signal(number, SIG_DFL);
            return given_back;
        };
        // The sysop's causes go nowhere while the faults strike.
        ::dup2(devnull, STDERR_FILENO);
        int clean_uses[posix_faults_detail::call_count] = {};
        std::filesystem::remove(work.file("calls.log"));
        {
            posix_faults counting;
            EXPECT_TRUE(one_call());
            for (int c = 0; c < posix_faults_detail::call_count; ++c) clean_uses[c] = counting.uses(call(c));
        }
        ::dup2(saved_stderr, STDERR_FILENO);
        ASSERT_NE(file_text(work.file("calls.log")).find(std::string("end=goodbye via=") + kind.via + "\n"),
                  std::string::npos)
            << file_text(work.file("calls.log"));
        ASSERT_EQ(record_of(system, 1), online_pro::empty_records(1));
        const std::regex whole_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ node=[-0-9]+ )"
                                    R"(name="[^"]*" city="[^"]*" peer=192\.0\.2\.1:4000 end=[a-z:A-Z-]+ via=)" +
                                    std::string(kind.via));
        const int before = open_descriptors();
        int runs = 0;
        for (int c = 0; c < posix_faults_detail::call_count; ++c) {
            for (int nth = 1; nth <= clean_uses[c]; ++nth, ++runs) {
                SCOPED_TRACE(std::string(posix_faults::name(call(c))) + " fails at use " + std::to_string(nth));
                std::filesystem::remove(work.file("calls.log"));
                ::dup2(devnull, STDERR_FILENO);
                bool given_back = false;
                {
                    posix_faults faults;
                    faults.fail(call(c), nth, EIO);
                    given_back = one_call();
                }
                ::dup2(saved_stderr, STDERR_FILENO);
                // A terminal whose modes could not be changed keeps them.
                EXPECT_TRUE(given_back);
                EXPECT_EQ(open_descriptors(), before);
                std::istringstream in(file_text(work.file("calls.log")));
                for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, whole_line)) << l;
            }
        }
        EXPECT_GT(runs, 50);
    }
    ::close(devnull);
    ::close(saved_stderr);
}

}  // namespace
