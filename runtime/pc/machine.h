// SPDX-License-Identifier: MIT
// The PC beneath the real host (machine.cpp, local_screen.cpp): BIOS
// video over the local screen, the multitasker interfaces, the software-
// interrupt gate, the BIOS data area and the idling of polling plug-ins;
// and the points where a test puts its own clock, idling and console in
// place of the real ones.
#pragma once

#include <cstdint>
#include <string>

#include "host/registers.h"
#include "pc/timer.h"
#include "pc/video.h"
#include "runtime/settings.h"

namespace runtime {

// The caller's line above the PC, as the PC uses it: a given-back time slice
// waits on it, and the BIOS's drawing is shown on the operator's console
// through it. The host that puts the two together attaches it
// (pc_set_line); the PC itself knows nothing of the terminal.
class pc_line {
public:
    // Waits up to `milliseconds` for input; true when a byte is there.
    virtual bool wait_input(int milliseconds) = 0;
    // Waits `milliseconds` whatever comes in; a hang-up or a signal ends it early.
    virtual void sleep(int milliseconds) = 0;
    // Input bytes taken so far: a change tells that the input waiting may differ.
    virtual std::uint64_t bytes_taken() = 0;
    // Shows a changed local-screen cell on the operator's console (when the
    // caller's terminal is the console).
    virtual void show_console_cell(int column, int row, pc::cell c) = 0;

protected:
    ~pc_line() = default;
};
// nullptr: no line (a time slice then ends at once, nothing is shown).
void pc_set_line(pc_line* line);

// The PC as the terminal above it is given it: the local screen it mirrors
// the caller's output onto, and what it tells the PC.
struct pc_view {
    pc::text_screen* screen = nullptr;
    void (*screen_changed)() = nullptr;  // the mirror changed the screen
    void (*screen_current)() = nullptr;  // a wait begins: the screen file is brought up to date
    void (*output_made)() = nullptr;     // output was made: the polling watch starts again
};
// This process's PC.
pc_view the_pc();

void pc_start(const settings& s);
pc::text_screen& local_screen();
// Called by the terminal after it mirrored output onto the local screen.
void local_screen_changed();
// Brings the screen file (QUENDRIX_LOCAL_SCREEN) up to date now. The PC sees
// the plug-in's polls but not the host's own waits: call it before a wait
// that does not poll (the hold, delay), after the screen got its output.
void local_screen_current();
void pc_call_interrupt(std::uint8_t number, host::register_block& registers);
void pc_software_interrupt(std::uint8_t number, host::register_block& registers);
std::uint16_t pc_peek_word(std::uint16_t segment, std::uint16_t offset);
// Polling watch: the services that poll (get_key, key_waiting, time_now,
// reads of the tick count) report here; output resets the count. A plug-in
// that keeps polling without output is idled on the caller's line.
void note_poll();
void note_output();

// ---- the machine's clock ------------------------------------------------------
// The local time of day in microseconds since local midnight. The BIOS tick
// count is kept from it.
using pc_clock = std::int64_t (*)();
std::int64_t pc_system_time_of_day();  // the real one: the system's local time
void pc_set_clock(pc_clock clock);     // nullptr puts the real clock back

// The BIOS timer tick count, as at 0040:006C (pc/timer.h), from the clock.
std::uint32_t pc_tick_count();

// ---- giving time away ---------------------------------------------------------
// A given-back time slice lasts until something the plug-in looks at can
// have changed: a byte arrives on the caller's line, or the clock it read
// last moves on (the next second of time_now, the next BIOS tick; the next
// tick before any clock was read). A signal or carrier loss ends it too.
// A byte that was already waiting when the last time slice ended, with no
// byte taken and the clock where it was, does not end it: that slice lasts
// until the clock moves on.
// The services that read a clock say which.
void note_seconds_read();
// The second the plug-in was just given by the seconds clock. A plug-in
// that draws and then waits for a deadline of its own (actview's refresh
// cycle) reads the clock once after each release while it waits, and twice
// with no release between when it has drawn: once its drawings have come
// the same number of seconds apart twice in a row, a time slice it gives
// back while waiting lasts until the second its next drawing is due (or a
// byte arrives), not only until the clock's next second.
void note_second_read(std::int64_t second);
// How long a time slice given back now would last at most, in milliseconds.
int pc_time_slice_milliseconds();
// A plug-in that polls this many times in a row with no output and no
// release in between is idled for one time slice.
constexpr int pc_idle_poll_run = 32;
// The wait behind a time slice: waits up to `milliseconds` for input on the
// caller's line, true when a byte is there.
using pc_wait_function = bool (*)(int milliseconds);
void pc_set_wait(pc_wait_function wait);  // nullptr: the line's
// The wait for the clock alone, whatever comes in: `milliseconds` at most.
using pc_sleep_function = void (*)(int milliseconds);
void pc_set_sleep(pc_sleep_function sleep);  // nullptr: the line's

// ---- the local screen -----------------------------------------------------------
// Shows one changed cell on the operator's console.
using pc_show_function = void (*)(int column, int row, pc::cell c);
void pc_set_show(pc_show_function show);  // nullptr: the line's

// Where the local screen is written (empty: nowhere) and whether the BIOS's
// drawing is shown on the console. Called by pc_start.
void local_screen_start(const std::string& file, bool show_on_console);
// Where the console is shown (pc_set_line sets it).
void local_screen_set_line(pc_line* line);
// The screen changed under the BIOS: each changed cell is shown on the
// console (when it is the operator's), and the file is brought up to date.
void local_screen_bios_changed(const pc::text_screen& before);
// The file's content for the screen as it is (format in local_screen.cpp).
std::string local_screen_text(const pc::text_screen& screen);

}  // namespace runtime
