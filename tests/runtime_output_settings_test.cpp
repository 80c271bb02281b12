// SPDX-License-Identifier: MIT
// QUENDRIX_OUTPUT and QUENDRIX_OUTPUT_STATS: which output mode a session
// gets, and the file that counts what went out on the line.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/runtime_door_process.h"
#include "tests/runtime_output_screen.h"
#include "tests/runtime_process.h"
#include "tests/host_terminal.h"

namespace {

using runtime::output_mode;
using runtime_test::environment;
using runtime_test::temp_dir;

// Checks how the two output variables in the environment become settings, and that the statistics
// file agrees with the terminal's own counts. The tests that read settings go through read_with,
// which clears each variable in this list, sets the given ones, reads, and puts the earlier values
// back, so neither the surrounding environment nor an earlier test shows through. The last test
// bypasses the environment: it fills in the settings by hand, starts the emulated PC and opens the
// terminal on two pipes. A variable that a new test sets must also be listed here, or it stays set
// after the read.
constexpr const char* touched[] = {"QUENDRIX_SYSTEM_DIR", "QUENDRIX_NODE",   "QUENDRIX_NODES",
                                   "QUENDRIX_DROPFILE",   "QUENDRIX_OUTPUT", "QUENDRIX_OUTPUT_STATS"};

// Reads the settings with exactly these values set, then puts the
// environment back.
struct read_result {
    bool ok;
    runtime::settings s;
    std::string error;
};

read_result read_with(const environment& values) {
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : touched) {
        const char* v = std::getenv(name);
        // The value is copied because getenv's pointer may not survive the unsetenv below. An
        // empty optional keeps "was not set" apart from "was set to nothing".
        saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    read_result r{};
    // Must run before the restoring loop, while the given values are still in force.
    r.ok = runtime::read_settings(r.s, r.error);
    // Goes over the saved names and not the given ones, so variables that were only cleared come
    // back too.
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    return r;
}

TEST(RuntimeOutputSettings, ModeByDefaultAndAsGiven) {
    temp_dir dir;
    const struct {
        const char* value;  // nullptr: not given
        output_mode mode;
    } cases[] = {{nullptr, output_mode::full}, {"full", output_mode::full}, {"changes", output_mode::changes}};
    for (const auto& c : cases) {
        environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path}};
        // For nullptr the variable stays unset, which is the default case; an empty value would be
        // a different input.
        if (c.value) env.emplace_back("QUENDRIX_OUTPUT", c.value);
        auto r = read_with(env);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.s.output, c.mode) << (c.value ? c.value : "not given");
    }
}

// A caller behind a door's line gets only the changes unless told otherwise.
TEST(RuntimeOutputSettings, DoorSessionsSendOnlyTheChangesByDefault) {
    temp_dir dir;
    int line[2];
    // The drop file has to name a descriptor by number, so the test opens a real socket and writes
    // that number into the file.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
    dir.write("DOOR32.SYS", door_test::door32("2", std::to_string(line[0]), "3"));
    const environment door = {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")}};
    auto r = read_with(door);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.s.door_session());
    EXPECT_EQ(r.s.output, output_mode::changes);
    // A copy of the first environment, so the output mode is the only difference between the two
    // readings.
    environment told = door;
    told.emplace_back("QUENDRIX_OUTPUT", "full");
    r = read_with(told);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s.output, output_mode::full);
    ::close(line[0]);
    ::close(line[1]);
}

// The whole message is compared. The cases show that mode names are case-sensitive and that an
// escape byte in a bad value is printed as '?', so the message cannot carry a control sequence to
// the terminal.
TEST(RuntimeOutputSettings, UnusableValuesStopTheHost) {
    temp_dir dir;
    const struct {
        const char* name;
        std::string value;
        std::string error;
    } cases[] = {
        {"QUENDRIX_OUTPUT", "Changes", "QUENDRIX_OUTPUT=Changes is not an output mode (changes or full)"},
        {"QUENDRIX_OUTPUT", "fast\x1b[2J", "QUENDRIX_OUTPUT=fast?[2J is not an output mode (changes or full)"},
        {"QUENDRIX_OUTPUT_STATS", dir.path, "QUENDRIX_OUTPUT_STATS=" + dir.path + " is a directory, not a file"},
        {"QUENDRIX_OUTPUT_STATS", dir.file("missing/stats"),
         "QUENDRIX_OUTPUT_STATS=" + dir.file("missing/stats") + ": its directory does not exist"},
    };
    for (const auto& c : cases) {
        auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path}, {c.name, c.value}});
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error);
    }
    // The test has not written this file: the path is accepted because its directory exists.
    auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_OUTPUT_STATS", dir.file("stats")}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s.output_stats_file, dir.file("stats"));
}

// ---- the counts ---------------------------------------------------------------------------

std::map<std::string, unsigned long long> stats_in(const std::string& path) {
    // Reads pairs of a name and a number up to the first that does not parse; a file that cannot
    // be opened gives an empty map.
    std::map<std::string, unsigned long long> values;
    std::ifstream in(path);
    std::string name;
    unsigned long long value = 0;
    while (in >> name >> value) values[name] = value;
    return values;
}

TEST(RuntimeOutputSettings, StatsFileCountsWritesBytesAndDrawings) {
    temp_dir dir;
    int input[2], output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    runtime::settings s;
    s.output_stats_file = dir.file("stats");
    runtime::pc_start(s);
    test_terminal().open(s, input[0], output[1]);
    auto counts = stats_in(s.output_stats_file);
    EXPECT_EQ(counts["writes"], 0u);
    EXPECT_EQ(counts["drawings"], 0u);

    output_test::print("\x0C" "text");  // no cursor move: not a drawing
    test_terminal().flush();
    for (int cycle = 0; cycle < 3; ++cycle) {
        test_terminal().go_to(5, 5);
        output_test::print("\x06row");
        test_terminal().flush();
        test_terminal().flush();  // a wait with nothing pending counts nothing
    }
    counts = stats_in(s.output_stats_file);
    const runtime::line_counts line = test_terminal().line_counted();
    // One write for the text and one for each of the three cycles; the second flush of a cycle
    // adds none.
    EXPECT_EQ(counts["writes"], 4u);
    EXPECT_EQ(counts["writes"], line.writes);
    EXPECT_EQ(counts["bytes"], line.bytes);
    EXPECT_EQ(counts["drawings"], 3u);
    EXPECT_GT(counts["last_drawing_ns"], 0u);
    EXPECT_GE(counts["drawing_ns"], counts["last_drawing_ns"]);
    // The terminal goes first, while the descriptors it was opened on are still valid.
    test_terminal().close();
    for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
}

}  // namespace
