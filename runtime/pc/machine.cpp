// SPDX-License-Identifier: MIT
// The PC beneath the real host: the interrupts a plug-in may issue (BIOS
// video over the local screen, the answers of the emulated multitasker and
// of DOS), the processor's software-interrupt instruction, reads of low
// memory (the BIOS timer tick count), and the idling of plug-ins that poll
// without end.
//
// A program tells multitaskers apart by the answers their interfaces give;
// the emulated environment answers those calls as the chosen one does and
// gives the time slice back for real (a wait on the caller's line until
// something the plug-in looks at can have changed) through the release
// calls it honours. Everything else leaves the registers as they came in.
#include <time.h>

#include <cstddef>
#include <iterator>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"

namespace runtime {

namespace {

using host::high_byte;
using host::low_byte;
using host::make_word;
using host::with_low;

// The time-slice releases an environment honours.
enum release : std::uint8_t {
    release_none = 0,
    release_int2f_1680 = 1,  // interrupt 2Fh AX=1680h: the general release
    release_int15_1000 = 2,  // interrupt 15h AX=1000h: DESQview's and TopView's
    release_int21_ee = 4,    // interrupt 21h AH=EEh: DoubleDOS's
};

// What an environment answers to the calls by which programs identify it.
struct environment {
    std::uint16_t dos_version;      // AX from interrupt 21h AH=30h: AL major, AH minor
    bool windows;                   // interrupt 2Fh AX=160Ah gives AX=0000h
    bool desqview;                  // interrupt 21h AX=2B01h CX=4445h DX=5351h gives AL=00h
    std::uint16_t topview_version;  // BX from interrupt 15h AX=1022h; 0: not answered
    std::uint8_t doubledos_status;  // AL from interrupt 21h AX=E400h; 0: not answered
    std::uint8_t releases;
};

constexpr std::uint16_t dos_7_10 = 0x0A07;   // the DOS of a present-day host
constexpr std::uint16_t dos_6_22 = 0x1606;   // the DOS beneath the older multitaskers
constexpr std::uint16_t os2_20_30 = 0x1E14;  // OS/2's DOS boxes report 20.30

// Indexed by runtime::multitasker.
constexpr environment environments[] = {
    //             DOS version Windows DESQview TopView DoubleDOS releases
    /* none      */ {dos_7_10, false, false, 0x0000, 0x00, release_none},
    /* general   */ {dos_7_10, false, false, 0x0000, 0x00, release_int2f_1680},
    /* windows   */ {dos_7_10, true, false, 0x0000, 0x00, release_int2f_1680},
    /* os2       */ {os2_20_30, false, false, 0x0000, 0x00, release_int2f_1680},
    /* desqview  */ {dos_6_22, false, true, 0x0A01, 0x00, release_int15_1000},
    /* topview   */ {dos_6_22, false, false, 0x0200, 0x00, release_int15_1000},
    /* taskview  */ {dos_6_22, false, false, 0x0001, 0x00, release_none},
    /* doubledos */ {dos_6_22, false, false, 0x0000, 0x01, release_int21_ee},
};
static_assert(std::size(environments) == static_cast<std::size_t>(multitasker::doubledos) + 1,
              "one environment for each multitasker");

// The BIOS data area's timer tick count, at linear address 046Ch.
constexpr std::uint32_t tick_count_address = 0x46C;
constexpr std::int64_t microseconds_per_day = 86'400'000'000;

// The clock the plug-in read last: a time slice lasts until it moves on.
enum class clock_read : std::uint8_t { ticks, seconds };

// What the plug-in can see of the world when a time slice ends: how many
// input bytes were taken, the two clocks (the BIOS tick and the second),
// and whether a byte was waiting. A slice that ended on a waiting byte is
// not ended by that byte again: while nothing else changed, the next one
// lasts until the clock moves on, so a plug-in that gives time back while
// it leaves a byte waiting (the key reader's wait for the rest of a cursor
// key) waits a tick at a time and never spins.
struct seen_state {
    std::uint64_t taken = 0;
    std::uint32_t tick = 0;
    std::int64_t second = -1;
    bool byte_waiting = false;
};

// The rhythm of a plug-in that draws and then waits for a deadline, as its
// reads of the seconds clock show it (note_second_read).
struct drawing_rhythm {
    bool read_any = false;
    bool released = false;    // a release was asked for since the last read
    std::int64_t drawn = -1;  // the second of the last drawing seen
    std::int64_t period = 0;  // seconds between the last two drawings
    int steady = 0;           // drawings in a row that came one period after the one before
};
// A cycle longer than this is no refresh cycle the rhythm follows.
constexpr std::int64_t longest_period = 11;

// The PC beneath the host: one object.
struct machine_state {
    const environment* current = &environments[static_cast<std::size_t>(multitasker::general)];
    int poll_run = 0;          // polls since the last output or given-back time slice
    bool giving_time = false;  // inside the wait of a time slice
    clock_read last_clock = clock_read::ticks;
    seen_state slice_end{};
    // What a test put in place of the real clock, wait and sleep.
    pc_clock clock_hook = nullptr;
    pc_wait_function wait_hook = nullptr;
    pc_sleep_function sleep_hook = nullptr;
    pc_line* line = nullptr;  // the caller's line above the PC
    drawing_rhythm rhythm;
};
machine_state machine;

std::int64_t time_of_day() { return (machine.clock_hook ? machine.clock_hook : pc_system_time_of_day)(); }

// The BIOS tick count at a time of day, and the time of day of a tick.
std::uint32_t ticks_at(std::int64_t now) {
    if (now <= 0) return 0;
    // A leap second or a clock past the day's end stays on the day's last tick.
    if (now >= microseconds_per_day) return pc::ticks_per_day - 1;
    const std::int64_t ticks = now * 1193180 / (65536 * std::int64_t{1'000'000});
    return ticks >= pc::ticks_per_day ? pc::ticks_per_day - 1 : static_cast<std::uint32_t>(ticks);
}
std::int64_t tick_time(std::int64_t tick) {  // the first microsecond of that tick
    const std::int64_t per = 65536 * std::int64_t{1'000'000};
    return (tick * per + 1193180 - 1) / 1193180;
}

// Milliseconds from now until the clock read last shows another value.
int until_the_clock_moves() {
    std::int64_t microseconds = 0;
    if (machine.last_clock == clock_read::seconds) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        microseconds = (1'000'000'000 - now.tv_nsec + 999) / 1000;
    } else {
        // The day's last tick lasts until midnight, when the count starts
        // from 0 again.
        const std::int64_t now = time_of_day();
        const std::uint32_t tick = ticks_at(now);
        const std::int64_t next =
            tick == pc::ticks_per_day - 1 ? microseconds_per_day : tick_time(std::int64_t{tick} + 1);
        microseconds = now >= microseconds_per_day ? 1000 : now < 0 ? 1000 : next - now;
    }
    const std::int64_t ms = (microseconds + 999) / 1000;
    return ms < 1 ? 1 : ms > 1000 ? 1000 : static_cast<int>(ms);
}

seen_state seen_now(bool byte_waiting) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return seen_state{machine.line != nullptr ? machine.line->bytes_taken() : 0, pc_tick_count(), now.tv_sec, byte_waiting};
}

// Milliseconds until the second the plug-in's next drawing is due, where
// its rhythm is steady and that second lies beyond the clock's next one;
// else 0.
int until_the_next_drawing() {
    const drawing_rhythm& r = machine.rhythm;
    if (machine.last_clock != clock_read::seconds || r.steady < 1) return 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t due = r.drawn + r.period;
    if (due <= now.tv_sec + 1 || due > now.tv_sec + longest_period) return 0;
    return static_cast<int>((due - now.tv_sec) * 1000 - now.tv_nsec / 1'000'000);
}

// Gives the rest of the time slice back for real: waits on the caller's
// line until a byte arrives or the clock the plug-in reads moves on; a
// release the plug-in asked for (`asked`) while its rhythm is steady waits
// until its next drawing is due.
void give_time_slice(bool asked = false) {
    machine.poll_run = 0;
    if (machine.giving_time) return;  // the wait itself polled
    machine.giving_time = true;
    local_screen_current();
    const seen_state now = seen_now(false);
    const bool byte_already_seen = machine.slice_end.byte_waiting && now.taken == machine.slice_end.taken &&
                                   now.tick == machine.slice_end.tick && now.second == machine.slice_end.second;
    bool byte_waiting = false;
    if (byte_already_seen) {
        const int ms = until_the_clock_moves();
        if (machine.sleep_hook != nullptr) machine.sleep_hook(ms);
        else if (machine.line != nullptr) machine.line->sleep(ms);
        byte_waiting = true;  // nothing was taken: it is still there
    } else {
        const int to_drawing = asked ? until_the_next_drawing() : 0;
        const int ms = to_drawing > 0 ? to_drawing : until_the_clock_moves();
        if (machine.wait_hook != nullptr) byte_waiting = machine.wait_hook(ms);
        else if (machine.line != nullptr) byte_waiting = machine.line->wait_input(ms);
    }
    machine.slice_end = seen_now(byte_waiting);
    machine.giving_time = false;
    machine.poll_run = 0;
}

bool honours(std::uint8_t which) { return (machine.current->releases & which) != 0; }

// A release the plug-in asked for, of a kind its environment honours.
void release_asked() {
    machine.rhythm.released = true;
    give_time_slice(true);
}

void video(host::register_block& r) {
    pc::text_screen& screen = local_screen();
    const pc::text_screen before = screen;
    if (pc::video_interrupt(screen, r)) local_screen_bios_changed(before);
}

void bios_services(host::register_block& r) {  // interrupt 15h
    if (r.ax == 0x1022) {                       // TopView's get version
        if (machine.current->topview_version != 0) r.bx = machine.current->topview_version;
    } else if (r.ax == 0x1000) {  // give up the time slice
        if (honours(release_int15_1000)) release_asked();
    }
}

void dos(host::register_block& r) {  // interrupt 21h
    switch (high_byte(r.ax)) {
        case 0x30:  // get DOS version
            r.ax = machine.current->dos_version;
            break;
        case 0x2B: {  // set date: DESQview's check, else refused (the PC's date is not the plug-in's)
            const bool check = r.ax == 0x2B01 && r.cx == 0x4445 && r.dx == 0x5351;
            r.ax = with_low(r.ax, check && machine.current->desqview ? 0x00 : 0xFF);
            break;
        }
        case 0xE4:  // DoubleDOS's check status
            if (r.ax == 0xE400 && machine.current->doubledos_status != 0)
                r.ax = with_low(r.ax, machine.current->doubledos_status);
            break;
        case 0xEE:  // DoubleDOS's give away AL time slices
            if (low_byte(r.ax) != 0 && honours(release_int21_ee)) release_asked();
            break;
        default:
            break;
    }
}

void multiplex(host::register_block& r) {  // interrupt 2Fh
    if (r.ax == 0x160A) {                  // Windows' identify version and type
        if (machine.current->windows) r.ax = 0x0000;
    } else if (r.ax == 0x1680) {  // release current time slice
        if (honours(release_int2f_1680)) {
            r.ax = with_low(r.ax, 0x00);
            release_asked();
        }
    }
}

void serve(std::uint8_t number, host::register_block& r) {
    switch (number) {
        case 0x10:
            video(r);
            break;
        case 0x15:
            bios_services(r);
            break;
        case 0x21:
            dos(r);
            break;
        case 0x2F:
            multiplex(r);
            break;
        default:
            break;
    }
}

std::uint8_t low_memory_byte(std::uint32_t linear, std::uint32_t ticks) {
    if (linear < tick_count_address || linear >= tick_count_address + 4) return 0;
    return static_cast<std::uint8_t>(ticks >> (8 * (linear - tick_count_address)));
}

}  // namespace

