// SPDX-License-Identifier: MIT
// The caller's terminal is put into raw mode and given back exactly as it
// was, however the plug-in ends; end of input and hang-up are carrier loss.
#include <gtest/gtest.h>

#include <string>

#include "tests/runtime_process.h"

namespace {

using runtime_test::pty_session;
using runtime_test::temp_dir;

// Runs actset and actrun as separate processes and checks how they leave the terminal and with
// what status they end. Tests that must catch a plug-in midway start actset with no parameter: it
// prints this usage text and then holds until Enter, so once the text has been read the process is
// known to be waiting. From there a test sends keys, a signal or a hang-up, waits for the end, and
// compares the settings now in force with those from before the start. The last two tests give the
// input through run instead of a pseudo-terminal session.
const std::string usage_text = " Sorry Needs A Parameter !!";

struct RuntimeHandBack : ::testing::Test {
    temp_dir dir;
    // The node number ends up in a file name: with node 3, actset writes its word to QUENDRIX.3 in
    // this directory, which NormalEnd reads back.
    runtime_test::environment env() const { return {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "3"}}; }
};

TEST_F(RuntimeHandBack, NormalEnd) {
    pty_session p(runtime_test::program("actset"), {"Reading"}, env());
    ASSERT_TRUE(p.wait_end());
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
    EXPECT_TRUE(runtime_test::same_termios(p.now(), p.before));
    EXPECT_EQ(dir.read("QUENDRIX.3"), "Reading");
    EXPECT_EQ(p.output, "") << "nothing shown on success";
}

TEST_F(RuntimeHandBack, UsageMessageHoldsInRawModeUntilEnter) {
    pty_session p(runtime_test::program("actset"), {}, env());
    ASSERT_TRUE(p.read_until(usage_text)) << "the message is out before the hold waits";
    EXPECT_TRUE(p.raw());
    // Neither key may end the hold; both are also there to show up in the output if the terminal
    // echoed them.
    p.send("x ");
    EXPECT_TRUE(p.still_running_after(200)) << "only Enter goes on";
    p.send("\r");
    ASSERT_TRUE(p.wait_end());
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
    EXPECT_TRUE(runtime_test::same_termios(p.now(), p.before));
    // The whole output is compared, so a single echoed byte fails the test. In order: light gray
    // on black, clear, home, new line, light blue on black, the text, reset.
    EXPECT_EQ(p.output, "\x1b[0;37;40m\x1b[2J\x1b[H\r\n\x1b[0;1;34;40m" + usage_text + "\x1b[0m") << "no echo of the keys";
}

struct ending_signal {
    const char* what;
    int number;
    bool exits_zero;  // a hang-up is carrier loss: a normal end for the host
};

