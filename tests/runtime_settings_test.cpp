// SPDX-License-Identifier: MIT
// The real host's settings: what each one gives, and the start-up errors.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "host/host.h"
#include "runtime/settings.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::environment;
using runtime_test::temp_dir;

// Checks how settings are read from the environment and CONFIG.PRO, along two paths. Accepted
// values are mostly read inside the test process: read_with swaps the environment, calls
// read_settings and puts the environment back. Start-up errors are checked by running actset and
// looking at its status, its output and the untouched directory. The environment belongs to the
// whole process, so this list must name each setting a test may set or the reader may look at; one
// left out would leak in from the shell or on into later tests.
constexpr const char* all_settings[] = {"QUENDRIX_SYSTEM_DIR",   "QUENDRIX_NODE",     "QUENDRIX_NODES",
                                        "QUENDRIX_CHARSET",      "QUENDRIX_MULTITASKER", "QUENDRIX_LOCAL_SCREEN",
                                        "QUENDRIX_DROPFILE",     "QUENDRIX_OUTPUT",   "QUENDRIX_OUTPUT_STATS"};

// Sets the settings given for one read in this process and puts the
// environment back afterwards.
struct settings_environment {
    // An empty optional means the variable was not set, which is kept apart from one set to an
    // empty string so that both can be restored exactly.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    // Clears every listed setting before applying the given ones, so a test sees only its own
    // values and defaults for the rest.
    explicit settings_environment(const environment& values) {
        for (const char* name : all_settings) {
            const char* v = std::getenv(name);
            // The value is copied into a string before unsetenv, since the pointer from getenv may
            // not stay valid after the environment changes.
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Runs when the scope ends, also on an exception, so changed settings do not reach the next
    // test.
    ~settings_environment() {
        for (const auto& [name, value] : saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
};

// The tests look at s only after asserting ok; error holds the message to show or check when ok is
// false.
struct read_result {
    bool ok;
    runtime::settings s;
    std::string error;
};

// The scope object must live until read_settings has returned. The result is held by value, so it
// stays usable after the environment is restored.
read_result read_with(const environment& values) {
    settings_environment scope(values);
    read_result r{};
    r.ok = runtime::read_settings(r.s, r.error);
    return r;
}

// Builds a zero-filled record with the node count as a 16-bit value at 0x1BC, low byte first: 258
// (0x0102) is stored as 02 01. A size below 0x1BE has no room for both bytes, so the count is then
// left out.
std::string config_record(std::uint16_t node_count, std::size_t size = 0x200) {
    std::string record(size, '\0');
    if (size >= 0x1BE) {
        record[0x1BC] = static_cast<char>(node_count & 0xFF);
        record[0x1BD] = static_cast<char>(node_count >> 8);
    }
    return record;
}

TEST(RuntimeSettings, DefaultsWithAnEmptySystemDirectory) {
    temp_dir dir;
    auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s.system_dir, dir.path + "/") << "the missing separator is added";
    EXPECT_EQ(r.s.node_number, 1);
    EXPECT_EQ(r.s.node_count, 1) << "no CONFIG.PRO: one node";
    EXPECT_EQ(r.s.terminal_charset, runtime::charset::utf8);
    EXPECT_EQ(r.s.environment, runtime::multitasker::general);
    EXPECT_EQ(r.s.local_screen_file, "");
}

TEST(RuntimeSettings, SystemDirectoryDefaultsToTheCurrentDirectory) {
    auto r = read_with({});
    ASSERT_TRUE(r.ok) << r.error;
    // The expected value follows the directory the test program is started from. Node count is not
    // checked, because it would depend on a CONFIG.PRO lying there.
    EXPECT_EQ(r.s.system_dir, std::filesystem::current_path().string() + "/");
}

TEST(RuntimeSettings, SystemDirectoryWithItsSeparatorIsKeptAsItIs) {
    temp_dir dir;
    auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path + "/"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s.system_dir, dir.path + "/");
}

TEST(RuntimeSettings, ValuesGivenAreTaken) {
    temp_dir dir;
    auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path},
                        {"QUENDRIX_NODE", "32767"},
                        {"QUENDRIX_NODES", "999"},
                        {"QUENDRIX_CHARSET", "cp437"},
                        {"QUENDRIX_MULTITASKER", "doubledos"},
                        {"QUENDRIX_LOCAL_SCREEN", dir.file("screen.txt")}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s.node_number, 32767);
    EXPECT_EQ(r.s.node_count, 999);
    EXPECT_EQ(r.s.terminal_charset, runtime::charset::cp437);
    EXPECT_EQ(r.s.environment, runtime::multitasker::doubledos);
    EXPECT_EQ(r.s.local_screen_file, dir.file("screen.txt"));
}