std::int64_t pc_system_time_of_day() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t seconds = now.tv_sec;
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return 0;
    const std::int64_t second_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    return second_of_day * 1'000'000 + now.tv_nsec / 1000;
}

void pc_set_clock(pc_clock clock) { machine.clock_hook = clock; }
void pc_set_wait(pc_wait_function wait) { machine.wait_hook = wait; }
void pc_set_sleep(pc_sleep_function sleep) { machine.sleep_hook = sleep; }
void pc_set_line(pc_line* line) {
    machine.line = line;
    local_screen_set_line(line);
}

std::uint32_t pc_tick_count() { return ticks_at(time_of_day()); }

void note_seconds_read() { machine.last_clock = clock_read::seconds; }

void note_second_read(std::int64_t second) {
    drawing_rhythm& r = machine.rhythm;
    // Two reads with no release between, in another second than the last
    // drawing: the plug-in drew between them.
    if (r.read_any && !r.released && second != r.drawn) {
        const std::int64_t period = r.drawn >= 0 ? second - r.drawn : 0;
        const bool same = period == r.period && period >= 1 && period <= longest_period;
        r.steady = same ? r.steady + 1 : 0;
        r.period = period;
        r.drawn = second;
    }
    r.read_any = true;
    r.released = false;
}

int pc_time_slice_milliseconds() { return until_the_clock_moves(); }

