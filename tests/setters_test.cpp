// SPDX-License-Identifier: MIT
// actset and actrun through the test host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/entries.h"
#include "testhost/test_host.h"

namespace {

// Both usage texts are compared with the whole stream, so their control bytes must match as well.
// The space after \x01 also ends the hex escape, which would otherwise take in any hex digits that
// follow it.
const std::string actset_usage = "\x0C\x0A\x01 Sorry Needs A Parameter !!\x09";
const std::string actrun_usage =
    "\x0C\x0A\x01 Sorry Parameters Needed For Quendrix And A Menu-Number To Execute !!\x09";

// Googletest builds a new fixture for each test, so files, scripted failures and recorded calls in
// `t` last for one test only, but they do carry over between two runs inside it.
struct Setter : ::testing::Test {
    testhost::test_host t;

    // The node number picks the file the tests read back: 4 gives QUENDRIX.4. ASSERT_TRUE in this
    // helper returns from the helper only, so the test body goes on after a failure here.
    void run(testhost::entry_point entry, std::vector<std::string> arguments, std::int16_t node = 4) {
        t.node_number = node;
        ASSERT_TRUE(t.run(entry, arguments)) << "ends through end_plugin";
    }
    std::vector<testhost::call> menu_calls() const { return t.calls_of(host::service_menu_function); }
};

TEST_F(Setter, ActsetRecordsItsParameterAndShowsNothing) {
    run(setters::actset, {"actset", "Reading"});
    EXPECT_EQ(t.read_file("QUENDRIX.4"), "Reading");
    EXPECT_EQ(t.stream(), "");
}

TEST_F(Setter, ActsetRecordsOnlyTheFirstWord) {
    run(setters::actset, {"actset", "Reading", "the", "news"});
    EXPECT_EQ(t.read_file("QUENDRIX.4"), "Reading");
}

TEST_F(Setter, ActsetShorterWordOverLongerLeavesOnlyTheShorter) {
    run(setters::actset, {"actset", "Downloading"});
    // The second run finds the file of the first. Written over it without truncation, "Chat" would
    // leave "Chatloading".
    run(setters::actset, {"actset", "Chat"});
    EXPECT_EQ(t.read_file("QUENDRIX.4"), "Chat");
}

TEST_F(Setter, ActsetWithAnEmptyEntryWritesAnEmptyFile) {
    // The old content makes sure that the empty result comes from this run's write.
    t.write_file("QUENDRIX.4", "Reading");
    run(setters::actset, {"actset", ""});
    // Checked apart from the content, so that an empty file is told from a missing one.
    ASSERT_TRUE(t.exists("QUENDRIX.4")) << "the setter does not remove the file";
    EXPECT_EQ(t.read_file("QUENDRIX.4"), "");
}

TEST_F(Setter, ActsetWhoseCreateFailsWritesAndShowsNothing) {
    // The 1 selects the first create call, the one that would make the activity file.
    t.fail(host::service_file_create, 1);
    run(setters::actset, {"actset", "Reading"});
    EXPECT_FALSE(t.exists("QUENDRIX.4"));
    EXPECT_TRUE(t.calls_of(host::service_file_write).empty());
    EXPECT_EQ(t.stream(), "");
}

// Without their required parameters both setters print their usage message
// as the whole format text, touch no file, run nothing and end at once.
TEST_F(Setter, UsageMessagesWhenParametersAreMissing) {
    const struct {
        testhost::entry_point entry;
        std::vector<std::string> arguments;
        const std::string& usage;
    } cases[] = {
        {setters::actset, {"actset"}, actset_usage},
        {setters::actrun, {"actrun"}, actrun_usage},
        {setters::actrun, {"actrun", "Reading"}, actrun_usage},
    };
    for (const auto& c : cases) {
        // A new host for each case keeps the call counts below to a single run.
        testhost::test_host h;
        h.node_number = 4;
        h.write_file("QUENDRIX.4", "Reading");
        ASSERT_TRUE(h.run(c.entry, c.arguments));
        EXPECT_EQ(h.stream(), c.usage) << c.arguments.size();
        auto prints = h.calls_of(host::service_print);
        ASSERT_EQ(prints.size(), 1u);
        // One actrun case passes "Reading" itself, so equal content alone would not rule out a
        // rewrite; the check for no create call settles that.
        EXPECT_EQ(h.read_file("QUENDRIX.4"), "Reading");
        EXPECT_TRUE(h.calls_of(host::service_file_create).empty());
        EXPECT_TRUE(h.calls_of(host::service_menu_function).empty());
        EXPECT_TRUE(h.calls_of(host::service_get_key).empty()) << "no key is awaited";
    }
}

TEST_F(Setter, ActrunRecordsThenRunsTheMenuFunctionWithTheJoinedWords) {
    std::vector<std::string> order;
    // Set before the run, because the hook sees calls as they happen. Only the write and the menu
    // call are kept, so other calls cannot disturb the compared order.
    t.on_call = [&](const testhost::call& c) {
        if (c.service == host::service_file_write || c.service == host::service_menu_function) order.push_back(c.name);
    };
    run(setters::actrun, {"actrun", "Reading", "7", "one", "two", "three"}, 2);
    EXPECT_EQ(t.read_file("QUENDRIX.2"), "Reading");
    auto menus = menu_calls();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].numbers[0], 7);
    EXPECT_EQ(menus[0].text, "one two three");
    EXPECT_EQ(order, (std::vector<std::string>{"file_write", "menu_function"}));
    EXPECT_EQ(t.stream(), "");
}