TEST(RuntimeSettings, EveryMultitaskerKindHasItsName) {
    temp_dir dir;
    const std::pair<const char*, runtime::multitasker> kinds[] = {
        {"none", runtime::multitasker::none},         {"general", runtime::multitasker::general},
        {"windows", runtime::multitasker::windows},   {"os2", runtime::multitasker::os2},
        {"desqview", runtime::multitasker::desqview}, {"topview", runtime::multitasker::topview},
        {"taskview", runtime::multitasker::taskview}, {"doubledos", runtime::multitasker::doubledos},
    };
    for (const auto& [name, kind] : kinds) {
        // Each name is read in its own environment scope, so no kind carries over from the
        // previous round.
        auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_MULTITASKER", name}});
        ASSERT_TRUE(r.ok) << name << ": " << r.error;
        EXPECT_EQ(r.s.environment, kind) << name;
    }
}

TEST(RuntimeSettings, NodeCountComesFromTheConfigurationRecordFoundInAnyCase) {
    temp_dir dir;
    // Swapped bytes would give 513 and the low byte alone 2, so only a correct 16-bit read yields
    // 258.
    dir.write("config.pro", config_record(0x0102));  // 258 nodes, both bytes matter
    auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s.node_count, 258);
}

TEST(RuntimeSettings, NodesSettingWinsOverTheConfigurationRecord) {
    temp_dir dir;
    dir.write("CONFIG.PRO", config_record(0, 0x10));  // unusable, and not read at all
    // The 16-byte record would be a start-up error if it were read, so success shows that the
    // setting is looked at first.
    auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODES", "4"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s.node_count, 4);
}

