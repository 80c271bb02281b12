// SPDX-License-Identifier: MIT
// Door mode through the real executables: the drop file's size limit, line 2
// a number for every comm type, and serial lines that are no terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"

namespace {

using door_test::door32;
using runtime_test::temp_dir;

// A local-type drop file for node 3, padded after its eleventh line to
// `size` bytes (lines after the eleventh are ignored).
std::string padded_drop_file(std::size_t size) {
    std::string text = door32("0", "0", "3");
    while (text.size() < size) {
        std::string line(std::min<std::size_t>(size - text.size(), 80), 'p');
        if (line.size() >= 2) line.replace(line.size() - 2, 2, "\r\n");
        text += line;
    }
    return text;
}

struct drop_case {
    const char* what;
    std::string content;
    int status;               // 0: accepted, 2: refused at start-up
    std::string error_mentions;
};

void PrintTo(const drop_case& c, std::ostream* os) { *os << c.what; }

class RuntimeDoorDropFileLimits : public ::testing::TestWithParam<drop_case> {};

TEST_P(RuntimeDoorDropFileLimits, AcceptedOrRefusedAtStartUp) {
    const drop_case& c = GetParam();
    temp_dir dir;
    temp_dir door;
    door.write("DOOR32.SYS", c.content);
    auto r = runtime_test::run(runtime_test::program("actset"), {"Reading"},
                               {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", door.file("DOOR32.SYS")}});
    EXPECT_TRUE(r.exited_with(c.status)) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(dir.read("QUENDRIX.3"), "Reading") << c.what;
    } else {
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": one line: " << r.err;
        EXPECT_NE(r.err.find(c.error_mentions), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(dir.names().empty()) << c.what << ": the plug-in never started";
    }
}

INSTANTIATE_TEST_SUITE_P(
    , RuntimeDoorDropFileLimits,
    ::testing::Values(
        drop_case{"size_65536_accepted", padded_drop_file(65536), 0, ""},
        drop_case{"size_65537_refused", padded_drop_file(65537), 2, "too large"},
        drop_case{"local_handle_not_a_number", door32("0", "console", "3"), 2, "line 2: 'console'"},
        drop_case{"local_handle_empty", door32("0", "", "3"), 2, "line 2: ''"},
        drop_case{"local_handle_negative", door32("0", "-1", "3"), 2, "line 2"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(RuntimeDoorDropFileLimitsSizes, PaddedFilesHaveTheirSize) {
    EXPECT_EQ(padded_drop_file(65536).size(), 65536u);
    EXPECT_EQ(padded_drop_file(65537).size(), 65537u);
}

// A serial line that is a socket pair: the caller's end gets the usage
// message, and Enter typed there ends the hold.
TEST(RuntimeDoorSerialLine, SocketPairCarriesTheSession) {
    temp_dir dir;
    door_test::line_pair line;
    line.local();
    dir.write("DOOR32.SYS", door32("1", line.handle(), "4"));
    door_test::door_process door(runtime_test::program("actset"), {},
                                 {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")}});
    line.close_door();
    const std::string usage = "\x1b[0;37;40m\x1b[2J\x1b[H\x1b[2;1H\x1b[0;1;34;40m Sorry Needs A Parameter !!";
    ASSERT_TRUE(line.read_until(usage)) << testing::PrintToString(line.received);
    line.send("\r");
    ASSERT_TRUE(door.wait_end());
    EXPECT_TRUE(door.exited_with(0));
    EXPECT_TRUE(line.read_to_end());
    EXPECT_EQ(line.received, usage + "\x1b[0m") << "a serial line gets no telnet negotiation";
    EXPECT_EQ(door.out, "") << "nothing on standard output";
    EXPECT_EQ(door.err, "");
}

// A serial line that is a FIFO open for reading and writing is taken: the
// activity is recorded on the drop file's node.
TEST(RuntimeDoorSerialLine, ReadWriteFifoIsTaken) {
    temp_dir dir;
    temp_dir lines;
    ASSERT_EQ(::mkfifo(lines.file("ttyS0").c_str(), 0600), 0);
    const int fifo = ::open(lines.file("ttyS0").c_str(), O_RDWR);
    ASSERT_GE(fifo, 0);
    dir.write("DOOR32.SYS", door32("1", std::to_string(fifo), "5"));
    door_test::door_process door(runtime_test::program("actset"), {"Reading"},
                                 {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")}});
    ASSERT_TRUE(door.wait_end());
    EXPECT_TRUE(door.exited_with(0)) << door.err;
    EXPECT_EQ(door.err, "");
    EXPECT_EQ(door.out, "");
    EXPECT_EQ(dir.read("QUENDRIX.5"), "Reading");
    ::close(fifo);
}

}  // namespace
