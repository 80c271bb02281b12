// SPDX-License-Identifier: MIT
// Multitasker detection, its report on the local screen, and the release of
// the rest of a time slice in the way the detected multitasker understands.
#include "plugins/viewer/term/multitasker.h"

#include "host/host.h"
#include "plugins/viewer/term/screen.h"

namespace term {

std::int16_t multitasker_kind = 0;

namespace {

constexpr std::int16_t kind_none = 0;
constexpr std::int16_t kind_general = 1;
constexpr std::int16_t kind_windows = 2;
constexpr std::int16_t kind_os2 = 3;
constexpr std::int16_t kind_desqview = 4;
constexpr std::int16_t kind_topview = 5;
constexpr std::int16_t kind_taskview = 6;
constexpr std::int16_t kind_doubledos = 7;
constexpr std::int16_t kind_count = 8;

// The names in the report, by kind.
constexpr const char* kind_names[kind_count] = {
    "No", "General", "Windows", "OS/2", "DesqView", "TopView", "TaskView", "DoubleDOS",
};

// How each kind takes a time slice back: one software interrupt with AX
// set, or nothing.
struct release_action {
    bool issues;
    std::uint8_t number;
    std::uint16_t ax;
};

constexpr release_action release_actions[kind_count] = {
    {false, 0x00, 0x0000},  // none
    {true, 0x2F, 0x1680},   // general: release current time slice
    {true, 0x2F, 0x1680},   // Windows
    {true, 0x2F, 0x1680},   // OS/2
    {true, 0x15, 0x1000},   // DESQview: give up time slice
    {true, 0x15, 0x1000},   // TopView
    {false, 0x00, 0x0000},  // TaskView
    {true, 0x21, 0xEE01},   // DoubleDOS: AH = EEh, AL = 01h
};

constexpr std::uint8_t multiplex_interrupt = 0x2F;
constexpr std::uint8_t system_services_interrupt = 0x15;

// The report's words after the name; the buffer holds the longest name with
// them and the 0 byte.
constexpr char report_words[] = " Multitasker detected";
constexpr int report_size = 40;
constexpr std::int16_t report_column = 20;
constexpr std::int16_t report_row = 8;
constexpr std::uint32_t report_duration = 500;

bool known_kind(std::int16_t kind) { return kind >= 0 && kind < kind_count; }

// Runs the probes in order over one register block: a probe sets only the
// registers it names, so the others still hold what the previous call left
// in them. The first probe that matches gives the kind.
std::int16_t probe_environment() {
    host::register_block r;

    // OS/2: DOS version with AL = 01h; OS/2 2.x reports major version 20.
    r.ax = 0x3001;
    host::call_dos(&r, &r);
    if (host::low_byte(r.ax) == 0x14) return kind_os2;

    // Windows: identify version and type; AL = 00h when it answers.
    r.ax = 0x160A;
    host::call_interrupt(multiplex_interrupt, &r, &r);
    if (host::low_byte(r.ax) == 0x00) return kind_windows;

    // DESQview: set date to the impossible "DESQ"; plain DOS refuses it
    // with AL = FFh.
    r.ax = 0x2B01;
    r.cx = 0x4445;
    r.dx = 0x5351;
    host::call_dos(&r, &r);
    if (host::low_byte(r.ax) != 0xFF) return kind_desqview;

    // TopView and TaskView: get version. BX stays 0000h without an answer;
    // 0A01h is DESQview's answer, tested above.
    r.ax = 0x1022;
    r.bx = 0x0000;
    host::call_interrupt(system_services_interrupt, &r, &r);
    if (r.bx == 0x0001) return kind_taskview;
    if (r.bx != 0x0000 && r.bx != 0x0A01) return kind_topview;

    // DoubleDOS: check status; AL = 01h or 02h when present.
    r.ax = 0xE400;
    host::call_dos(&r, &r);
    if (host::low_byte(r.ax) == 0x01 || host::low_byte(r.ax) == 0x02) return kind_doubledos;

    // General time-slice release; where answered it has given one away.
    r.ax = 0x1680;
    host::call_interrupt(multiplex_interrupt, &r, &r);
    if (host::low_byte(r.ax) == 0x00) return kind_general;

    return kind_none;
}

}  // namespace

void multitasker_start() { multitasker_kind = kind_none; }

void detect_multitasker() { multitasker_kind = probe_environment(); }

void report_multitasker() {
    // Only detection sets the kind; anything else is reported as none.
    const std::int16_t kind = known_kind(multitasker_kind) ? multitasker_kind : kind_none;
    char text[report_size];
    host::str_copy(text, kind_names[kind]);
    host::str_append(text, report_words);
    popup_box(report_column, report_row, report_duration, text);
}

void release_time_slice() {
    const std::int16_t kind = multitasker_kind;
    if (!known_kind(kind)) return;
    const release_action& action = release_actions[kind];
    if (!action.issues) return;
    host::register_block r;
    r.ax = action.ax;
    host::software_interrupt(action.number, &r);
}

}  // namespace term
