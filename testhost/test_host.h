// SPDX-License-Identifier: MIT
// The scripted test host: a second host behind the same binding.
//
// It records every call a plug-in makes, in order, with its arguments
// (terminal output as bytes), answers from a script (keys, clock, register
// blocks, memory reads), works on a real temporary system directory, and can
// make any one service fail at its Nth call.
//
// One test host is active at a time (the call table is a table of plain
// function pointers); constructing one binds it, destroying it unbinds it
// and removes its directory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "pc/video.h"

namespace testhost {

// One recorded call.
struct call {
    std::uint8_t service = 0;  // table number; see software_interrupt_call etc. below
    std::string name;
    std::vector<std::int64_t> numbers;  // numeric arguments, in order
    std::string text;                   // text argument: path, format result, key byte, menu data
    std::int64_t result = 0;            // what the host answered
    std::string format;                 // print and format: the format text as given
};

// Pseudo service numbers for the machine gates, which are not in the table.
constexpr std::uint8_t software_interrupt_call = 0xF0;
constexpr std::uint8_t peek_word_call = 0xF1;

// Plug-in entry as the kit's entry code calls it.
using entry_point = void (*)(int argc, char** argv);

class test_host {
public:
    test_host();
    ~test_host();
    test_host(const test_host&) = delete;
    test_host& operator=(const test_host&) = delete;

    // ---- host values ----
    std::int16_t node_number = 1;
    std::int16_t node_count = 1;
    std::string system_dir;  // a fresh temporary directory, ending with '/'

    // ---- scripting ----
    // Bytes the caller has typed: get_key takes them one by one, key_waiting
    // reports whether one is there.
    std::deque<char> typed;
    void type(const std::string& bytes) { typed.insert(typed.end(), bytes.begin(), bytes.end()); }

    // Answers; each has a default and may be replaced by a test.
    std::function<char()> get_key_answer;              // default: next typed byte or 0
    std::function<std::uint16_t()> key_waiting_answer;  // default: 1 while bytes are typed
    std::function<std::int32_t()> time_now_answer;     // default: `clock`
    std::int32_t clock = 1000;
    // Interrupts through call_interrupt and call_dos (number 0x21). The
    // default is a plain DOS machine: interrupt 10h is served from `screen`,
    // DOS answers its version (AX = 0A07h) and refuses an impossible date
    // (AL = FFh), and every other call leaves the registers as they came in.
    std::function<void(std::uint8_t number, host::register_block& registers)> interrupt_answer;
    std::function<void(std::uint8_t number, host::register_block& registers)> software_interrupt_answer;
    // Reads of low memory. The default answers the BIOS tick count at
    // 0040:006C/006E from `ticks`, which advances by one at every read of the
    // low word, so that tick waits end; every other address reads 0.
    std::function<std::uint16_t(std::uint16_t segment, std::uint16_t offset)> peek_answer;
    std::uint32_t ticks = 0;
    std::function<int(std::int16_t number, const char* data)> menu_answer;  // default 0

    // Called after every recorded call, e.g. to change files mid-run.
    std::function<void(const call&)> on_call;

    // The BIOS text screen answered by interrupt 10h.
    pc::text_screen screen;

    // Make the nth call (counted from 1) of a service fail: null from
    // mem_alloc, -1 from the file services, a negative file_length.
    void fail(std::uint8_t service, int nth);
    // Make the nth file_write (counted from 1) write only its first `bytes`
    // bytes and answer that count: a short write.
    void short_write(int nth, std::uint16_t bytes) { short_writes[nth] = bytes; }

    // Stop a runaway plug-in: after this many recorded calls the run is
    // abandoned and `runaway` is set.
    std::size_t call_limit = 200000;
    bool runaway = false;

    // ---- running ----
    // Runs the entry with the argument list (entry 0 is the plug-in's name,
    // given here as the first element). Returns true when the plug-in ended
    // through end_plugin, false when its entry returned.
    bool run(entry_point entry, const std::vector<std::string>& arguments);
    // Runs `body` as the whole of a plug-in (then end_plugin), for tests of
    // a plug-in's inner routines. Same result as run().
    bool run_body(std::function<void()> body, const std::vector<std::string>& arguments = {"actview"});

    // ---- inspection ----
    std::vector<call> calls;
    std::vector<call> calls_of(std::uint8_t service) const;
    std::vector<std::string> call_names() const;  // the names, in order
    // An interrupt call's register block as it went in, in hex:
    // "NN: AX BX CX DX SI DI carry flags".
    static std::string registers_in(const call& c);
    // The caller's terminal stream: every byte sent by print and put_char,
    // with each goto_xy written as "<c,r>" and each set_color as "<color v>".
    std::string stream() const;
    // Blocks given by mem_alloc and not yet freed.
    int blocks_in_use() const { return static_cast<int>(live_blocks.size()); }

    // ---- the system directory ----
    std::string path(const std::string& name) const { return system_dir + name; }
    void write_file(const std::string& name, const std::string& bytes) const;
    std::string read_file(const std::string& name) const;
    bool exists(const std::string& name) const;
    void remove_file(const std::string& name) const;

    // Used by the call table; not for tests.
    call& record(std::uint8_t service, std::vector<std::int64_t> numbers = {}, std::string text = {});
    bool should_fail(std::uint8_t service);
    // How many bytes of `count` the file_write being made writes.
    std::uint16_t write_limit(std::uint16_t count) const;
    void finish(call& c);
    std::map<void*, std::size_t> live_blocks;

private:
    std::map<std::uint8_t, int> counts;
    std::map<std::uint8_t, std::vector<int>> failures;
    std::map<int, std::uint16_t> short_writes;
    host::config_record config{};
    host::values host_values{};
    std::string directory;
};

}  // namespace testhost