TEST_F(Setter, ActrunMenuData) {
    const struct {
        std::vector<std::string> arguments;
        std::int64_t number;
        // Three data words are joined by two blanks whatever is given, so "a" alone yields "a" and
        // two blanks. In the long case 20 letters, a blank and 18 letters make 39, and "c" is
        // lost.
        std::string data;
    } cases[] = {
        // Parameters after the fifth change nothing.
        {{"actrun", "Reading", "7", "a", "b", "c", "d", "e"}, 7, "a b c"},
        // Missing data words contribute empty words, read from nowhere.
        {{"actrun", "Reading", "12", "a"}, 12, "a  "},
        {{"actrun", "Reading", "12"}, 12, "  "},
        // Joined words beyond 39 characters are cut at 39.
        {{"actrun", "Reading", "3", "aaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbb", "c"}, 3,
         "aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbb"},
        // The number is what to_int makes of the text.
        {{"actrun", "Reading", "xyz", "a", "b", "c"}, 0, "a b c"},
        {{"actrun", "Reading", "5abc", "a", "b", "c"}, 5, "a b c"},
    };
    for (const auto& c : cases) {
        testhost::test_host h;
        ASSERT_TRUE(h.run(setters::actrun, c.arguments));
        auto menus = h.calls_of(host::service_menu_function);
        ASSERT_EQ(menus.size(), 1u);
        EXPECT_EQ(menus[0].numbers[0], c.number) << c.arguments[2];
        EXPECT_EQ(menus[0].text, c.data) << c.arguments[2];
    }
}

// The menu number is checked on the full value of to_int, as the viewer
// checks its counter, before it is narrowed to the host's 16 bits: a number
// outside -32768..32767 runs no function (it would wrap onto another), and
// the activity is recorded all the same.
TEST_F(Setter, ActrunMenuNumberRange) {
    const struct {
        std::string argument;
        bool runs;
        // Read only where `runs` is true; the 0 in the other rows is a filler. Cut to 16 bits,
        // 65541 and -65531 would both become 5, and 65536 would become 0, all numbers that do run
        // a function.
        std::int64_t number;
    } cases[] = {
        {"5", true, 5},          {"32767", true, 32767},     {"-32768", true, -32768},
        {"0", true, 0},          {"32768", false, 0},        {"-32769", false, 0},
        {"65541", false, 0},     {"-65531", false, 0},       {"65536", false, 0},
        {"99999999999", false, 0}, {"-99999999999", false, 0},
    };
    for (const auto& c : cases) {
        testhost::test_host h;
        h.node_number = 4;
        ASSERT_TRUE(h.run(setters::actrun, {"actrun", "Reading", c.argument, "QUENDRIX"}));
        EXPECT_EQ(h.read_file("QUENDRIX.4"), "Reading") << c.argument;
        auto menus = h.calls_of(host::service_menu_function);
        // This must be an ASSERT, since menus[0] is read below when the case runs.
        ASSERT_EQ(menus.size(), c.runs ? 1u : 0u) << c.argument;
        if (c.runs) {
            EXPECT_EQ(menus[0].numbers[0], c.number) << c.argument;
        }
        // A number out of range is passed over silently, without the usage message.
        EXPECT_EQ(h.stream(), "") << c.argument;
    }
}

TEST_F(Setter, ActrunRunsTheMenuFunctionEvenWhenTheFileCannotBeCreated) {
    // A failed recording must not stop the menu function, which still gets its number and all its
    // data.
    t.fail(host::service_file_create, 1);
    run(setters::actrun, {"actrun", "Reading", "7", "a", "b", "c"});
    EXPECT_FALSE(t.exists("QUENDRIX.4"));
    auto menus = menu_calls();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].numbers[0], 7);
    EXPECT_EQ(menus[0].text, "a b c");
}

TEST_F(Setter, ActrunWithAnEmptyActivityWritesAnEmptyFile) {
    // An empty activity still counts as a given parameter, so this call gets past the usage check.
    run(setters::actrun, {"actrun", "", "7"});
    ASSERT_TRUE(t.exists("QUENDRIX.4"));
    EXPECT_EQ(t.read_file("QUENDRIX.4"), "");
}

}  // namespace
