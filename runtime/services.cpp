// SPDX-License-Identifier: MIT
// The real host's call table, host values and machine gates.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/library.h"
#include "pc/attribute.h"
#include "runtime/entry.h"
#include "runtime/files/files.h"
#include "runtime/menus.h"
#include "runtime/pc/machine.h"
#include "runtime/services.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

namespace {

// What the real host hands the plug-in: one object.
// It owns the caller's terminal, which its services pass to what works on
// it; the call table's functions reach the host through this one object.
struct host_state {
    const settings* active = nullptr;
    caller_terminal terminal;
    host::config_record config{};
    host::values values{};
};
host_state real_host;

// A formatted text is formed whole: in a buffer on the stack when it fits,
// else in one of its own size. Only a text beyond `longest_print` (far more
// than any screen) is cut there.
constexpr std::size_t print_buffer_size = 1024;
constexpr int longest_print = 1 << 20;

// The caller's line went while a service ran (carrier loss): the plug-in
// ends here. The terminal only records the loss; this is the one place that
// acts on it, after every service that reaches the line.
void end_if_line_lost() {
    if (real_host.terminal.line_lost()) runtime::end_plugin();
}

void r_put_char(char c) {
    real_host.terminal.print(&c, 1);
    end_if_line_lost();
}

void r_vprint(const char* format, std::va_list values_in) {
    // A text printed as the argument of "%s" (every piece of the board the
    // viewer builds itself) goes out as it is, with no formatting.
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        std::va_list text_of;
        va_copy(text_of, values_in);
        const char* text = va_arg(text_of, const char*);
        va_end(text_of);
        if (text == nullptr) text = "(null)";
        const std::size_t length = std::strlen(text);
        real_host.terminal.print(text, length < static_cast<std::size_t>(longest_print) ? length : longest_print);
        end_if_line_lost();
        return;
    }
    char small[print_buffer_size];
    std::va_list again;
    va_copy(again, values_in);
    int length = std::vsnprintf(small, sizeof small, format, values_in);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        va_end(again);
        real_host.terminal.print(small, static_cast<std::size_t>(length));
        end_if_line_lost();
        return;
    }
    int wanted = length < longest_print ? length : longest_print;
    char* large = static_cast<char*>(std::malloc(static_cast<std::size_t>(wanted) + 1));
    if (large == nullptr) {
        va_end(again);
        real_host.terminal.print(small, sizeof small - 1);
        end_if_line_lost();
        return;
    }
    std::vsnprintf(large, static_cast<std::size_t>(wanted) + 1, format, again);
    va_end(again);
    real_host.terminal.print(large, static_cast<std::size_t>(wanted));
    std::free(large);
    end_if_line_lost();
}

void r_call_interrupt(std::uint8_t number, const host::register_block* in, host::register_block* out) {
    host::register_block registers = *in;
    pc_call_interrupt(number, registers);
    *out = registers;
    end_if_line_lost();
}

void r_call_dos(const host::register_block* in, host::register_block* out) { r_call_interrupt(0x21, in, out); }

void r_mem_free(void* block) { std::free(block); }

void* r_mem_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

// The precise clock, not time()'s coarse one, which turns a few milliseconds
// late: a time slice given back lasts until this clock's next second.
std::int32_t r_time_now() {
    note_seconds_read();
    note_poll();
    end_if_line_lost();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    note_second_read(now.tv_sec);
    return static_cast<std::int32_t>(now.tv_sec);
}

// Milliseconds.
void r_delay(std::uint32_t duration) {
    real_host.terminal.flush();
    end_if_line_lost();
    real_host.terminal.pause(static_cast<int>(duration > 0x7FFFFFFFu ? 0x7FFFFFFFu : duration));
}

// An attribute whose text would be the colour of its background is shown
// readable (pc/attribute.h).
int r_set_color(std::uint8_t value) {
    real_host.terminal.set_attribute(pc::readable_attribute(value));
    end_if_line_lost();
    return 0;
}

int r_menu_function(std::int16_t number, const char* data) {
    int result = run_menu_function(*real_host.active, real_host.terminal, number, data);
    end_if_line_lost();
    return result;
}

char r_get_key() {
    note_poll();
    int b = real_host.terminal.get_byte();
    end_if_line_lost();
    return b < 0 ? '\0' : static_cast<char>(b);
}

std::uint16_t r_key_waiting() {
    note_poll();
    bool waiting = real_host.terminal.byte_waiting();
    end_if_line_lost();
    return waiting ? 1 : 0;
}

void r_goto_xy(std::int16_t column, std::int16_t row) {
    real_host.terminal.go_to(column, row);
    end_if_line_lost();
}

void r_end_plugin() { runtime::end_plugin(); }

void r_software_interrupt(std::uint8_t number, host::register_block* registers) {
    pc_software_interrupt(number, *registers);
    end_if_line_lost();
}

std::uint16_t r_peek_word(std::uint16_t segment, std::uint16_t offset) {
    std::uint16_t word = pc_peek_word(segment, offset);
    end_if_line_lost();
    return word;
}

const host::services table = {
    .put_char = r_put_char,
    .vprint = r_vprint,
    .vformat = host::library::vformat,
    .call_interrupt = r_call_interrupt,
    .call_dos = r_call_dos,
    .file_read = file_read,
    .file_write = file_write,
    .file_open = file_open,
    .file_create = file_create,
    .file_close = file_close,
    .file_remove = file_remove,
    .file_access = file_access,
    .file_length = file_length,
    .to_int = host::library::to_int,
    .mem_free = r_mem_free,
    .mem_alloc = r_mem_alloc,
    .mem_move = host::library::mem_move,
    .str_copy = host::library::str_copy,
    .str_copy_n = host::library::str_copy_n,
    .str_append = host::library::str_append,
    .str_length = host::library::str_length,
    .time_now = r_time_now,
    .delay = r_delay,
    .set_color = r_set_color,
    .menu_function = r_menu_function,
    .get_key = r_get_key,
    .key_waiting = r_key_waiting,
    .goto_xy = r_goto_xy,
    .end_plugin = r_end_plugin,
};

const host::machine gates = {.software_interrupt = r_software_interrupt, .peek_word = r_peek_word};

}  // namespace

caller_terminal& build_host(const settings& s) {
    real_host.active = &s;
    real_host.config.node_count = s.node_count;
    real_host.values = host::values{s.node_number, s.system_dir.c_str(), &real_host.config};
    host::bind(&table, &real_host.values, &gates);
    pc_set_line(&real_host.terminal);
    return real_host.terminal;
}

caller_terminal& host_terminal() { return real_host.terminal; }

}  // namespace runtime
