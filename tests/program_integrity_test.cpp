// SPDX-License-Identifier: MIT
// The viewer's check of its own program: the stamp in the running test
// binary, copies of that binary changed byte by byte, failing services, and
// the viewer's start ending silently when the check fails.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/entries.h"
#include "plugins/viewer/program_integrity.h"
#include "testhost/test_host.h"
#include "viewer_fixture.h"

namespace {

using viewer_fixture::own_program;

// Opening at the end makes tellg give the file's size, so the vector is sized once and filled by
// one read from the start. The path has to name a readable file: tellg gives -1 when the open
// failed.
std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// A copy of the running program in the test host's directory, changed by
// `change` first.
template <typename Change>
std::string changed_copy(testhost::test_host& t, const std::string& name, Change change) {
    std::vector<char> bytes = file_bytes(own_program);
    change(bytes);
    t.write_file(name, std::string(bytes.begin(), bytes.end()));
    return t.path(name);
}

// Counted in bytes from the start of the program file, so it indexes the copies read by
// file_bytes. Zero means no stamp, which the first test rules out.
std::size_t stamp_offset() { return static_cast<std::size_t>(viewer::own_stamp.offset); }

// The program check runs on its own, with the test host serving the files.
bool checked(testhost::test_host& t, const std::string& path) {
    // The lambda given to run captures nothing, so the path and the answer pass through statics.
    // The static string also keeps the characters behind c_str alive during the check.
    static std::string program;
    static bool result;
    program = path;
    t.run([](int, char**) { result = viewer::program_file_intact(program.c_str()); }, {"check"});
    return result;
}

TEST(ProgramIntegrity, TheTestBinaryCarriesItsStamp) {
    ASSERT_NE(stamp_offset(), 0u) << "the build stamps the test binary";
    std::vector<char> bytes = file_bytes(own_program);
    // The whole stamp has to lie within the file, or the loop below would index past the end of
    // bytes.
    ASSERT_GE(bytes.size(), stamp_offset() + sizeof(viewer::program_stamp));
    for (std::size_t i = 0; i < viewer::stamp_mark_size; ++i)
        EXPECT_EQ(static_cast<unsigned char>(bytes[stamp_offset() + i]), viewer::own_stamp.mark[i]) << i;
}

TEST(ProgramIntegrity, UntouchedProgramPasses) {
    testhost::test_host t;
    EXPECT_TRUE(checked(t, own_program));
    // An unchanged copy passes too, so the failures in the next test come from the change and not
    // from the copying.
    EXPECT_TRUE(checked(t, changed_copy(t, "same", [](std::vector<char>&) {})));
    EXPECT_EQ(t.blocks_in_use(), 0);
}

TEST(ProgramIntegrity, ChangedProgramFails) {
    // The flips below XOR with a nonzero mask, so the byte differs whatever value the build put
    // there. The other cases alter the length.
    const std::size_t stamp = stamp_offset();
    const struct {
        const char* what;
        std::function<void(std::vector<char>&)> change;
    } cases[] = {
        {"first byte", [](std::vector<char>& b) { b[0] ^= 1; }},
        {"a byte in the middle", [](std::vector<char>& b) { b[b.size() / 2] ^= 0x40; }},
        {"last byte", [](std::vector<char>& b) { b.back() ^= 1; }},
        {"the mark", [stamp](std::vector<char>& b) { b[stamp + 3] ^= 1; }},
        {"the byte after the stamp", [stamp](std::vector<char>& b) { b[stamp + sizeof(viewer::program_stamp)] ^= 1; }},
        {"a byte appended", [](std::vector<char>& b) { b.push_back(0); }},
        {"the last byte cut", [](std::vector<char>& b) { b.pop_back(); }},
        {"cut inside the stamp", [stamp](std::vector<char>& b) { b.resize(stamp + 20); }},
        {"empty", [](std::vector<char>& b) { b.clear(); }},
    };
    for (const auto& c : cases) {
        // A new host for each case, so the blocks and calls counted below belong to that case
        // alone.
        testhost::test_host t;
        EXPECT_FALSE(checked(t, changed_copy(t, "changed", c.change))) << c.what;
        EXPECT_EQ(t.blocks_in_use(), 0) << c.what;
        EXPECT_EQ(t.calls_of(host::service_file_open).size(), t.calls_of(host::service_file_close).size()) << c.what;
    }
}

TEST(ProgramIntegrity, ProgramThatCannotBeReadFails) {
    const struct {
        const char* what;
        std::uint8_t service;
        // Counted from 1. With 3, two reads succeed first, so the program must be long enough to
        // need a third.
        int nth;
    } cases[] = {
        {"open fails", host::service_file_open, 1},
        {"no memory for the reading", host::service_mem_alloc, 1},
        {"first read fails", host::service_file_read, 1},
        {"a later read fails", host::service_file_read, 3},
    };
    for (const auto& c : cases) {
        testhost::test_host t;
        // Set before the check runs. The program itself is untouched, so only the failing service
        // can turn the answer to false.
        t.fail(c.service, c.nth);
        EXPECT_FALSE(checked(t, own_program)) << c.what;
        EXPECT_EQ(t.blocks_in_use(), 0) << c.what;
    }
    testhost::test_host t;
    EXPECT_FALSE(checked(t, t.path("no-such-program")));
    EXPECT_FALSE(checked(t, t.system_dir)) << "a directory is no program";
}

TEST(ProgramIntegrity, TextAreaChecksum) {
    // Seven letters and the terminating zero fill the 8 bytes, so the checksum covers the zero as
    // well.
    constexpr char area[8] = "Quendri";
    constexpr std::uint64_t sum = viewer::area_checksum(area);
    EXPECT_TRUE(viewer::area_intact(area, sizeof area, sum));
    for (std::size_t i = 0; i < sizeof area; ++i) {
        char changed[sizeof area];
        std::memcpy(changed, area, sizeof area);
        // Flips one bit in a fresh copy: 'Q' (0x51) becomes 'q' (0x71), and the final zero becomes
        // a space.
        changed[i] = static_cast<char>(changed[i] ^ 0x20);
        EXPECT_FALSE(viewer::area_intact(changed, sizeof changed, sum)) << i;
    }
}

// A viewer whose program does not pass ends at once: nothing recorded,
// nothing printed, no argument looked at.
TEST(ProgramIntegrity, ViewerWithAChangedProgramEndsSilently) {
    testhost::test_host t;
    t.node_number = 2;
    t.write_file("ONLINE.PRO", viewer_fixture::empty_records(1));
    std::string copy = changed_copy(t, "actview", [](std::vector<char>& b) { b[b.size() / 3] ^= 1; });
    for (const std::string& program : {copy, t.path("missing"), std::string()}) {
        // The three programs share one host, so the calls of the round before must go first.
        t.calls.clear();
        ASSERT_TRUE(t.run(viewer::actview, {program, "5"}));
        EXPECT_EQ(t.stream(), "") << program;
        EXPECT_FALSE(t.exists("QUENDRIX.2")) << program;
        EXPECT_TRUE(t.calls_of(host::service_file_create).empty()) << program;
        // The argument "5" was never turned into a number, so the check comes before the arguments
        // are read.
        EXPECT_TRUE(t.calls_of(host::service_to_int).empty()) << program;
        // Even the silent end goes through the host's end_plugin, as the last call made.
        EXPECT_EQ(t.call_names().back(), "end_plugin");
        EXPECT_EQ(t.blocks_in_use(), 0);
    }
}

}  // namespace
