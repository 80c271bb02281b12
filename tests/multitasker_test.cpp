// SPDX-License-Identifier: MIT
// Multitasker detection over scripted environments, the report pop-up, and
// the time-slice release per kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/viewer/term/multitasker.h"
#include "testhost/test_host.h"

namespace {

void in_plugin(testhost::test_host& t, std::function<void()> f) {
    term::multitasker_start();
    ASSERT_TRUE(t.run_body(std::move(f)));
}

// What an environment answers to each probe; the defaults are those of
// plain DOS, which answers its version and refuses the impossible date and
// leaves the registers of every other call as they came in.
struct environment {
    std::uint8_t dos_major = 0x07;        // AL of DOS version (AX = 3001h)
    bool windows = false;                 // 2Fh AX = 160Ah gives AL = 00h
    std::uint8_t set_date_al = 0xFF;      // AL of set date (AX = 2B01h)
    std::uint16_t get_version_bx = 0;     // BX from 15h AX = 1022h; 0 leaves it
    std::uint8_t doubledos_al = 0;        // AL of E400h; 0 leaves it
    bool general = false;                 // 2Fh AX = 1680h gives AL = 00h
};

void serve(const environment& e, std::uint8_t number, host::register_block& r) {
    const std::uint8_t ah = host::high_byte(r.ax);
    if (number == 0x21 && ah == 0x30) {
        r.ax = host::make_word(0x00, e.dos_major);
    } else if (number == 0x2F && r.ax == 0x160A) {
        if (e.windows) r.ax = 0x0000;
    } else if (number == 0x21 && ah == 0x2B) {
        r.ax = host::with_low(r.ax, e.set_date_al);
    } else if (number == 0x15 && r.ax == 0x1022) {
        if (e.get_version_bx != 0) r.bx = e.get_version_bx;
    } else if (number == 0x21 && ah == 0xE4) {
        if (e.doubledos_al != 0) r.ax = host::with_low(r.ax, e.doubledos_al);
    } else if (number == 0x2F && r.ax == 0x1680) {
        if (e.general) r.ax = 0x0000;
    }
}

bool is_probe(const testhost::call& c) {
    return c.service == host::service_call_dos || (c.service == host::service_call_interrupt && c.numbers[0] != 0x10);
}

// The probes made, each as "interrupt: AX" of its input block, in hex.
std::vector<std::string> probes(const testhost::test_host& t) {
    std::vector<std::string> found;
    for (const auto& c : t.calls) {
        if (!is_probe(c)) continue;
        char text[16];
        std::snprintf(text, sizeof text, "%02X: %04X", static_cast<unsigned>(c.numbers[0]),
                      static_cast<unsigned>(c.numbers[1]));
        found.push_back(text);
    }
    return found;
}

// Each release issued, as "interrupt: AX"; a register besides AX that is
// not 0 is marked.
std::vector<std::string> releases(const testhost::test_host& t) {
    std::vector<std::string> found;
    for (const auto& c : t.calls_of(testhost::software_interrupt_call)) {
        char text[64];
        std::snprintf(text, sizeof text, "%02X: %04X", static_cast<unsigned>(c.numbers[0]),
                      static_cast<unsigned>(c.numbers[1]));
        std::string line = text;
        for (std::size_t i = 2; i < c.numbers.size(); ++i)
            if (c.numbers[i] != 0) line += " and more registers set";
        found.push_back(line);
    }
    return found;
}

// Watches the report: the text in the middle row of its box on the local
// screen during the wait, between the frame's edge and a blank on each
// side, and the duration of the wait.
struct report_seen {
    std::string text;
    std::uint32_t duration = 0;
};

void watch_report(testhost::test_host& t, report_seen& seen) {
    t.on_call = [&t, &seen](const testhost::call& c) {
        if (c.service != host::service_delay) return;
        seen.duration = static_cast<std::uint32_t>(c.numbers[0]);
        const auto& middle = t.screen.cells[8];  // row 9
        if (middle[19].character != 0xBA || middle[20].character != ' ') return;  // columns 20, 21
        for (int column = 21; column + 1 < pc::screen_columns && middle[column + 1].character != 0xBA; ++column)
            seen.text += static_cast<char>(middle[column].character);
    };
}

// The probes in their order, as interrupt and AX.
const std::vector<std::string> all_probes = {
    "21: 3001",  // OS/2
    "2F: 160A",  // Windows
    "21: 2B01",  // DESQview
    "15: 1022",  // TopView, TaskView
    "21: E400",  // DoubleDOS
    "2F: 1680",  // general release
};

struct detection_case {
    const char* name;
    environment answers;
    std::int16_t kind;
    std::size_t probes_made;
    const char* report;
    std::vector<std::string> release;  // per call of release_time_slice
};

TEST(Multitasker, DetectsReportsAndReleasesByTheFirstProbeThatMatches) {
    const detection_case cases[] = {
        {"plain DOS", {}, 0, 6, "No Multitasker detected", {}},
        {"only the general release", {.general = true}, 1, 6, "General Multitasker detected", {"2F: 1680"}},
        {"Windows, which also answers the general release",
         {.windows = true, .general = true}, 2, 2, "Windows Multitasker detected", {"2F: 1680"}},
        {"OS/2 2.x, whatever it answers later",
         {.dos_major = 0x14, .windows = true, .set_date_al = 0x00, .general = true}, 3, 1,
         "OS/2 Multitasker detected", {"2F: 1680"}},
        {"OS/2 1.x (major version 10) is not OS/2 2.x", {.dos_major = 0x0A}, 0, 6, "No Multitasker detected", {}},
        {"DESQview with its answer to the TopView probe",
         {.set_date_al = 0x02, .get_version_bx = 0x0A01, .general = true}, 4, 3, "DesqView Multitasker detected",
         {"15: 1000"}},
        {"any set-date answer but FFh is DESQview", {.set_date_al = 0x00}, 4, 3, "DesqView Multitasker detected",
         {"15: 1000"}},
        {"DESQview's version in BX alone goes on", {.get_version_bx = 0x0A01, .general = true}, 1, 6,
         "General Multitasker detected", {"2F: 1680"}},
        {"TopView", {.get_version_bx = 0x0103}, 5, 4, "TopView Multitasker detected", {"15: 1000"}},
        {"TopView with BX FFFFh", {.get_version_bx = 0xFFFF}, 5, 4, "TopView Multitasker detected", {"15: 1000"}},
        {"TaskView", {.get_version_bx = 0x0001, .general = true}, 6, 4, "TaskView Multitasker detected", {}},
        {"DoubleDOS answering 01h", {.doubledos_al = 0x01, .general = true}, 7, 5, "DoubleDOS Multitasker detected",
         {"21: EE01"}},
        {"DoubleDOS answering 02h", {.doubledos_al = 0x02}, 7, 5, "DoubleDOS Multitasker detected", {"21: EE01"}},
        {"DoubleDOS status 03h goes on", {.doubledos_al = 0x03, .general = true}, 1, 6,
         "General Multitasker detected", {"2F: 1680"}},
        {"DESQview before DoubleDOS", {.set_date_al = 0x01, .doubledos_al = 0x01}, 4, 3,
         "DesqView Multitasker detected", {"15: 1000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::test_host t;
        t.interrupt_answer = [&t, &c](std::uint8_t number, host::register_block& r) {
            if (number == 0x10) {
                pc::video_interrupt(t.screen, r);
            } else {
                serve(c.answers, number, r);
            }
        };
        report_seen seen;
        watch_report(t, seen);
        std::int16_t kind = -1;
        in_plugin(t, [&] {
            term::detect_multitasker();
            kind = term::multitasker_kind;
            term::report_multitasker();
            term::release_time_slice();
        });
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(probes(t), std::vector<std::string>(all_probes.begin(),
                                                     all_probes.begin() + static_cast<long>(c.probes_made)));
        EXPECT_EQ(seen.text, c.report);
        EXPECT_EQ(seen.duration, 500u);
        EXPECT_EQ(releases(t), c.release);
    }
}

// One block serves every probe: each starts from what the previous call
// returned in the registers it does not set itself.
TEST(Multitasker, EveryProbeStartsFromWhatThePreviousCallLeft) {
    testhost::test_host t;
    std::vector<host::register_block> answered;
    t.interrupt_answer = [&](std::uint8_t, host::register_block& r) {
        const auto n = static_cast<std::uint16_t>(answered.size() + 1);
        // AL and BX as no multitasker answers; everything else changed.
        r.ax = host::with_low(r.ax, host::high_byte(r.ax) == 0x2B ? 0xFF : 0x80);
        r.bx = r.ax == 0x1080 ? 0x0A01 : static_cast<std::uint16_t>(0x1100 + n);
        r.cx = static_cast<std::uint16_t>(0x2200 + n);
        r.dx = static_cast<std::uint16_t>(0x3300 + n);
        r.si = static_cast<std::uint16_t>(0x4400 + n);
        r.di = static_cast<std::uint16_t>(0x5500 + n);
        r.carry = static_cast<std::uint16_t>(n & 1u);
        r.flags = static_cast<std::uint16_t>(0x0200 + n);
        answered.push_back(r);
    };
    in_plugin(t, [] { term::detect_multitasker(); });
    const auto made = t.calls;
    std::vector<host::register_block> inputs;
    for (const auto& c : made) {
        if (!is_probe(c)) continue;
        host::register_block b;
        b.ax = static_cast<std::uint16_t>(c.numbers[1]);
        b.bx = static_cast<std::uint16_t>(c.numbers[2]);
        b.cx = static_cast<std::uint16_t>(c.numbers[3]);
        b.dx = static_cast<std::uint16_t>(c.numbers[4]);
        b.si = static_cast<std::uint16_t>(c.numbers[5]);
        b.di = static_cast<std::uint16_t>(c.numbers[6]);
        b.carry = static_cast<std::uint16_t>(c.numbers[7]);
        b.flags = static_cast<std::uint16_t>(c.numbers[8]);
        inputs.push_back(b);
    }
    ASSERT_EQ(inputs.size(), 6u);
    ASSERT_EQ(answered.size(), 6u);
    EXPECT_EQ(term::multitasker_kind, 0);

    // What each probe sets; every other register comes from the answer
    // before it (the first from a cleared block).
    struct set_by_probe {
        std::uint16_t ax;
        bool sets_bx, sets_cx_dx;
        std::uint16_t bx, cx, dx;
    };
    const set_by_probe sets[] = {
        {0x3001, false, false, 0, 0, 0},      {0x160A, false, false, 0, 0, 0},
        {0x2B01, false, true, 0, 0x4445, 0x5351}, {0x1022, true, false, 0x0000, 0, 0},
        {0xE400, false, false, 0, 0, 0},      {0x1680, false, false, 0, 0, 0},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i + 1);
        host::register_block want = i == 0 ? host::register_block{} : answered[i - 1];
        want.ax = sets[i].ax;
        if (sets[i].sets_bx) want.bx = sets[i].bx;
        if (sets[i].sets_cx_dx) {
            want.cx = sets[i].cx;
            want.dx = sets[i].dx;
        }
        const host::register_block& got = inputs[i];
        EXPECT_EQ(got.ax, want.ax);
        EXPECT_EQ(got.bx, want.bx);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.dx, want.dx);
        EXPECT_EQ(got.si, want.si);
        EXPECT_EQ(got.di, want.di);
        EXPECT_EQ(got.carry, want.carry);
        EXPECT_EQ(got.flags, want.flags);
    }
}

// An environment that answers the DoubleDOS probe only while DX still holds
// the "SQ" that the DESQview probe put there: found through the shared
// block, missed by probes that each start from a cleared block.
TEST(Multitasker, AValueLeftByAnEarlierProbeDecidesALaterOne) {
    testhost::test_host t;
    t.interrupt_answer = [](std::uint8_t number, host::register_block& r) {
        if (number == 0x21 && host::high_byte(r.ax) == 0x2B) r.ax = host::with_low(r.ax, 0xFF);
        if (number == 0x21 && r.ax == 0xE400 && r.dx == 0x5351) r.ax = 0xE401;
    };
    in_plugin(t, [] { term::detect_multitasker(); });
    EXPECT_EQ(term::multitasker_kind, 7);
}

struct release_case {
    std::int16_t kind;
    std::vector<std::string> issued;  // for two calls of release_time_slice
};

TEST(Multitasker, ReleaseIssuesItsOwnInterruptPerKindAndNothingElse) {
    const release_case cases[] = {
        {0, {}},
        {1, {"2F: 1680", "2F: 1680"}},
        {2, {"2F: 1680", "2F: 1680"}},
        {3, {"2F: 1680", "2F: 1680"}},
        {4, {"15: 1000", "15: 1000"}},
        {5, {"15: 1000", "15: 1000"}},
        {6, {}},
        {7, {"21: EE01", "21: EE01"}},
        {8, {}},
        {-1, {}},
        {32767, {}},
        {-32768, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        testhost::test_host t;
        in_plugin(t, [&] {
            term::multitasker_kind = c.kind;
            term::release_time_slice();
            term::release_time_slice();
        });
        EXPECT_EQ(releases(t), c.issued);
        EXPECT_TRUE(t.calls_of(host::service_call_interrupt).empty()) << "never through the host's services";
        EXPECT_TRUE(t.calls_of(host::service_call_dos).empty());
        EXPECT_EQ(t.calls.size(), c.issued.size() + 1) << "nothing but the interrupts and the end";
    }
}

TEST(Multitasker, ReleaseBeforeDetectionDoesNothing) {
    testhost::test_host t;
    t.interrupt_answer = [](std::uint8_t, host::register_block& r) { r.ax = 0; };  // answers everything
    in_plugin(t, [] { term::release_time_slice(); });
    EXPECT_EQ(t.call_names(), (std::vector<std::string>{"end_plugin"}));
}

struct report_case {
    std::int16_t kind;
    const char* name;
    const char* text;
};

TEST(Multitasker, ReportNamesTheKindInAPopUpForEveryKind) {
    const report_case cases[] = {
        {0, "No", "No Multitasker detected"},
        {1, "General", "General Multitasker detected"},
        {2, "Windows", "Windows Multitasker detected"},
        {3, "OS/2", "OS/2 Multitasker detected"},
        {4, "DesqView", "DesqView Multitasker detected"},
        {5, "TopView", "TopView Multitasker detected"},
        {6, "TaskView", "TaskView Multitasker detected"},
        {7, "DoubleDOS", "DoubleDOS Multitasker detected"},
        // A kind that detection never sets reads no name from beyond the table.
        {8, "No", "No Multitasker detected"},
        {-1, "No", "No Multitasker detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        testhost::test_host t;
        const pc::text_screen before = t.screen;
        report_seen seen;
        watch_report(t, seen);
        in_plugin(t, [&] {
            term::multitasker_kind = c.kind;
            term::report_multitasker();
        });
        auto copies = t.calls_of(host::service_str_copy);
        auto appends = t.calls_of(host::service_str_append);
        ASSERT_EQ(copies.size(), 1u);
        ASSERT_EQ(appends.size(), 1u);
        EXPECT_EQ(copies[0].text, c.name);
        EXPECT_EQ(copies[0].numbers[0], 40);
        EXPECT_EQ(appends[0].text, " Multitasker detected");
        EXPECT_EQ(appends[0].numbers[0], 40);
        EXPECT_EQ(seen.text, c.text);
        EXPECT_EQ(seen.duration, 500u);
        EXPECT_EQ(t.stream(), "") << "the caller's terminal sees nothing of it";
        // The box is gone again.
        for (int r = 0; r < pc::screen_rows; ++r)
            for (int col = 0; col < pc::screen_columns; ++col)
                ASSERT_EQ(t.screen.cells[r][col].character, before.cells[r][col].character);
    }
}

}  // namespace
