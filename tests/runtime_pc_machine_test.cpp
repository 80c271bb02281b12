// SPDX-License-Identifier: MIT
// The emulated PC beneath the real host: the multitasker answers, the
// time-slice releases, the BIOS tick count and the idling of plug-ins that
// poll without end.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/host_terminal.h"

namespace {

using runtime::multitasker;

int waits = 0;
int last_wait_ms = 0;
bool counting_wait(int milliseconds) {
    ++waits;
    last_wait_ms = milliseconds;
    return false;
}

std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }

constexpr std::int64_t second = 1'000'000;

class PcMachine : public ::testing::Test {
protected:
    void SetUp() override {
        waits = 0;
        last_wait_ms = 0;
        fake_now = 0;
        runtime::pc_set_wait(counting_wait);
        runtime::pc_set_clock(fake_clock);
        start(multitasker::general);
    }
    void TearDown() override {
        runtime::pc_set_wait(nullptr);
        runtime::pc_set_clock(nullptr);
    }
    static void start(multitasker kind) {
        runtime::settings s;
        s.environment = kind;
        s.local_console = false;
        runtime::pc_start(s);
        waits = 0;
    }
};

// ---- the multitasker answers ----------------------------------------------------

// What a kind answers to the six identification calls, made one after the
// other on one register block: the one value each call is judged by.
struct detection_row {
    multitasker kind;
    int expected_kind;  // the kind number the first matching step gives
    std::uint8_t os2_al;
    std::uint8_t windows_al;
    std::uint8_t desqview_al;
    std::uint16_t topview_bx;
    std::uint8_t doubledos_al;
    std::uint8_t general_al;
    int time_slices;  // given back by the last call
};

const detection_row detection_rows[] = {
    {multitasker::none, 0, 0x07, 0x0A, 0xFF, 0x0000, 0x00, 0x80, 0},
    {multitasker::general, 1, 0x07, 0x0A, 0xFF, 0x0000, 0x00, 0x00, 1},
    {multitasker::windows, 2, 0x07, 0x00, 0xFF, 0x0000, 0x00, 0x00, 1},
    {multitasker::os2, 3, 0x14, 0x0A, 0xFF, 0x0000, 0x00, 0x00, 1},
    {multitasker::desqview, 4, 0x06, 0x0A, 0x00, 0x0A01, 0x00, 0x80, 0},
    {multitasker::topview, 5, 0x06, 0x0A, 0xFF, 0x0200, 0x00, 0x80, 0},
    {multitasker::taskview, 6, 0x06, 0x0A, 0xFF, 0x0001, 0x00, 0x80, 0},
    {multitasker::doubledos, 7, 0x06, 0x0A, 0xFF, 0x0000, 0x01, 0x80, 0},
};

// The identification's own judgement, first match wins.
int first_match(const detection_row& r) {
    if (r.os2_al == 0x14) return 3;
    if (r.windows_al == 0x00) return 2;
    if (r.desqview_al != 0xFF) return 4;
    if (r.topview_bx == 0x0001) return 6;
    if (r.topview_bx != 0x0000 && r.topview_bx != 0x0A01) return 5;
    if (r.doubledos_al == 0x01 || r.doubledos_al == 0x02) return 7;
    return r.general_al == 0x00 ? 1 : 0;
}

// Everything but the registers a call sets and the one it is judged by stays
// as the call found it.
void expect_untouched(const host::register_block& before, const host::register_block& after, bool bx_judged,
                      const char* step) {
    if (!bx_judged) {
        EXPECT_EQ(after.bx, before.bx) << step;
    }
    EXPECT_EQ(after.cx, before.cx) << step;
    EXPECT_EQ(after.dx, before.dx) << step;
    EXPECT_EQ(after.si, before.si) << step;
    EXPECT_EQ(after.di, before.di) << step;
    EXPECT_EQ(after.carry, before.carry) << step;
    EXPECT_EQ(after.flags, before.flags) << step;
}