TEST(RuntimeSettings, EmptyValuesCountAsNotGiven) {
    temp_dir dir;
    // These variables are present but empty, so getenv returns an empty string and not null; the
    // reader has to treat both alike.
    auto r = read_with({{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", ""}, {"QUENDRIX_CHARSET", ""}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s.node_number, 1);
}

TEST(RuntimeSettings, SystemDirectoryOfTheLongestLengthIsAcceptedAndOneLongerRefused) {
    temp_dir dir;
    // Build a real directory whose path, separator included, is exactly the limit.
    std::string path = dir.path;
    while (path.size() + 51 < host::max_system_dir_length) path += "/" + std::string(50, 'd');
    // The 2 covers the slash before this last part and the separator the reader adds. With a limit
    // of 200 and a 15-character start, the loop stops at 168, 30 letters follow, and the path is
    // 199 long, or 200 with its separator.
    path += "/" + std::string(host::max_system_dir_length - path.size() - 2, 'e');
    std::filesystem::create_directories(path);
    ASSERT_EQ(path.size() + 1, host::max_system_dir_length);
    auto fits = read_with({{"QUENDRIX_SYSTEM_DIR", path}});
    EXPECT_TRUE(fits.ok) << fits.error;

    std::string longer = path + "f";
    // The longer directory really exists, so only its length can be the reason for refusal.
    std::filesystem::create_directories(longer);
    auto refused = read_with({{"QUENDRIX_SYSTEM_DIR", longer}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("200"), std::string::npos) << refused.error;
}

// ---- start-up errors, through the real executable ------------------------------

struct bad_setting {
    const char* what;
    environment env;            // QUENDRIX_SYSTEM_DIR is the case's directory unless given here
    std::string config;         // CONFIG.PRO to put into the directory, if any
    // Only a part of the message, so the wording around it may change freely.
    std::string error_mentions;
};

void PrintTo(const bad_setting& c, std::ostream* os) { *os << c.what; }

class RuntimeStartupError : public ::testing::TestWithParam<bad_setting> {};

TEST_P(RuntimeStartupError, OneLineOnStandardErrorStatusTwoAndNothingTouched) {
    const bad_setting& c = GetParam();
    temp_dir dir;
    // Node 1 is the default, so this is the file actset would overwrite if it got as far as
    // running.
    dir.write("QUENDRIX.1", "before");
    if (!c.config.empty()) dir.write("CONFIG.PRO", c.config);
    // Taken after the setup files are written and before the run, so any file created or removed
    // by the child shows up.
    auto before = dir.names();
    environment env = c.env;
    bool dir_given = false;
    for (auto& [name, value] : env) {
        if (name == "QUENDRIX_SYSTEM_DIR") dir_given = true;
        // Paths inside the case's directory are known only now, so @DIR@, 5 characters long, is
        // replaced in a copy of the case's environment. Only the first one in a value is replaced.
        std::string::size_type at = value.find("@DIR@");
        if (at != std::string::npos) value.replace(at, 5, dir.path);
    }
    if (!dir_given) env.emplace_back("QUENDRIX_SYSTEM_DIR", dir.path);

    auto r = runtime_test::run(runtime_test::program("actset"), {"Reading"}, env);
    EXPECT_TRUE(r.exited_with(2)) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // Must stop the test here: on an empty string, size() - 1 in the next check would wrap round
    // to the largest value.
    ASSERT_FALSE(r.err.empty()) << c.what;
    // The first line feed being the last character proves both that the line is ended and that
    // there is no second one.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": exactly one line: " << r.err;
    EXPECT_EQ(r.err.rfind("actset: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error_mentions), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(dir.names(), before) << c.what;
    EXPECT_EQ(dir.read("QUENDRIX.1"), "before") << c.what << ": the plug-in never started";
}

// Many cases sit right at a limit. A record of 0x1BD bytes lacks just the high byte of the count,
// and 0xFFFF has to be read as signed to be reported as -1. The overlong directory does not exist
// either, yet the message must give the limit of 200, so length is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    , RuntimeStartupError,
    ::testing::Values(
        bad_setting{"node not a number", {{"QUENDRIX_NODE", "abc"}}, "", "QUENDRIX_NODE"},
        bad_setting{"node 0", {{"QUENDRIX_NODE", "0"}}, "", "QUENDRIX_NODE"},
        bad_setting{"node past 16 bits", {{"QUENDRIX_NODE", "32768"}}, "", "QUENDRIX_NODE"},
        bad_setting{"node overflowing", {{"QUENDRIX_NODE", "99999999999999999999999"}}, "", "QUENDRIX_NODE"},
        bad_setting{"node negative", {{"QUENDRIX_NODE", "-1"}}, "", "QUENDRIX_NODE"},
        bad_setting{"node with a blank", {{"QUENDRIX_NODE", " 1"}}, "", "QUENDRIX_NODE"},
        bad_setting{"node with a tail", {{"QUENDRIX_NODE", "1x"}}, "", "QUENDRIX_NODE"},
        bad_setting{"nodes 0", {{"QUENDRIX_NODES", "0"}}, "", "QUENDRIX_NODES"},
        bad_setting{"nodes beyond 999", {{"QUENDRIX_NODES", "1000"}}, "", "QUENDRIX_NODES"},
        bad_setting{"nodes not a number", {{"QUENDRIX_NODES", "eight"}}, "", "QUENDRIX_NODES"},
        bad_setting{"missing directory", {{"QUENDRIX_SYSTEM_DIR", "@DIR@/missing"}}, "", "QUENDRIX_SYSTEM_DIR"},
        bad_setting{"directory is a file", {{"QUENDRIX_SYSTEM_DIR", "@DIR@/QUENDRIX.1"}}, "", "not a directory"},
        bad_setting{"directory too long", {{"QUENDRIX_SYSTEM_DIR", "/" + std::string(200, 'x')}}, "", "200"},
        bad_setting{"unknown charset", {{"QUENDRIX_CHARSET", "latin1"}}, "", "QUENDRIX_CHARSET"},
        bad_setting{"unknown multitasker", {{"QUENDRIX_MULTITASKER", "amigaos"}}, "", "QUENDRIX_MULTITASKER"},
        bad_setting{"local screen in a missing directory",
                    {{"QUENDRIX_LOCAL_SCREEN", "@DIR@/missing/screen"}}, "", "QUENDRIX_LOCAL_SCREEN"},
        bad_setting{"local screen is a directory", {{"QUENDRIX_LOCAL_SCREEN", "@DIR@"}}, "", "QUENDRIX_LOCAL_SCREEN"},
        bad_setting{"configuration record too short", {}, std::string(0x1BD, '\0'), "too short"},
        bad_setting{"configuration record with 0 nodes", {}, config_record(0), "0 nodes"},
        bad_setting{"configuration record with a negative count", {}, config_record(0xFFFF), "-1 nodes"},
        bad_setting{"configuration record beyond 999 nodes", {}, config_record(1000), "1000 nodes"}),
    [](const ::testing::TestParamInfo<bad_setting>& param) {
        std::string name;
        // Test names may hold only letters, digits and underscores, so "node 0" becomes node_0.
        // Two descriptions that differ only in other characters would collide. The cast is needed
        // because isalnum is undefined for negative char values.
        for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The value is a terminal sequence that sets the window title, from escape to bell. It is refused
// as a node number, and the message must not carry those two bytes to the operator's terminal,
// where they would take effect.
TEST(RuntimeStartupErrorMessage, ValueWithControlBytesIsNotEchoedRaw) {
    temp_dir dir;
    auto r = runtime_test::run(runtime_test::program("actset"), {"Reading"},
                               {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "\x1b]0;owned\x07"}});
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
}

}  // namespace