void pc_start(const settings& s) {
    std::size_t kind = static_cast<std::size_t>(s.environment);
    if (kind >= std::size(environments)) kind = static_cast<std::size_t>(multitasker::general);
    machine.current = &environments[kind];
    machine.poll_run = 0;
    machine.giving_time = false;
    machine.last_clock = clock_read::ticks;
    machine.slice_end = seen_state{};
    local_screen_start(s.local_screen_file, s.local_console);
}

void pc_call_interrupt(std::uint8_t number, host::register_block& registers) { serve(number, registers); }

void pc_software_interrupt(std::uint8_t number, host::register_block& registers) { serve(number, registers); }

std::uint16_t pc_peek_word(std::uint16_t segment, std::uint16_t offset) {
    machine.last_clock = clock_read::ticks;
    note_poll();  // a read of the tick count is a poll; idle first, then read it fresh
    const std::uint32_t ticks = pc_tick_count();
    const std::uint32_t base = static_cast<std::uint32_t>(segment) << 4;
    const std::uint32_t low = (base + offset) & 0xFFFFF;
    const std::uint32_t high = (base + static_cast<std::uint16_t>(offset + 1)) & 0xFFFFF;  // offsets wrap in the segment
    return make_word(low_memory_byte(high, ticks), low_memory_byte(low, ticks));
}

void note_poll() {
    local_screen_current();
    if (++machine.poll_run >= pc_idle_poll_run) give_time_slice();
}

void note_output() { machine.poll_run = 0; }

pc_view the_pc() { return pc_view{&local_screen(), local_screen_changed, local_screen_current, note_output}; }

}  // namespace runtime