TEST_F(PcMachine, EachKindAnswersTheSixIdentificationCallsOnOneRegisterBlock) {
    for (const auto& row : detection_rows) {
        SCOPED_TRACE(row.expected_kind);
        ASSERT_EQ(first_match(row), row.expected_kind);  // the table itself is consistent
        start(row.kind);
        host::register_block r{0x0000, 0xB0B0, 0xC0C0, 0xD0D0, 0x5151, 0xD1D1, 0x0001, 0x0202};
        host::register_block before;

        r.ax = 0x3001;
        before = r;
        runtime::pc_call_interrupt(0x21, r);
        EXPECT_EQ(host::low_byte(r.ax), row.os2_al);
        expect_untouched(before, r, false, "DOS version");

        r.ax = 0x160A;
        before = r;
        runtime::pc_call_interrupt(0x2F, r);
        EXPECT_EQ(host::low_byte(r.ax), row.windows_al);
        expect_untouched(before, r, false, "Windows");

        r.ax = 0x2B01;
        r.cx = 0x4445;
        r.dx = 0x5351;
        before = r;
        runtime::pc_call_interrupt(0x21, r);
        EXPECT_EQ(host::low_byte(r.ax), row.desqview_al);
        EXPECT_EQ(host::high_byte(r.ax), 0x2B);
        expect_untouched(before, r, false, "DESQview");

        r.ax = 0x1022;
        r.bx = 0x0000;
        before = r;
        runtime::pc_call_interrupt(0x15, r);
        EXPECT_EQ(r.bx, row.topview_bx);
        EXPECT_EQ(r.ax, 0x1022);
        expect_untouched(before, r, true, "TopView");

        r.ax = 0xE400;
        before = r;
        runtime::pc_call_interrupt(0x21, r);
        EXPECT_EQ(host::low_byte(r.ax), row.doubledos_al);
        EXPECT_EQ(host::high_byte(r.ax), 0xE4);
        expect_untouched(before, r, false, "DoubleDOS");

        r.ax = 0x1680;
        before = r;
        runtime::pc_call_interrupt(0x2F, r);
        EXPECT_EQ(host::low_byte(r.ax), row.general_al);
        EXPECT_EQ(host::high_byte(r.ax), 0x16);
        expect_untouched(before, r, false, "general release");
        EXPECT_EQ(waits, row.time_slices);
    }
}

TEST_F(PcMachine, DosNeverTakesADateAndIgnoresWhatItDoesNotServe) {
    struct call_row {
        std::uint8_t number;
        std::uint16_t ax, cx, dx;
        std::uint16_t expected_ax;
    };
    const call_row rows[] = {
        {0x21, 0x2B00, 2024, 0x0101, 0x2BFF},    // a plausible date: refused all the same
        {0x21, 0x2B01, 0x4445, 0x5352, 0x2BFF},  // not DESQview's letters
        {0x21, 0x4C00, 0, 0, 0x4C00},            // end program: nothing happens
        {0x21, 0xE401, 0, 0, 0xE401},
        {0x10, 0x0000, 0, 0, 0x0000},  // set video mode: not served
        {0x16, 0x0000, 0, 0, 0x0000},
        {0x2F, 0x1600, 0, 0, 0x1600},
        {0x33, 0x0000, 0, 0, 0x0000},
    };
    for (multitasker kind : {multitasker::none, multitasker::desqview, multitasker::doubledos}) {
        start(kind);
        for (const auto& row : rows) {
            host::register_block r{row.ax, 0x1234, row.cx, row.dx, 1, 2, 0, 3};
            const host::register_block before = r;
            runtime::pc_call_interrupt(row.number, r);
            EXPECT_EQ(r.ax, row.expected_ax) << std::hex << int(row.number) << " " << row.ax;
            expect_untouched(before, r, false, "call");
        }
    }
    EXPECT_EQ(waits, 0);
}

// ---- time-slice releases ------------------------------------------------------------

TEST_F(PcMachine, ReleasesGiveTimeBackOnlyWhereTheKindHonoursThem) {
    struct release_call {
        std::uint8_t number;
        std::uint16_t ax;
        std::uint16_t answered_ax;  // AX after an honoured call
    };
    const release_call calls[] = {
        {0x2F, 0x1680, 0x1600},
        {0x15, 0x1000, 0x1000},
        {0x21, 0xEE01, 0xEE01},
    };
    struct row {
        multitasker kind;
        bool honoured[3];
    };
    const row rows[] = {
        {multitasker::none, {false, false, false}},     {multitasker::general, {true, false, false}},
        {multitasker::windows, {true, false, false}},   {multitasker::os2, {true, false, false}},
        {multitasker::desqview, {false, true, false}},  {multitasker::topview, {false, true, false}},
        {multitasker::taskview, {false, false, false}}, {multitasker::doubledos, {false, false, true}},
    };
    for (const auto& kind_row : rows) {
        start(kind_row.kind);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(static_cast<int>(kind_row.kind) * 10 + i);
            waits = 0;
            last_wait_ms = 0;
            host::register_block r{calls[i].ax, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 1, 0x0246};
            host::register_block expected = r;
            if (kind_row.honoured[i]) expected.ax = calls[i].answered_ax;
            runtime::pc_software_interrupt(calls[i].number, r);
            EXPECT_EQ(waits, kind_row.honoured[i] ? 1 : 0);
            if (kind_row.honoured[i]) {
                EXPECT_EQ(last_wait_ms, 55) << "until the next BIOS tick, 54.9 ms on";
            }
            EXPECT_EQ(r.ax, expected.ax);
            expect_untouched(expected, r, false, "release");
        }
    }
}

