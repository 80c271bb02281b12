// SPDX-License-Identifier: MIT
// actview's start-up through the test host: its order, its arguments and
// messages, the work area, the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/entries.h"
#include "plugins/viewer/viewer.h"
#include "testhost/test_host.h"
#include "viewer_fixture.h"

namespace {

using namespace viewer_fixture;

// Index of the first recorded call that matches, or -1.
template <typename Match>
long first_call(const testhost::test_host& t, Match match) {
    auto it = std::find_if(t.calls.begin(), t.calls.end(), match);
    return it == t.calls.end() ? -1 : static_cast<long>(it - t.calls.begin());
}

long first_of(const testhost::test_host& t, std::uint8_t service) {
    return first_call(t, [&](const testhost::call& c) { return c.service == service; });
}

TEST(ViewerStartup, WithoutArgumentsRecordsItsUseThenAsksForTheCounter) {
    testhost::test_host t;
    t.node_number = 3;
    ASSERT_TRUE(t.run(viewer::actview, {own_program}));
    EXPECT_EQ(t.stream(), counter_missing + pause_prompt);
    EXPECT_EQ(t.read_file("QUENDRIX.3"), "Using Quendrix V2.11");
    auto prints = t.calls_of(host::service_print);
    ASSERT_FALSE(prints.empty());
    EXPECT_EQ(prints[0].format, counter_missing) << "the message is the whole format text";
    EXPECT_TRUE(t.calls_of(host::service_menu_function).empty());
    EXPECT_EQ(t.call_names().back(), "end_plugin");
}

// Detection and report, then the check of the program, then the viewer's
// own activity, and only then the arguments.
TEST(ViewerStartup, StartsInItsOrder) {
    testhost::test_host t;
    ASSERT_TRUE(t.run(viewer::actview, {own_program, "0"}));
    long detection = first_of(t, host::service_call_dos);
    long report = first_of(t, host::service_delay);
    long check = first_call(t, [](const testhost::call& c) {
        return c.service == host::service_file_open && c.text == own_program;
    });
    long record = first_of(t, host::service_file_create);
    long conversion = first_of(t, host::service_to_int);
    ASSERT_GE(detection, 0);
    EXPECT_LT(detection, report);
    EXPECT_LT(report, check);
    EXPECT_LT(check, record);
    EXPECT_LT(record, conversion);
    EXPECT_EQ(t.read_file("QUENDRIX.1"), "Using Quendrix V2.11");
}

TEST(ViewerStartup, RefreshIntervalRange) {
    const struct {
        std::string argument;
        bool accepted;
        std::int16_t seconds;
    } cases[] = {
        {"1", true, 1},        {"10", true, 10},       {"5abc", true, 5},      {" 7", true, 7},
        {"0", false, 0},       {"11", false, 0},       {"-3", false, 0},       {"abc", false, 0},
        {"", false, 0},        {"65537", false, 0},    {"65540", false, 0},    {"99999999999", false, 0},
        {"-99999999999", false, 0},
        // As atoi reads them: the digits up to the first other character.
        {"5x", true, 5},       {"1e1", true, 1},       {"+3", true, 3},        {"x5", false, 0},
    };
    for (const auto& c : cases) {
        viewer_run v;  // ONLINE.PRO is missing, so an accepted start ends after its first scan
        ASSERT_TRUE(v.run({c.argument}));
        const std::string stream = v.t.stream();
        if (c.accepted) {
            EXPECT_EQ(viewer::refresh_seconds, c.seconds) << c.argument;
            EXPECT_EQ(v.t.calls_of(host::service_menu_function).size(), 1u) << c.argument;
        } else {
            EXPECT_EQ(stream, counter_range + pause_prompt) << c.argument;
            EXPECT_TRUE(v.t.calls_of(host::service_menu_function).empty()) << c.argument;
            EXPECT_EQ(v.t.read_file("QUENDRIX.50"), "Using Quendrix V2.11") << c.argument;
        }
    }
}

// Arguments 2 and 3 are taken before argument 1 is checked.
TEST(ViewerStartup, ReplacementTextsAreTakenBeforeTheIntervalIsChecked) {
    testhost::test_host t;
    ASSERT_TRUE(t.run(viewer::actview, {own_program, "99", "Sysop Here", "Free Line"}));
    EXPECT_EQ(t.stream(), counter_range + pause_prompt);
    EXPECT_STREQ(viewer::sysop_text, "Sysop Here");
    EXPECT_STREQ(viewer::waiting_text, "Free Line");
    long sysop_copy = first_call(t, [](const testhost::call& c) {
        return c.service == host::service_str_copy && c.text == "Sysop Here";
    });
    long waiting_copy = first_call(t, [](const testhost::call& c) {
        return c.service == host::service_str_copy && c.text == "Free Line";
    });
    long conversion = first_of(t, host::service_to_int);
    ASSERT_GE(sysop_copy, 0);
    EXPECT_LT(sysop_copy, waiting_copy);
    EXPECT_LT(waiting_copy, conversion);
}

TEST(ViewerStartup, ReplacementTexts) {
    const std::string text36(36, 'x');
    const std::string text39 = std::string(38, 'y') + "z";
    const std::string text45 = text39 + "012345";
    const struct {
        std::vector<std::string> arguments;
        std::string sysop;
        std::string waiting;
    } cases[] = {
        {{"5"}, "Currently In Use By The SysOp", "Waiting For A Call"},
        {{"5", "Busy"}, "Busy", "Waiting For A Call"},
        {{"5", "Busy", "Free"}, "Busy", "Free"},
        {{"5", text36, text39}, text36, text39},
        // Longer than the 40-byte areas: cut to 39 characters.
        {{"5", text45, text45}, text39, text39},
        {{"5", "", ""}, "", ""},
    };
    for (const auto& c : cases) {
        viewer_run v;
        ASSERT_TRUE(v.run(c.arguments));
        EXPECT_EQ(std::string(viewer::sysop_text), c.sysop) << c.arguments.size();
        EXPECT_EQ(std::string(viewer::waiting_text), c.waiting) << c.arguments.size();
    }
}

// Runs one start-up to find which mem_alloc call takes the work area.
int work_area_allocation() {
    viewer_run dry;
    dry.run({"5"});
    int n = 0;
    for (const auto& c : dry.t.calls) {
        if (c.service != host::service_mem_alloc) continue;
        ++n;
        if (c.numbers[0] == viewer::work_buffer_size) return n;
    }
    return -1;
}

TEST(ViewerStartup, NoWorkAreaShowsTheMessageThenClearsTheScreen) {
    int nth = work_area_allocation();
    ASSERT_GT(nth, 0);
    testhost::test_host t;
    t.fail(host::service_mem_alloc, nth);
    ASSERT_TRUE(t.run(viewer::actview, {own_program, "5"}));
    EXPECT_EQ(t.stream(), allocation + pause_prompt + clear_screen);
    EXPECT_EQ(t.calls_of(host::service_print)[0].format, allocation);
    EXPECT_TRUE(t.calls_of(host::service_menu_function).empty());
    EXPECT_EQ(t.read_file("QUENDRIX.1"), "Using Quendrix V2.11");
    EXPECT_EQ(t.blocks_in_use(), 0);
}

// The other two messages end without clearing the screen.
TEST(ViewerStartup, CounterMessagesDoNotClearAtTheEnd) {
    for (const auto& arguments : {std::vector<std::string>{own_program}, std::vector<std::string>{own_program, "0"}}) {
        testhost::test_host t;
        ASSERT_TRUE(t.run(viewer::actview, arguments));
        EXPECT_TRUE(t.calls_of(host::service_put_char).empty()) << arguments.size();
        auto names = t.call_names();
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[names.size() - 2], "print") << "the pause prompt comes last";
    }
}

