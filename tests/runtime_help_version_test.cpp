// SPDX-License-Identifier: MIT
// --help and --version as the only argument of every program: the
// usage or the version on standard output, exit 0, no setting read, no file
// touched, the terminal's modes as they were. With anything beside them the
// words are a menu entry's parameters like any other.
#include <gtest/gtest.h>

#include <string>

#include "tests/runtime_process.h"

namespace {

using runtime_test::program;
using runtime_test::run;
using runtime_test::temp_dir;

struct word_case {
    const char* program;
    const char* word;
    const char* begins;  // standard output begins with it
};

const word_case cases[] = {
    {"actset", "--help", "Usage:\n  actset ACTIVITY\n"},
    {"actrun", "--help", "Usage:\n  actrun ACTIVITY MENU-NUMBER [DATA1 DATA2 DATA3]\n"},
    {"actview", "--help", "Usage:\n  actview INTERVAL [SYSOP-TEXT [WAITING-TEXT]]\n"},
    {"actset", "--version", "actset (Quendrix) 2.11\n"},
    {"actrun", "--version", "actrun (Quendrix) 2.11\n"},
    {"actview", "--version", "actview (Quendrix) 2.11\n"},
    {"quendrix-who", "--help", "Usage: quendrix-who [--json | --check]\n"},
    {"quendrix-web", "--help", "Usage: quendrix-web [--listen HOST:PORT]"},
    {"quendrix-who", "--version", "quendrix-who (Quendrix) 2.11\n"},
    {"quendrix-web", "--version", "quendrix-web (Quendrix) 2.11\n"},
    {"quendrix-init", "--help", "usage: quendrix-init DIR --nodes N [--force]\n"},
    {"quendrix-init", "--version", "quendrix-init (Quendrix) 2.11\n"},
};

bool is_plugin(const word_case& c) { return std::string(c.program).rfind("act", 0) == 0; }

TEST(RuntimeHelpVersion, AnsweredOnStandardOutputWithoutReadingSettingsOrTouchingFiles) {
    for (const word_case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.word);
        temp_dir system;
        // Settings that would stop a start-up, and a log that would be made.
        auto r = run(program(c.program), {c.word},
                     {{"QUENDRIX_SYSTEM_DIR", system.path},
                      {"QUENDRIX_NODE", "not-a-number"},
                      {"QUENDRIX_NODES", "not-a-number"},
                      {"QUENDRIX_LOG", system.file("run.log")},
                      {"QUENDRIX_LOCAL_SCREEN", system.file("screen")}},
                     "", 10000, system.path);
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_EQ(r.out.rfind(c.begins, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(system.names().empty()) << system.names().front();
        if (std::string(c.word) == "--version") {
            EXPECT_EQ(r.out, c.begins);
        } else if (is_plugin(c)) {
            EXPECT_NE(r.out.find(std::string("See ") + c.program + "(1).\n"), std::string::npos);
        }
    }
}

TEST(RuntimeHelpVersion, OnATerminalTheModesStayAndOnlyTheTextIsSent) {
    for (const word_case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.word);
        temp_dir system;
        runtime_test::pty_session s(program(c.program), {c.word}, {{"QUENDRIX_SYSTEM_DIR", system.path}});
        ASSERT_TRUE(s.wait_end());
        EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0);
        EXPECT_TRUE(runtime_test::same_termios(s.before, s.now()));
        EXPECT_EQ(s.output.find('\x1b'), std::string::npos) << s.output;
        // The terminal turns each new line into CR LF.
        std::string expected_start = c.begins;
        for (std::size_t at = 0; (at = expected_start.find('\n', at)) != std::string::npos; at += 2)
            expected_start.replace(at, 1, "\r\n");
        EXPECT_EQ(s.output.rfind(expected_start, 0), 0u) << s.output;
        EXPECT_TRUE(system.names().empty());
    }
}

TEST(RuntimeHelpVersion, BesideAnotherArgumentTheWordIsAParameter) {
    temp_dir system;
    auto r = run(program("actset"), {"--help", "more"}, {{"QUENDRIX_SYSTEM_DIR", system.path}});
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(system.read("QUENDRIX.1"), "--help");
}

}  // namespace
