// SPDX-License-Identifier: MIT
// Door mode's drop file: what a DOOR32.SYS sets, and the start-up errors of
// one that cannot be used, through the real executables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "runtime/settings.h"
#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"

namespace {

using door_test::door32;
using runtime_test::environment;
using runtime_test::temp_dir;

// A descriptor number nothing in the test process has open; a child
// inherits only what is open.
constexpr int closed_handle = 987;

// ---- start-up errors ---------------------------------------------------------------

struct bad_drop_file {
    // Shown in failure messages, and turned into the test's name with every other character than a
    // letter or digit made an underscore.
    const char* what;
    std::string content;  // written as the drop file unless `missing`
    // A part of the error line; where the wording matters less, a case gives just the line number.
    std::string error_mentions;
    // Tells "no file" from "empty file", as both cases have an empty content.
    bool missing = false;
};

void PrintTo(const bad_drop_file& c, std::ostream* os) { *os << c.what; }

class RuntimeDoorDropFileError : public ::testing::TestWithParam<bad_drop_file> {};

// Whatever is wrong with the drop file, actset must give up before it writes: the system directory
// is compared before and after the run.
TEST_P(RuntimeDoorDropFileError, OneLineStatusTwoAndNothingTouched) {
    const bad_drop_file& c = GetParam();
    // The two "handle not open" cases rest on this: F_GETFD fails with -1 on a number that is not
    // open, and the child would inherit an open one.
    ASSERT_EQ(::fcntl(closed_handle, F_GETFD), -1) << "the test needs descriptor " << closed_handle << " closed";
    temp_dir dir;
    temp_dir door;
    dir.write("QUENDRIX.1", "before");
    // Node 3 is the one most of the drop files name, node 1 the one used when no node is given. A
    // write to either would replace "before".
    dir.write("QUENDRIX.3", "before");
    if (!c.missing) door.write("DOOR32.SYS", c.content);
    // The drop file lies in a directory of its own, so this list holds just the two activity
    // files.
    const auto before = dir.names();

    // Standard input is a pipe: descriptor 0 is open in the child, but no
    // socket, no terminal and not open both ways.
    auto r = runtime_test::run(runtime_test::program("actset"), {"Reading"},
                               {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", door.file("DOOR32.SYS")}});
    EXPECT_TRUE(r.exited_with(2)) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // Has to come before the one-line check, which an empty text would pass with npos on both
    // sides.
    ASSERT_FALSE(r.err.empty()) << c.what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": exactly one line: " << r.err;
    EXPECT_EQ(r.err.rfind("actset: QUENDRIX_DROPFILE=", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error_mentions), std::string::npos) << c.what << ": " << r.err;
    // Printable ASCII and the line end are allowed. The case whose comm type holds the bytes 0x1B
    // and 0x07 would fail here if they were echoed to the user's terminal.
    for (char ch : r.err)
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << c.what << ": nothing of the file shown raw: " << r.err;
    EXPECT_EQ(r.err.find("Alice"), std::string::npos) << "user data is never shown: " << r.err;
    EXPECT_EQ(dir.names(), before) << c.what;
    EXPECT_EQ(dir.read("QUENDRIX.1"), "before") << c.what;
    EXPECT_EQ(dir.read("QUENDRIX.3"), "before") << c.what;
}

// Cuts after the count-th line end: "a\nb\nc\n" with 2 moves `at` to 2, then to 4, and gives
// "a\nb\n". The text must have that many line ends, since a failed find gives npos and npos + 1 is
// 0, which starts the search over.
std::string first_lines(const std::string& text, int count) {
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) at = text.find('\n', at) + 1;
    return text.substr(0, at);
}

INSTANTIATE_TEST_SUITE_P(
    , RuntimeDoorDropFileError,
    ::testing::Values(
        bad_drop_file{"missing file", "", "No such file", true},
        bad_drop_file{"empty file", "", "0 lines; a DOOR32.SYS has 11"},
        bad_drop_file{"ten lines", first_lines(door32("0", "0", "3"), 10), "10 lines; a DOOR32.SYS has 11"},
        bad_drop_file{"ten lines LF", first_lines(door32("0", "0", "3", "\n"), 10), "10 lines"},
        bad_drop_file{"comm type 3", door32("3", "0", "3"), "line 1: comm type '3'"},
        bad_drop_file{"comm type not a number", door32("telnet", "0", "3"), "line 1: comm type 'telnet'"},
        bad_drop_file{"comm type empty", door32("", "0", "3"), "line 1: comm type ''"},
        bad_drop_file{"comm type negative", door32("-1", "0", "3"), "line 1"},
        bad_drop_file{"comm type with an escape sequence", door32("\x1b]0;owned\x07", "0", "3"), "line 1"},
        bad_drop_file{"handle not a number", door32("2", "sock", "3"), "line 2: 'sock' is not a comm handle"},
        bad_drop_file{"handle negative", door32("2", "-1", "3"), "line 2"},
        bad_drop_file{"handle past int", door32("2", "99999999999999999999", "3"), "line 2"},
        bad_drop_file{"handle not open, telnet", door32("2", std::to_string(closed_handle), "3"),
                      "handle 987 is not an open descriptor"},
        bad_drop_file{"handle not open, serial", door32("1", std::to_string(closed_handle), "3"),
                      "handle 987 is not an open descriptor"},
        bad_drop_file{"telnet handle is a pipe", door32("2", "0", "3"), "handle 0 is not a stream socket"},
        bad_drop_file{"serial handle is a one-way pipe", door32("1", "0", "3"), "handle 0 is neither a terminal"},
        bad_drop_file{"node 0", door32("0", "0", "0"), "line 11: '0' is not a node number"},
        bad_drop_file{"node past 16 bits", door32("0", "0", "32768"), "line 11"},
        bad_drop_file{"node not a number", door32("0", "0", "three"), "line 11: 'three'"},
        bad_drop_file{"node missing", first_lines(door32("0", "0", "3"), 10) + "\n", "line 11: ''"},
        bad_drop_file{"user name far too long", door32("0", "0", "3").replace(40, 0, std::string(300, 'x')),
                      "longer than 255"}),
    [](const ::testing::TestParamInfo<bad_drop_file>& param) {
        // GoogleTest takes no blanks or punctuation in names: "ten lines LF" becomes
        // "ten_lines_LF". Two descriptions that differ in punctuation alone would collide. The
        // cast is needed because isalnum is undefined for negative values.
        std::string name;
        for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(RuntimeDoorDropFileErrorMore, DirectoryInsteadOfAFile) {
    temp_dir dir;
    // One directory is both the system directory and the drop file, so anything actview created
    // would show up in the check on its names.
    auto r = runtime_test::run(runtime_test::program("actview"), {"5"},
                               {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", dir.path}});
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.names().empty()) << "actview recorded nothing";
}

// ---- what a usable drop file sets -----------------------------------------------------

// Reads the settings in this process with the environment given.
struct door_settings {
    runtime::settings s;
    std::string error;
    // What read_settings returned; when false, error is what the tests print.
    bool ok = false;
    // The environment belongs to the whole test process, so it is put back before the constructor
    // ends. The results stay in the members.
    explicit door_settings(const environment& env) {
        // A variable passed in env has to be listed here as well, or its value would stay set for
        // the tests that follow.
        const char* names[] = {"QUENDRIX_SYSTEM_DIR", "QUENDRIX_NODE", "QUENDRIX_DROPFILE"};
        std::vector<std::pair<std::string, std::string>> saved;
        for (const char* n : names) {
            // The value is copied into a string, because the pointer from getenv may not outlive
            // the unsetenv and setenv calls.
            if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
            ::unsetenv(n);
        }
        for (const auto& [n, v] : env) ::setenv(n.c_str(), v.c_str(), 1);
        ok = runtime::read_settings(s, error);
        // Clearing comes before restoring, so that a variable which was unset at the start is
        // unset again at the end.
        for (const char* n : names) ::unsetenv(n);
        for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
    }
};

TEST(RuntimeDoorSettings, TelnetLineIsTheInheritedSocketAndNotTheConsole) {
    temp_dir dir;
    door_test::line_pair line;
    line.local();
    dir.write("DOOR32.SYS", door32("2", line.handle(), "12"));
    door_settings d({{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")}});
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_TRUE(d.s.door_session());
    EXPECT_EQ(d.s.door_comm, runtime::comm_type::telnet);
    // The drop file carries the handle as text; the setting must be the same descriptor as a
    // number.
    EXPECT_EQ(d.s.door_handle, line.door);
    EXPECT_EQ(d.s.node_number, 12);
    EXPECT_FALSE(d.s.local_console) << "the pop-up stays on the local screen";
}

TEST(RuntimeDoorSettings, LocalTypeKeepsTheTerminalAsItIs) {
    temp_dir dir;
    dir.write("DOOR32.SYS", door32("0", "0", "4", "\n"));
    door_settings d({{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")}});
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_FALSE(d.s.door_session());
    EXPECT_EQ(d.s.door_comm, runtime::comm_type::local);
    EXPECT_EQ(d.s.node_number, 4);
    // Compared with isatty because the test itself may run with or without a terminal on standard
    // output.
    EXPECT_EQ(d.s.local_console, ::isatty(1) == 1);
}

// actset through a drop file: the node it names gets the activity.
struct node_case {
    const char* what;
    std::string type;  // "2": the line is a socket the child inherits
    std::string line_end;
    std::string node_setting;  // QUENDRIX_NODE, if given
    std::string tail;          // appended to the drop file
    std::string blanks;        // put around the three numbers
    std::string written;       // the node activity file that must hold "Reading"
};

void PrintTo(const node_case& c, std::ostream* os) { *os << c.what; }

class RuntimeDoorNode : public ::testing::TestWithParam<node_case> {};

// The drop file names node 6 in every case, so QUENDRIX.6 is expected unless QUENDRIX_NODE says
// otherwise.
TEST_P(RuntimeDoorNode, ActivityGoesToTheNodeOfTheDropFile) {
    const node_case& c = GetParam();
    temp_dir dir;
    temp_dir door;
    door_test::line_pair line;
    line.local();
    // The socket pair exists in every case, but a local drop file names handle 0 and leaves it
    // unused.
    const std::string handle = c.type == "2" ? line.handle() : "0";
    const std::string& b = c.blanks;
    // With blanks of " \t" the first line reads " \t2 \t". The tail comes after the eleventh line,
    // where it must be ignored.
    door.write("DOOR32.SYS", door32(b + c.type + b, b + handle + b, b + "6" + b, c.line_end) + c.tail);
    environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", door.file("DOOR32.SYS")}};
    // Left out when empty, since a variable set to nothing is not the same as one that is not set.
    if (!c.node_setting.empty()) env.emplace_back("QUENDRIX_NODE", c.node_setting);

    auto r = runtime_test::run(runtime_test::program("actset"), {"Reading"}, env);
    // The reading end sees the end of the line once every copy of the other end is closed. The
    // child's copy went with its exit; this one is the test's own and would keep read_to_end
    // waiting.
    line.close_door();
    EXPECT_TRUE(r.exited_with(0)) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "") << "nothing on standard output";
    // Exactly one file: nothing for another node, and no leftover from writing.
    EXPECT_EQ(dir.names(), std::vector<std::string>{c.written}) << c.what;
    EXPECT_EQ(dir.read(c.written), "Reading");
    if (c.type == "2") {
        EXPECT_TRUE(line.read_to_end());
        EXPECT_EQ(line.received, "") << "no telnet negotiation of its own, then the end";
    }
}

// In "node setting wins" the setting 9 beats the 6 in the file. The other cases vary the line
// ends, the tail or the blanks and must all come out at node 6.
INSTANTIATE_TEST_SUITE_P(
    , RuntimeDoorNode,
    ::testing::Values(node_case{"local CR LF", "0", "\r\n", "", "", "", "QUENDRIX.6"},
                      node_case{"local LF", "0", "\n", "", "", "", "QUENDRIX.6"},
                      node_case{"telnet CR LF", "2", "\r\n", "", "", "", "QUENDRIX.6"},
                      node_case{"telnet LF", "2", "\n", "", "", "", "QUENDRIX.6"},
                      node_case{"node setting wins", "2", "\r\n", "9", "", "", "QUENDRIX.9"},
                      node_case{"lines after the eleventh ignored", "0", "\r\n", "", "more\r\nlines\r\n", "",
                                "QUENDRIX.6"},
                      node_case{"blanks around the numbers", "2", "\r\n", "", "", " \t", "QUENDRIX.6"}),
    [](const ::testing::TestParamInfo<node_case>& param) {
        std::string name;
        for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(RuntimeDoorNodeMore, LastLineWithoutItsLineEnd) {
    temp_dir dir;
    std::string text = door32("0", "0", "5");
    text.resize(text.size() - 2);
    dir.write("DOOR32.SYS", text);
    auto r = runtime_test::run(runtime_test::program("actset"), {"Reading"},
                               {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")}});
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(dir.read("QUENDRIX.5"), "Reading");
}

// A serial line that is a terminal: the caller's terminal is that line, in
// raw mode while the door runs and given back as it was.
TEST(RuntimeDoorSerial, TerminalLineIsTheCallersAndIsGivenBack) {
    // The test plays the caller on the master side, while actset inherits the other side by the
    // number in its drop file. Started without a parameter, actset shows its usage message and
    // waits for a key, which gives time to look at the terminal's mode.
    temp_dir dir;
    int master = -1, line = -1;
    ASSERT_EQ(::openpty(&master, &line, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // Taken before the door starts, as the reference for the comparison at the end.
    struct termios before{};
    ::tcgetattr(line, &before);
    dir.write("DOOR32.SYS", door32("1", std::to_string(line), "2"));
    door_test::door_process door(runtime_test::program("actset"), {},
                                 {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")}});

    std::string seen;
    const std::string usage = " Sorry Needs A Parameter !!";
    auto start = runtime_test::steady::now();
    // The whole text is searched each time, because the message may arrive split over several
    // reads. Five seconds is the limit.
    while (seen.find(usage) == std::string::npos && runtime_test::milliseconds_since(start) < 5000) {
        struct pollfd p{master, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, so the time limit is checked at least
        // about every 50 ms.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_NE(seen.find(usage), std::string::npos) << "the message goes to the serial line";
    // Modes belong to the terminal, not to a descriptor, so the test's own descriptor shows what
    // the child has set.
    struct termios during{};
    ::tcgetattr(line, &during);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw while the door runs";
    // Sent after the mode was checked, since Enter ends the door and the terminal is then given
    // back.
    ASSERT_EQ(::write(master, "\r", 1), 1);
    ASSERT_TRUE(door.wait_end());
    EXPECT_TRUE(door.exited_with(0));
    EXPECT_EQ(door.out, "") << "nothing on standard output";
    EXPECT_EQ(door.err, "");
    // Read after wait_end, when the door has had its chance to restore the modes.
    struct termios after{};
    ::tcgetattr(line, &after);
    EXPECT_TRUE(runtime_test::same_termios(after, before));
    ::close(master);
    ::close(line);
}

}  // namespace
