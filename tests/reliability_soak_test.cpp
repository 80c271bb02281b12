// SPDX-License-Identifier: MIT
// Concurrent writers while the real board runs: one writer process per node
// rewriting its node activity file through actset as fast as it can, one
// rewriting ONLINE.PRO record by record, one making sysop activity files
// appear and vanish, and actview with an interval of 1 on a pseudo-terminal.
// The board must keep redrawing, never show a status that nobody wrote nor
// part of a node's written status (the sysop files, written in place by
// another program, may be caught half-written), and end normally on Enter
// at the end.
//
// Runs for QUENDRIX_SOAK_SECONDS (default 45). ctest runs it on its own
// (label "soak"), so that its load does not slow the tests that time things.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/board_layout.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

constexpr int node_count = 4;
constexpr int viewer_node = 4;
constexpr std::size_t status_width = board_layout::status.width;
constexpr int stall_limit_ms = 6000;  // a redraw comes every one to two seconds

const std::vector<std::string> activities = {
    "Reading mail", "Downloading the big archive file", "Chat", "Browsing the file areas", "", "Q",
};
const std::vector<std::string> sysop_activities = {"Backup running", "Maintenance of the message base", "Setup"};
const std::string names[node_count] = {"Alice Smith", "Bob Jones", "Carol White", "Dave Viewer"};
const std::string cities[node_count] = {"Springfield", "Oslo", "Rome", "Bern"};

int soak_seconds() {
    const char* value = std::getenv("QUENDRIX_SOAK_SECONDS");
    int seconds = value != nullptr ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 45;
}

std::string record(int k, bool online) {
    return online ? online_pro::record(names[k - 1], cities[k - 1]) : online_pro::empty_records(1);
}

// ---- the writers, each a process of its own -------------------------------------

using steady = runtime_test::steady;

// Runs `step` until the deadline; the process's exit status tells whether
// every step went well.
template <typename Step>
pid_t writer(steady::time_point deadline, Step step) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    bool good = true;
    while (steady::now() < deadline && good) good = step();
    ::_exit(good ? 0 : 1);
}

// actset on one node, again and again, with the texts in turn; writes the
// number of its runs into `count_file` at the end.
pid_t activity_writer(steady::time_point deadline, const temp_dir& dir, int node, const std::string& count_file) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    const runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", std::to_string(node)}};
    long runs = 0;
    bool good = true;
    int null = ::open("/dev/null", O_RDWR);
    while (steady::now() < deadline && good) {
        const std::string& text = activities[static_cast<std::size_t>(runs + node) % activities.size()];
        pid_t child = ::fork();
        if (child == 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            runtime_test::exec_child(runtime_test::program("actset"), {text}, env, "");
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        good = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ++runs;
    }
    std::string count = std::to_string(runs);
    int fd = ::open(count_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, count.data(), count.size());
        (void)ignored;
        ::close(fd);
    }
    ::_exit(good ? 0 : 1);
}

// ONLINE.PRO rewritten one record at a time: callers come and go, and now
// and then the file starts over empty and grows record by record.
pid_t online_writer(steady::time_point deadline, const temp_dir& dir) {
    std::mt19937 random(3);
    long round = 0;
    const std::string path = dir.file("ONLINE.PRO");
    return writer(deadline, [=]() mutable {
        int flags = O_WRONLY | O_CREAT | (round++ % 5 == 0 ? O_TRUNC : 0);
        int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) return false;
        for (int k = 1; k <= node_count; ++k) {
            std::string r = record(k, k == viewer_node || random() % 3 != 0);
            if (::pwrite(fd, r.data(), r.size(), static_cast<off_t>(64 * (k - 1))) != 64) return false;
            ::usleep(2000);
        }
        ::close(fd);
        return true;
    });
}

// Sysop activity files that appear with a text and vanish again.
pid_t sysop_writer(steady::time_point deadline, const temp_dir& dir) {
    std::mt19937 random(5);
    const std::string base = dir.file("kemblaro.");
    return writer(deadline, [=]() mutable {
        int k = static_cast<int>(random() % node_count) + 1;
        const std::string path = base + std::to_string(k);
        if (random() % 2 == 0) {
            ::unlink(path.c_str());
        } else {
            const std::string& text = sysop_activities[random() % sysop_activities.size()];
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) return false;
            ssize_t ignored = ::write(fd, text.data(), text.size());
            (void)ignored;
            ::close(fd);
        }
        ::usleep(15000);
        return true;
    });
}

// ---- what the board shows ----------------------------------------------------------

// The 25 rows of the local screen file as code points, so that columns
// count characters (the frame's rules are beyond ASCII).
std::vector<std::u32string> screen_rows(const std::string& file) {
    std::vector<std::u32string> rows;
    std::u32string row;
    for (std::size_t i = 0; i < file.size() && rows.size() < 25;) {
        auto c = static_cast<unsigned char>(file[i]);
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        char32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < file.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(file[i + k]) & 0x3F);
        i += length;
        if (code == U'\n') {
            rows.push_back(row);
            row.clear();
        } else {
            row += code;
        }
    }
    return rows;
}

