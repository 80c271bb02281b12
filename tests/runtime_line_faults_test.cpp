// SPDX-License-Identifier: MIT
// The caller's line when the system calls beneath it fail: a short session
// (output, the caller's keys, more output, the end) with every call the line
// makes failing at each of its uses in a clean run, interrupted there, or (a
// write) cut short, in-process. A failure may cost the caller (carrier
// loss: the line takes and gives nothing more) or a key poll, never bytes
// garbled, sent twice or counted as sent when they were not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/posix_faults.h"
#include "tests/host_terminal.h"

namespace {

using call = posix_faults::call;

// How the caller's line is made.
enum class line_kind { pipes, socket, telnet };

struct session_outcome {
    std::string received;  // what the caller's side of the line got
    std::string keys;      // the keys the session read
    bool lost = false;     // carrier loss was recorded
    std::uint64_t counted_bytes = 0;
};

// What waits on a descriptor (made non-blocking), read without waiting.
std::string read_all_now(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string all;
    char area[4096];
    for (ssize_t n; (n = ::read(fd, area, sizeof area)) > 0;) all.append(area, static_cast<std::size_t>(n));
    return all;
}

// The caller typed "key" before the session began; the session prints,
// takes the keys (a few polls, as a plug-in makes them), prints again and
// ends.
session_outcome run_session(line_kind kind) {
    int caller = -1, line_in = -1, line_out = -1;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (kind == line_kind::pipes) {
        if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
        line_in = in[0];
        line_out = out[1];
    } else {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0) return {};
        line_in = line_out = in[0];
        caller = in[1];
    }
    const int typing = kind == line_kind::pipes ? in[1] : caller;
    const int reading = kind == line_kind::pipes ? out[0] : caller;
    if (::write(typing, "key", 3) != 3) return {};

    runtime::settings s;
    s.local_console = false;
    if (kind == line_kind::telnet) s.door_comm = runtime::comm_type::telnet;
    runtime::pc_start(s);
    test_terminal().open(s, line_in, line_out);
    session_outcome o;
    test_terminal().print("Hello\x0A", 6);
    test_terminal().flush();
    for (int poll = 0; poll < 3 && o.keys.size() < 3 && !test_terminal().line_lost(); ++poll) {
        if (!test_terminal().wait_input(100)) continue;
        for (int b; (b = test_terminal().get_byte()) >= 0;) o.keys += static_cast<char>(b);
    }
    test_terminal().print("Bye", 3);
    o.lost = test_terminal().line_lost();
    test_terminal().close();
    o.lost = o.lost || test_terminal().line_lost();
    o.counted_bytes = test_terminal().line_counted().bytes;
    o.received = read_all_now(reading);
    for (int fd : {in[0], in[1], out[0], out[1]})
        if (fd >= 0) ::close(fd);
    return o;
}

struct LineFaults : ::testing::TestWithParam<line_kind> {};

TEST_P(LineFaults, ACleanSessionSendsAndReadsEverything) {
    posix_faults counting;
    const session_outcome clean = run_session(GetParam());
    EXPECT_EQ(clean.received, "Hello\r\nBye");
    EXPECT_EQ(clean.keys, "key");
    EXPECT_FALSE(clean.lost);
    EXPECT_EQ(clean.counted_bytes, clean.received.size());
    EXPECT_GT(counting.uses(call::poll), 0);
}

// Each call of the line, failing at each of its uses in a clean run: the
// session either comes out as the clean one, or the caller counts as gone
// with a true part of the output sent and counted; a failed key poll costs
// that poll only.
TEST_P(LineFaults, EveryCallFailingAtEveryUseLosesTheCallerOrNothing) {
    int clean_uses[posix_faults_detail::call_count] = {};
    session_outcome clean;
    {
        posix_faults counting;
        clean = run_session(GetParam());
        for (int c = 0; c < posix_faults_detail::call_count; ++c) clean_uses[c] = counting.uses(call(c));
    }
    ASSERT_EQ(clean.keys, "key");
    for (int c = 0; c < posix_faults_detail::call_count; ++c) {
        for (int nth = 1; nth <= clean_uses[c]; ++nth) {
            SCOPED_TRACE(std::string(posix_faults::name(call(c))) + " fails at use " + std::to_string(nth));
            session_outcome o;
            {
                posix_faults faults;
                faults.fail(call(c), nth, EIO);
                o = run_session(GetParam());
            }
            EXPECT_EQ(o.counted_bytes, o.received.size()) << "counted as sent what the caller got";
            if (o.lost) {
                EXPECT_EQ(clean.received.compare(0, o.received.size(), o.received), 0)
                    << "a true part of the output: " << o.received;
                EXPECT_EQ(clean.keys.compare(0, o.keys.size(), o.keys), 0) << o.keys;
            } else {
                EXPECT_EQ(o.received, clean.received);
                EXPECT_EQ(o.keys, clean.keys);
            }
        }
    }
}