// ---- the BIOS tick count -------------------------------------------------------------

std::uint32_t peeked_ticks() {
    const std::uint16_t high = runtime::pc_peek_word(0x0040, 0x006E);
    const std::uint16_t low = runtime::pc_peek_word(0x0040, 0x006C);
    return static_cast<std::uint32_t>(high) << 16 | low;
}

TEST_F(PcMachine, TickCountRunsFromMidnightAtThePcRate) {
    struct row {
        std::int64_t now;
        std::uint32_t ticks;
    };
    const row rows[] = {
        {0, 0},
        {54'925, 0},                       // just before the first tick
        {54'926, 1},                       // 65536 / 1193180 s
        {1 * second, 18},                  // 18.2065 a second
        {10 * second, 182},
        {3600 * second, 65543},            // the low word has wrapped once an hour
        {12 * 3600 * second, 786520},
        {86'399'999'999, 0x1800AF},        // the day's last tick
        {86'400 * second, 0x1800AF},       // a leap second stays there
        {-5, 0},
    };
    for (const auto& r : rows) {
        fake_now = r.now;
        EXPECT_EQ(runtime::pc_tick_count(), r.ticks) << r.now;
        EXPECT_EQ(peeked_ticks(), r.ticks) << r.now;
    }
}

TEST_F(PcMachine, TickCountGoesBackToZeroAtMidnight) {
    fake_now = 86'399'990'000;
    EXPECT_EQ(peeked_ticks(), 0x1800AFu);
    fake_now = 10'000;  // the next day
    EXPECT_EQ(peeked_ticks(), 0u);
    fake_now = 1 * second;
    EXPECT_EQ(peeked_ticks(), 18u);
}

TEST_F(PcMachine, LowMemoryHoldsTheTickCountAndNothingElse) {
    fake_now = 3600 * second + 2 * second;  // 65579 ticks = 0001002Bh
    struct row {
        std::uint16_t segment, offset, word;
    };
    const row rows[] = {
        {0x0040, 0x006C, 0x002B}, {0x0040, 0x006E, 0x0001}, {0x0000, 0x046C, 0x002B},  // the same bytes
        {0x0046, 0x000C, 0x002B}, {0x0040, 0x006D, 0x0100}, {0x0040, 0x006F, 0x0000},  // straddles the end
        {0x0040, 0x006A, 0x0000}, {0x0040, 0x006B, 0x2B00}, {0x0040, 0x0070, 0x0000},
        {0x0000, 0x0000, 0x0000}, {0xB800, 0x0000, 0x0000}, {0xFFFF, 0xFFFF, 0x0000},
    };
    for (const auto& r : rows)
        EXPECT_EQ(runtime::pc_peek_word(r.segment, r.offset), r.word) << std::hex << r.segment << ":" << r.offset;
}

TEST(PcMachineClock, RealTickCountIsTodaysCountAndAdvances) {
    runtime::pc_set_clock(nullptr);
    const std::uint32_t first = runtime::pc_tick_count();
    EXPECT_LT(first, pc::ticks_per_day);
    timespec pause{0, 120'000'000};  // a little over two ticks
    nanosleep(&pause, nullptr);
    const std::uint32_t second_read = runtime::pc_tick_count();
    if (second_read >= first) {  // (unless midnight came between)
        EXPECT_GE(second_read - first, 2u);
        EXPECT_LE(second_read - first, 30u);
    }
}

// ---- the idle watch --------------------------------------------------------------------

TEST_F(PcMachine, PollingWithoutOutputIsIdledEveryRunOfPolls) {
    for (multitasker kind : {multitasker::none, multitasker::taskview, multitasker::general}) {
        start(kind);
        for (int i = 1; i < runtime::pc_idle_poll_run; ++i) runtime::note_poll();
        EXPECT_EQ(waits, 0);
        runtime::note_poll();
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(last_wait_ms, 55) << "until the next BIOS tick, 54.9 ms on";
        for (int i = 0; i < 100 * runtime::pc_idle_poll_run; ++i) runtime::note_poll();
        EXPECT_EQ(waits, 101);
    }
}

// A time slice lasts until the clock the plug-in read last moves on: the
// next BIOS tick after a read of the tick count.
TEST_F(PcMachine, ATimeSliceLastsUntilTheNextTick) {
    const struct {
        std::int64_t now;
        int wait_ms;
    } rows[] = {
        {0, 55},                 // tick 1 begins at 54,926 us
        {54'000, 1},             // a moment before it
        {54'926, 55},            // tick 1 has just begun: until tick 2 at 109,851 us
        {10 * second, 52},       // in tick 182: tick 183 begins at 10,051,366 us
        {86'399'990'000, 10},    // the day's last tick lasts until midnight
        {86'400 * second, 1},    // a leap second: no tick to wait for
    };
    for (const auto& row : rows) {
        host::register_block r{0x1680, 0, 0, 0, 0, 0, 0, 0};
        fake_now = row.now;
        runtime::pc_peek_word(0x0040, 0x006C);
        runtime::pc_software_interrupt(0x2F, r);
        EXPECT_EQ(last_wait_ms, row.wait_ms) << row.now;
    }
}

TEST_F(PcMachine, OutputAndReleasesStartTheRunOfPollsAgain) {
    start(multitasker::general);
    const int almost = runtime::pc_idle_poll_run - 1;
    for (int i = 0; i < almost; ++i) runtime::note_poll();
    runtime::note_output();
    for (int i = 0; i < almost; ++i) runtime::note_poll();
    EXPECT_EQ(waits, 0);

    host::register_block r{0x1680, 0, 0, 0, 0, 0, 0, 0};
    runtime::pc_software_interrupt(0x2F, r);  // gives time back: 1 wait
    for (int i = 0; i < almost; ++i) runtime::note_poll();
    EXPECT_EQ(waits, 1);

    start(multitasker::none);  // tick reads poll as well
    for (int i = 0; i < runtime::pc_idle_poll_run; ++i) runtime::pc_peek_word(0x0040, 0x006C);
    EXPECT_EQ(waits, 1);
}

// ---- the same over a real caller's line ------------------------------------------

double now_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The caller's line is a pipe that stays open (so a wait really waits until
// a byte comes), the caller's screen /dev/null.
class PcMachineOnALine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(line), 0);
        screen = open("/dev/null", O_WRONLY);
        runtime::pc_set_wait(nullptr);
        runtime::pc_set_clock(nullptr);
        runtime::settings s;
        s.local_console = false;
        test_terminal().open(s, line[0], screen);
    }
    void TearDown() override {
        test_terminal().close();
        close(line[0]);
        close(line[1]);
        close(screen);
    }
    static void start(multitasker kind) {
        runtime::settings s;
        s.environment = kind;
        s.local_console = false;
        runtime::pc_start(s);
    }
    void type_a_key() { ASSERT_EQ(write(line[1], "x", 1), 1); }
    // Wall time of `count` releases of the given kind, in milliseconds.
    static double releases_take(multitasker kind, std::uint8_t number, std::uint16_t ax, int count) {
        start(kind);
        const double begin = now_ms(CLOCK_MONOTONIC);
        for (int i = 0; i < count; ++i) {
            host::register_block r{ax, 0, 0, 0, 0, 0, 0, 0};
            runtime::pc_software_interrupt(number, r);
        }
        return now_ms(CLOCK_MONOTONIC) - begin;
    }
    int line[2] = {-1, -1};
    int screen = -1;
};

TEST_F(PcMachineOnALine, HonouredReleaseWaitsOnTheLineAndEndsWhenAKeyComes) {
    const int count = 20;
    EXPECT_GE(releases_take(multitasker::general, 0x2F, 0x1680, count), count * 8.0);
    EXPECT_GE(releases_take(multitasker::desqview, 0x15, 0x1000, count), count * 8.0);
    EXPECT_GE(releases_take(multitasker::doubledos, 0x21, 0xEE01, count), count * 8.0);
    EXPECT_LT(releases_take(multitasker::none, 0x2F, 0x1680, count), count * 4.0);
    EXPECT_LT(releases_take(multitasker::taskview, 0x15, 0x1000, count), count * 4.0);
    type_a_key();  // a byte waits on the line: the next release gives nothing away
    EXPECT_LT(releases_take(multitasker::general, 0x2F, 0x1680, 1), 4.0);
    // Left untaken, the same byte ends no further release: each lasts until
    // the next tick.
    EXPECT_GE(releases_take(multitasker::general, 0x2F, 0x1680, count), count * 8.0);
    EXPECT_EQ(test_terminal().get_byte(), 'x');
}

// The second time_now gives: the precise clock's.
std::int64_t seconds_now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
}

// A release after a read of the tick count ends on the next tick, so that
// the key decoder's wait of three ticks ends on its third; one after
// time_now ends on the next second; a key or carrier loss ends either at
// once.
TEST_F(PcMachineOnALine, ReleaseEndsWhenTheClockReadLastMovesOn) {
    start(multitasker::general);
    auto release = [] {
        host::register_block r{0x1680, 0, 0, 0, 0, 0, 0, 0};
        runtime::pc_software_interrupt(0x2F, r);
    };
    const std::uint32_t begin = peeked_ticks();
    int releases = 0;
    std::uint32_t now = begin;
    while (now < begin + 3 && now >= begin) {
        release();
        ++releases;
        now = peeked_ticks();
    }
    if (now >= begin) {  // (unless midnight came between)
        EXPECT_EQ(now, begin + 3) << "the wait ended on its tick";
        EXPECT_LE(releases, 4) << "one release a tick";
    }

    runtime::note_seconds_read();
    release();  // to the start of a second
    const std::int64_t second_begun = seconds_now();
    runtime::note_seconds_read();
    release();
    EXPECT_EQ(seconds_now(), second_begun + 1) << "the wait ended on the next second";
}

TEST_F(PcMachineOnALine, KeyOrCarrierLossEndsTheWaitForTheNextSecondAtOnce) {
    start(multitasker::desqview);
    auto release = [] {
        host::register_block r{0x1000, 0, 0, 0, 0, 0, 0, 0};
        runtime::pc_software_interrupt(0x15, r);
    };
    runtime::note_seconds_read();
    release();  // to the start of a second
    const std::int64_t second_begun = seconds_now();
    std::thread typist([this] {
        ::usleep(100 * 1000);
        type_a_key();
    });
    runtime::note_seconds_read();
    release();
    typist.join();
    EXPECT_EQ(seconds_now(), second_begun) << "the key ended the wait";
    EXPECT_EQ(test_terminal().get_byte(), 'x');

    runtime::note_seconds_read();
    release();  // to the start of a second
    const std::int64_t next_second = seconds_now();
    std::thread hang_up([this] {
        ::usleep(100 * 1000);
        ::close(line[1]);
        line[1] = -1;
    });
    runtime::note_seconds_read();
    release();
    hang_up.join();
    EXPECT_EQ(seconds_now(), next_second) << "carrier loss ended the wait";
    EXPECT_TRUE(test_terminal().line_lost());
}

TEST_F(PcMachineOnALine, PollingWithoutOutputTakesTimeButLittleProcessor) {
    start(multitasker::none);
    const int polls = 20 * runtime::pc_idle_poll_run;
    const double wall_begin = now_ms(CLOCK_MONOTONIC);
    const double cpu_begin = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < polls; ++i) runtime::pc_peek_word(0x0040, 0x006C);
    const double wall = now_ms(CLOCK_MONOTONIC) - wall_begin;
    const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_begin;
    EXPECT_GE(wall, 20 * 8.0);
    EXPECT_LT(cpu, wall / 4);

    // A key that waits untaken ends one idling at once, not every one: the
    // polls take their ticks and little processor as before.
    type_a_key();
    const double key_wall_begin = now_ms(CLOCK_MONOTONIC);
    const double key_cpu_begin = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < polls; ++i) runtime::note_poll();
    const double key_wall = now_ms(CLOCK_MONOTONIC) - key_wall_begin;
    EXPECT_GE(key_wall, 19 * 8.0);
    EXPECT_LT(now_ms(CLOCK_PROCESS_CPUTIME_ID) - key_cpu_begin, key_wall / 4);
    EXPECT_EQ(test_terminal().get_byte(), 'x');
}

}  // namespace