std::string cell(const std::u32string& row, std::size_t column, std::size_t width) {
    std::string text;
    for (std::size_t i = column - 1; i < column - 1 + width && i < row.size(); ++i)
        text += row[i] < 0x80 ? static_cast<char>(row[i]) : '?';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool prefix_of_one(const std::string& shown, const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        if (t.substr(0, status_width).rfind(shown, 0) == 0) return true;
    return false;
}

// A text as its status cell shows it: its first 21 characters, without
// trailing blanks.
std::string as_shown(const std::string& text) {
    std::string cut = text.substr(0, status_width);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut;
}

// Whether `shown` is the whole of one of the texts, as far as the cell shows
// it: activity files are replaced whole, so a reader never sees part of one.
bool whole_one_of(const std::string& shown, const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        if (as_shown(t) == shown) return true;
    return false;
}

// What is wrong with node k's row as shown, or "".
std::string check_row(int k, const std::u32string& row) {
    namespace L = board_layout;
    const std::string name = cell(row, L::name.start, L::name.width), city = cell(row, L::city.start, L::city.width),
                      status = cell(row, L::status.start, L::status.width);
    const std::string where = "node " + std::to_string(k) + " [" + name + "|" + city + "|" + status + "]: ";
    if (name.empty()) return "";  // not drawn yet
    if (name == "Waiting For A Call") return status.empty() && city.empty() ? "" : where + "a waiting row with a status";
    if (name == "Currently In Use By The SysOp")
        return city.empty() && prefix_of_one(status, sysop_activities) ? "" : where + "a status nobody wrote";
    if (names[k - 1].rfind(name, 0) != 0 || cities[k - 1].rfind(city, 0) != 0) return where + "a caller nobody wrote";
    std::vector<std::string> written = activities;
    written.push_back("Browsing");
    if (k == viewer_node) written.push_back("Using Quendrix V2.11");
    if (!prefix_of_one(status, written)) return where + "a status nobody wrote";
    return whole_one_of(status, written) ? "" : where + "part of a written status";
}

TEST(ReliabilitySoak, ConcurrentWritersWhileTheBoardRuns) {
    temp_dir dir;
    temp_dir work;
    std::string online;
    for (int k = 1; k <= node_count; ++k) online += record(k, true);
    dir.write("ONLINE.PRO", online);

    const std::string screen_file = work.file("screen");
    runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"},
                                     {{"QUENDRIX_SYSTEM_DIR", dir.path},
                                      {"QUENDRIX_NODE", std::to_string(viewer_node)},
                                      {"QUENDRIX_NODES", std::to_string(node_count)},
                                      {"QUENDRIX_LOCAL_SCREEN", screen_file}});
    ASSERT_TRUE(viewer.read_until("Dave Viewer", 10000)) << testing::PrintToString(viewer.output);

    const auto started = steady::now();
    const auto deadline = started + std::chrono::seconds(soak_seconds());
    std::vector<pid_t> writers;
    for (int k = 1; k <= node_count; ++k)
        writers.push_back(activity_writer(deadline, dir, k, work.file("runs." + std::to_string(k))));
    writers.push_back(online_writer(deadline, dir));
    writers.push_back(sysop_writer(deadline, dir));

    std::vector<std::string> faults;
    std::string last_rows;
    auto last_change = steady::now();
    int changes = 0, longest_still_ms = 0;
    while (steady::now() < deadline) {
        viewer.read_until(std::string(1, '\0'), 100);  // keeps the line flowing
        auto rows = screen_rows(work.read("screen"));
        if (rows.size() < 4 + node_count) continue;
        std::string shown;
        for (int k = 1; k <= node_count; ++k) {
            const auto& row = rows[static_cast<std::size_t>(k + 3)];
            shown += cell(row, 1, 80) + "\n";
            std::string fault = check_row(k, row);
            if (!fault.empty() && faults.size() < 10 && std::find(faults.begin(), faults.end(), fault) == faults.end())
                faults.push_back(fault);
        }
        if (shown != last_rows) {
            last_rows = shown;
            last_change = steady::now();
            ++changes;
        }
        int still = runtime_test::milliseconds_since(last_change);
        if (still > longest_still_ms) longest_still_ms = still;
    }

    for (pid_t w : writers) {
        int status = 0;
        ::waitpid(w, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w << " went well";
    }
    long runs = 0;
    for (int k = 1; k <= node_count; ++k) runs += std::atol(work.read("runs." + std::to_string(k)).c_str());

    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    EXPECT_LT(longest_still_ms, stall_limit_ms) << "the board kept redrawing";
    EXPECT_GE(changes, soak_seconds() / 3) << "the board showed the changes";
    EXPECT_GE(runs, 10L * node_count) << "the writers ran";
    std::printf("soak: %d s, %ld actset runs, %d changes seen, longest still %d ms\n", soak_seconds(), runs, changes,
                longest_still_ms);

    ASSERT_TRUE(viewer.still_running_after(10)) << "the viewer is still there";
    viewer.send("\r");
    ASSERT_TRUE(viewer.wait_end(5000));
    EXPECT_TRUE(WIFEXITED(viewer.status) && WEXITSTATUS(viewer.status) == 0);
    EXPECT_TRUE(runtime_test::same_termios(viewer.now(), viewer.before));
}

}  // namespace