// A call interrupted by a signal, or a write that takes only part of what it
// was given, is carried on: the session is the clean one.
TEST_P(LineFaults, InterruptedCallsAndShortWritesAreCarriedOn) {
    int clean_uses[posix_faults_detail::call_count] = {};
    session_outcome clean;
    {
        posix_faults counting;
        clean = run_session(GetParam());
        for (int c = 0; c < posix_faults_detail::call_count; ++c) clean_uses[c] = counting.uses(call(c));
    }
    for (call c : {call::read, call::write, call::recv, call::send, call::poll}) {
        for (int nth = 1; nth <= clean_uses[c]; ++nth) {
            for (bool cut_short : {false, true}) {
                if (cut_short && c != call::write && c != call::send) continue;
                SCOPED_TRACE(std::string(posix_faults::name(c)) + (cut_short ? " cut short" : " interrupted") +
                             " at use " + std::to_string(nth));
                session_outcome o;
                {
                    posix_faults faults;
                    if (cut_short) faults.short_write(nth, 1, c);
                    else faults.fail(c, nth, EINTR);
                    o = run_session(GetParam());
                }
                EXPECT_FALSE(o.lost);
                EXPECT_EQ(o.received, clean.received);
                EXPECT_EQ(o.keys, clean.keys);
                EXPECT_EQ(o.counted_bytes, clean.counted_bytes);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, LineFaults, ::testing::Values(line_kind::pipes, line_kind::socket, line_kind::telnet),
                         [](const auto& p) {
                             return p.param == line_kind::pipes ? "pipes" : p.param == line_kind::socket ? "socket" : "telnet";
                         });

// A plug-in's wait pass gives its time slice back (a wait for input that
// finds none) and then looks for a key without waiting: that look is
// answered from the wait, with no poll of its own. A byte that comes between
// the two is found by the next wait at once.
TEST(LineWaits, ALookRightAfterAWaitThatFoundNoByteMakesNoPoll) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    runtime::settings s;
    s.local_console = false;
    runtime::pc_start(s);
    test_terminal().open(s, in[0], out[1]);
    {
        posix_faults counting;
        EXPECT_FALSE(test_terminal().wait_input(20));
        const int after_wait = counting.uses(call::poll);
        EXPECT_GE(after_wait, 1);
        ASSERT_EQ(::write(in[1], "k", 1), 1);  // comes between the wait and the look
        EXPECT_FALSE(test_terminal().wait_input(0));
        EXPECT_EQ(counting.uses(call::poll), after_wait) << "the look is answered from the wait";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(test_terminal().wait_input(1000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "found at once";
        EXPECT_EQ(test_terminal().get_byte(), 'k');
        EXPECT_FALSE(test_terminal().wait_input(0)) << "a look after a look polls";
        EXPECT_GT(counting.uses(call::poll), after_wait);
    }
    test_terminal().close();
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

// A socket line that never takes a byte: every send answers EAGAIN and
// every wait for room ends with nothing. The caller counts as gone once the
// stall limit has passed, after exactly as many one-second waits as the
// limit holds, never one more. The waits return at once, so the test takes
// no time.
int stall_waits = 0;
TEST(LineStall, TheLimitEndsTheLineAfterExactlyItsSeconds) {
    for (int limit_ms : {60000, 3000, 1000}) {
        SCOPED_TRACE(limit_ms);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        stall_waits = 0;
        {
            posix_faults faults;
            runtime::posix.send = [](int, const void*, size_t, int) -> ssize_t {
                errno = EAGAIN;
                return -1;
            };
            runtime::posix.poll = [](struct pollfd* fds, nfds_t count, int timeout_ms) {
                if (count == 1 && (fds[0].events & POLLOUT) != 0 && timeout_ms == 1000) ++stall_waits;
                for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
                return 0;
            };
            runtime::settings s;
            s.local_console = false;
            runtime::pc_start(s);
            test_terminal().open(s, pair[0], pair[0]);
            test_terminal().set_stall_limit(limit_ms);
            test_terminal().print("Hello", 5);
            test_terminal().flush();
            EXPECT_TRUE(test_terminal().line_lost());
            EXPECT_EQ(stall_waits, limit_ms / 1000);
            test_terminal().close();
            test_terminal().set_stall_limit(60000);
        }
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