// Makes a failing case print its signal name; without it googletest would dump the struct's bytes.
void PrintTo(const ending_signal& c, std::ostream* os) { *os << c.what; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from RuntimeHandBack.
class RuntimeHandBackOnSignal : public RuntimeHandBack, public ::testing::WithParamInterface<ending_signal> {};

TEST_P(RuntimeHandBackOnSignal, TerminalIsGivenBack) {
    pty_session p(runtime_test::program("actset"), {}, env());
    ASSERT_TRUE(p.read_until(usage_text));
    // Without raw mode here, the comparison after the signal would pass even for a plug-in that
    // never touched the terminal.
    ASSERT_TRUE(p.raw());
    ::kill(p.pid, GetParam().number);
    ASSERT_TRUE(p.wait_end());
    EXPECT_TRUE(runtime_test::same_termios(p.now(), p.before)) << GetParam().what;
    if (GetParam().exits_zero) {
        EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << GetParam().what;
    } else {
        // The process must die of the signal itself, so that its parent sees the true cause.
        // Cleaning up and then calling exit, even with a code such as 128 + 15, would fail here.
        EXPECT_TRUE(WIFSIGNALED(p.status) && WTERMSIG(p.status) == GetParam().number) << GetParam().what;
    }
    // The colours sent before the hold begin with "\x1b[0;" and do not match this, so finding it
    // means the reset was sent on the way out.
    EXPECT_NE(p.output.find("\x1b[0m"), std::string::npos) << "colours put back too";
}

// Every signal whose default action ends the process. The faults the
// hardware raises (SEGV, BUS, FPE, ILL) are handled too, but a sanitizer
// build reports them itself, so they are not in this table.
INSTANTIATE_TEST_SUITE_P(, RuntimeHandBackOnSignal,
                         ::testing::Values(ending_signal{"SIGTERM", SIGTERM, false},
                                           ending_signal{"SIGINT", SIGINT, false},
                                           ending_signal{"SIGQUIT", SIGQUIT, false},
                                           ending_signal{"SIGHUP", SIGHUP, true},
                                           ending_signal{"SIGUSR1", SIGUSR1, false},
                                           ending_signal{"SIGUSR2", SIGUSR2, false},
                                           ending_signal{"SIGALRM", SIGALRM, false},
                                           ending_signal{"SIGVTALRM", SIGVTALRM, false},
                                           ending_signal{"SIGPROF", SIGPROF, false},
                                           ending_signal{"SIGXCPU", SIGXCPU, false},
                                           ending_signal{"SIGXFSZ", SIGXFSZ, false},
                                           ending_signal{"SIGABRT", SIGABRT, false},
                                           ending_signal{"SIGTRAP", SIGTRAP, false},
                                           ending_signal{"SIGSYS", SIGSYS, false},
                                           ending_signal{"SIGIO", SIGIO, false},
                                           ending_signal{"SIGPWR", SIGPWR, false},
                                           ending_signal{"SIGSTKFLT", SIGSTKFLT, false},
                                           ending_signal{"SIGRTMIN", SIGRTMIN, false},
                                           ending_signal{"SIGRTMAX", SIGRTMAX, false}),
                         [](const auto& p) { return std::string(p.param.what); });

// A signal the plug-in's parent ignored stays ignored, as a well-behaved
// program leaves it; INT, TERM, HUP and QUIT end a plug-in all the same.
TEST_F(RuntimeHandBack, SignalsIgnoredAtTheStartStayIgnoredButTheFourThatAlwaysEnd) {
    const struct {
        const char* name;
        int number;
        bool ends;
    } cases[] = {{"USR1", SIGUSR1, false}, {"ALRM", SIGALRM, false}, {"TERM", SIGTERM, true}, {"INT", SIGINT, true}};
    for (const auto& c : cases) {
        // An ignored signal stays ignored across exec, so the shell's trap '' hands that state to
        // actset. The exec also keeps the process id, so p.pid is actset and not a shell waiting
        // for it.
        pty_session p("/bin/sh", {"-c", std::string("trap '' ") + c.name + "; exec " + runtime_test::program("actset")},
                      env());
        // Once the text is out the shell has been replaced and the hold is reached, so the signal
        // cannot hit the shell.
        ASSERT_TRUE(p.read_until(usage_text)) << c.name;
        ::kill(p.pid, c.number);
        if (c.ends) {
            ASSERT_TRUE(p.wait_end()) << c.name;
            EXPECT_TRUE(WIFSIGNALED(p.status) && WTERMSIG(p.status) == c.number) << c.name;
        } else {
            EXPECT_TRUE(p.still_running_after(300)) << c.name;
            EXPECT_TRUE(p.raw()) << c.name;
            // Enter shows that the hold still works after the ignored signal, and ends it in the
            // normal way.
            p.send("\r");
            ASSERT_TRUE(p.wait_end()) << c.name;
            EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << c.name;
        }
        EXPECT_TRUE(runtime_test::same_termios(p.now(), p.before)) << c.name;
    }
}

TEST_F(RuntimeHandBack, HangUpOfTheLineIsCarrierLoss) {
    pty_session p(runtime_test::program("actset"), {}, env());
    ASSERT_TRUE(p.read_until(usage_text));
    ::close(p.master);
    // The number is dropped with the descriptor, as the system may give it to another file.
    p.master = -1;
    int status = 0;
    // Waits on the process id directly, since the session has no master side left to read from.
    ASSERT_TRUE(runtime_test::wait_for(p.pid, status, 5000));
    p.ended = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RuntimeHandBack, EndOfInputIsCarrierLoss) {
    // The input has neither CR nor LF, so the hold can end only because the input does.
    auto r = runtime_test::run(runtime_test::program("actset"), {}, env(), "no enter here", 5000);
    EXPECT_TRUE(r.exited_with(0)) << "the hold ends with the line";
    EXPECT_EQ(r.out, "\x1b[0;37;40m\x1b[2J\x1b[H\r\n\x1b[0;1;34;40m" + usage_text + "\x1b[0m");
}

TEST_F(RuntimeHandBack, EnterOnAPipeEndsTheHoldToo) {
    // No terminal driver stands between a pipe and the plug-in to turn Enter into CR, so a bare LF
    // has to count as Enter.
    auto r = runtime_test::run(runtime_test::program("actrun"), {}, env(), "\n", 5000);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_NE(r.out.find(" Sorry Parameters Needed For Quendrix And A Menu-Number To Execute !!"), std::string::npos);
}

}  // namespace