TEST(ViewerStartup, ClearsThenCallsTheMenuFunctionThenDrawsTheFrame) {
    viewer_run v;
    ASSERT_TRUE(v.run({"5"}));
    const std::string stream = v.t.stream();
    const std::string expected = "\x0A\x0C" + frame(10) + at(1, 4);
    ASSERT_GE(stream.size(), expected.size());
    EXPECT_EQ(stream.substr(0, expected.size()), expected);

    auto& calls = v.t.calls;
    long clear = first_call(v.t, [](const testhost::call& c) {
        return c.service == host::service_print && c.text == "\x0A\x0C";
    });
    long menu = first_of(v.t, host::service_menu_function);
    long title = first_of(v.t, host::service_goto_xy);
    ASSERT_GE(clear, 0);
    EXPECT_EQ(menu, clear + 1);
    EXPECT_EQ(title, menu + 1);
    EXPECT_EQ(calls[static_cast<std::size_t>(menu)].numbers[0], 5);
    EXPECT_EQ(calls[static_cast<std::size_t>(menu)].text, "QUENDRIX");
    // The title is the argument of "%s", never a format of its own.
    const auto& title_print = calls[static_cast<std::size_t>(title) + 1];
    EXPECT_EQ(title_print.format, "%s");
    EXPECT_EQ(title_print.text, "\x01J\x07" "e\x04X\x03   QUENDRIX v\x07" "2.11 \x01");
    // Item 6 ends with its new line.
    EXPECT_NE(stream.find("Current Status       \x0A"), std::string::npos);
}

// Each item of the frame is one cursor move and one print.
TEST(ViewerStartup, FrameItemsAreOnePrintEach) {
    viewer_run v;
    ASSERT_TRUE(v.run({"5"}));
    long title = first_of(v.t, host::service_goto_xy);
    ASSERT_GE(title, 0);
    for (std::size_t i = 0; i < 11; ++i) {
        const auto& move = v.t.calls[static_cast<std::size_t>(title) + 2 * i];
        const auto& out = v.t.calls[static_cast<std::size_t>(title) + 2 * i + 1];
        EXPECT_EQ(move.name, "goto_xy") << i;
        EXPECT_EQ(out.name, "print") << i;
    }
}

// The footer is two rows below the last node's row while the table fits the
// screen; a taller table is paged and its footer is on the last row.
TEST(ViewerStartup, FooterRowFollowsTheNodeCount) {
    const struct {
        std::int16_t node_count;
        int footer_row;
    } cases[] = {{4, 10}, {1, 7}, {0, 6}, {19, 25}, {20, 25}, {47, 25}, {999, 25}};
    for (const auto& c : cases) {
        viewer_run v;
        v.t.node_count = c.node_count;
        ASSERT_TRUE(v.run({"5"}));
        const std::string stream = v.t.stream();
        EXPECT_EQ(stream.substr(0, 2 + frame(c.footer_row).size()), "\x0A\x0C" + frame(c.footer_row)) << c.node_count;
    }
}

// The state of a run does not leak into the next one.
TEST(ViewerStartup, EachStartBeginsWithTheDefaults) {
    {
        viewer_run v;
        ASSERT_TRUE(v.run({"5", "Busy", "Free"}));
    }
    viewer_run v;
    ASSERT_TRUE(v.run({"5"}));
    EXPECT_STREQ(viewer::sysop_text, "Currently In Use By The SysOp");
    EXPECT_STREQ(viewer::waiting_text, "Waiting For A Call");
    EXPECT_NE(v.t.stream().find("ERROR: opening file"), std::string::npos) << "the refresh loop ran again";
}

}  // namespace
