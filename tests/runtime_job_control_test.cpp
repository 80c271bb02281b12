// SPDX-License-Identifier: MIT
// Job control: the real viewer run from an interactive shell with job
// control, on a real terminal emulator (tmux). Stopped (SIGTSTP, or SIGSTOP
// which no program sees) and brought back with `fg`, it takes raw mode again
// and draws the caller's screen anew: keys do not echo, a lone `s` leaves,
// and the shell gets its terminal back as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/terminal_screen.h"

namespace {

using runtime_test::shown_row;
using runtime_test::temp_dir;
using runtime_test::tmux_screen;

const std::string prompt = "ready>";

struct stop_case {
    const char* what;
    int number;
    bool seen;  // the viewer sees the signal: it gives the terminal back before it stops
    const char* output;  // QUENDRIX_OUTPUT: the screen comes back in both modes
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.what << " " << c.output; }

class RuntimeJobControl : public ::testing::TestWithParam<stop_case> {
  protected:
    temp_dir dir;
    temp_dir work;
    tmux_screen screen{work.file("tmux.socket")};

    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& holds, int timeout_ms = 10000) {
        auto start = runtime_test::steady::now();
        while (runtime_test::milliseconds_since(start) < timeout_ms) {
            if (holds(screen.lines())) return true;
            ::usleep(50000);
        }
        return false;
    }
    // The shell waits for a command: its prompt is the last line written.
    bool shell_waits() {
        return wait_until([](const std::vector<std::string>& lines) {
            for (std::size_t row = lines.size(); row-- > 0;)
                if (!lines[row].empty()) return lines[row] == prompt;
            return false;
        });
    }
    struct termios modes() {
        const std::string tty = screen.command({"display-message", "-p", "-t", "screen", "#{pane_tty}"}).out;
        struct termios t{};
        int fd = ::open(tty.substr(0, tty.find('\n')).c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            ::tcgetattr(fd, &t);
            ::close(fd);
        }
        return t;
    }
    static bool raw(const struct termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }
    static bool contains(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    static char process_state(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::size_t paren = all.rfind(')');
        return paren != std::string::npos && paren + 2 < all.size() ? all[paren + 2] : '?';
    }
};

TEST_P(RuntimeJobControl, StopAndFgTakesRawModeAgainAndRedraws) {
    ASSERT_FALSE(screen.tmux.empty()) << "tmux is needed (a Debian package the Makefile installs)";
    const std::string bash = runtime_test::first_program({"/bin/bash", "/usr/bin/bash"});
    ASSERT_FALSE(bash.empty()) << "bash is needed";
    dir.write("ONLINE.PRO", online_pro::record("Alice Smith", "Springfield") + online_pro::record(""));
    dir.write("QUENDRIX.1", "Reading mail");

    ASSERT_TRUE(screen.start("env PS1='" + prompt + "' " + bash + " --norc --noprofile --noediting -i"));
    ASSERT_TRUE(shell_waits()) << testing::PrintToString(screen.lines());
    const struct termios shell_modes = modes();
    ASSERT_FALSE(raw(shell_modes));

    // The viewer as the shell's foreground job; its process number is left
    // in a file. Its refresh cycles redraw the rows only: the frame that
    // comes back after `fg` is the redraw.
    const std::string command = "sh -c 'echo $$ > " + work.file("pid") + "; exec env QUENDRIX_SYSTEM_DIR=" + dir.path +
                                " QUENDRIX_NODE=2 QUENDRIX_NODES=2 QUENDRIX_OUTPUT=" + GetParam().output + " " +
                                runtime_test::program("actview") + " 1'";
    screen.command({"send-keys", "-t", "screen", "-l", command});
    screen.keys("Enter");
    const std::string alice = shown_row(1, "Alice Smith", "Springfield", "Reading mail");
    ASSERT_TRUE(screen.wait_for_line(4, alice)) << testing::PrintToString(screen.lines());
    const pid_t viewer = static_cast<pid_t>(std::stoi(work.read("pid")));
    ASSERT_TRUE(raw(modes()));

    ::kill(viewer, GetParam().number);
    ASSERT_TRUE(shell_waits()) << GetParam().what << testing::PrintToString(screen.lines());
    EXPECT_EQ(process_state(viewer), 'T') << "stopped";
    EXPECT_TRUE(contains(screen.lines(), "Stopped"));
    if (GetParam().seen) {
        EXPECT_TRUE(runtime_test::same_termios(modes(), shell_modes)) << "modes as they were";
        // Colours reset: the shell's prompt is drawn in the terminal's own colours.
        const std::string coloured = screen.command({"capture-pane", "-p", "-e", "-t", "screen"}).out;
        const std::size_t last_prompt = coloured.rfind(prompt);
        ASSERT_NE(last_prompt, std::string::npos);
        const std::size_t line_start = coloured.rfind('\n', last_prompt);
        EXPECT_EQ(coloured.substr(line_start + 1, last_prompt - line_start - 1), "") << "no colour before the prompt";
    }

    screen.command({"send-keys", "-t", "screen", "-l", "fg"});
    screen.keys("Enter");
    const std::vector<std::string> expected = runtime_test::board_lines(
        {alice, shown_row(2, "Waiting For A Call", "", "")});
    auto board_shown = [&](const std::vector<std::string>& lines) {
        for (std::size_t row = 0; row < expected.size(); ++row)
            if (lines[row] != expected[row]) return false;
        return !contains(lines, "Stopped") && !contains(lines, prompt);
    };
    EXPECT_TRUE(wait_until(board_shown, 3000)) << "the board is drawn anew at once, over what the shell wrote: "
                                               << testing::PrintToString(screen.lines());
    EXPECT_TRUE(raw(modes())) << "raw mode again";
    ::usleep(1500000);
    EXPECT_TRUE(board_shown(screen.lines())) << "and stays right through the next refresh cycle: "
                                             << testing::PrintToString(screen.lines());

    // Keys do not echo, and a lone s leaves.
    screen.command({"send-keys", "-t", "screen", "-l", "x"});
    ::usleep(300000);
    EXPECT_FALSE(contains(screen.lines(), "x" + std::string(1, ' ') + prompt));
    EXPECT_EQ(screen.lines()[expected.size()], "") << "no echo below the board";
    screen.command({"send-keys", "-t", "screen", "-l", "s"});
    ASSERT_TRUE(shell_waits()) << testing::PrintToString(screen.lines());
    EXPECT_TRUE(runtime_test::same_termios(modes(), shell_modes)) << "the shell's modes, as before the viewer";
}

INSTANTIATE_TEST_SUITE_P(, RuntimeJobControl,
                         ::testing::Values(stop_case{"SIGTSTP", SIGTSTP, true, "full"},
                                           stop_case{"SIGSTOP", SIGSTOP, false, "full"},
                                           stop_case{"SIGTSTP", SIGTSTP, true, "changes"},
                                           stop_case{"SIGSTOP", SIGSTOP, false, "changes"}),
                         [](const auto& p) { return std::string(p.param.what) + "_" + p.param.output; });

}  // namespace
