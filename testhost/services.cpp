// SPDX-License-Identifier: MIT
// The scripted test host's call table and machine gates: every service
// records its call, may be made to fail, and answers from the script.
#include "testhost/services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/library.h"

namespace testhost {

namespace {

// A plug-in's calls arrive here as plain functions without an object, so each one reaches its
// state through the active test host, which must be set before the first call. A service first
// appends its call with record, then works out the answer from a scripted failure, a test's answer
// function or the real file system, and passes the completed call to finish just before it returns
// or throws. The reference that record gives points into a vector that grows, so it must not be
// used after another record.
test_host& th() { return *active; }

// Formats in two passes: the first only measures, the second writes. A va_list can be walked only
// once, hence the copy for measuring; the caller's list is used up afterwards. The buffer has one
// byte more than the length for the 0 byte vsnprintf adds, then drops it: "%d" with 42 measures 2,
// allocates 3 and returns 2 characters. A format error gives an empty text.
std::string vtext(const char* format, std::va_list values) {
    std::va_list copy;
    va_copy(copy, values);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, values);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void t_put_char(char c) {
    auto& r = th().record(host::service_put_char, {static_cast<std::uint8_t>(c)}, std::string(1, c));
    th().finish(r);
}

void t_vprint(const char* format, std::va_list values) {
    auto& r = th().record(host::service_print, {}, vtext(format, values));
    r.format = format;
    th().finish(r);
}

// The values are walked twice, once for the record and once for the plug-in's area, so the
// recording works on a copy. The recorded text is the whole formatted result, whatever the size of
// the area, so a test can compare it with what was stored.
int t_vformat(char* area, std::size_t size, const char* format, std::va_list values) {
    std::va_list copy;
    va_copy(copy, values);
    std::string whole = vtext(format, copy);
    va_end(copy);
    int length = host::library::vformat(area, size, format, values);
    auto& r = th().record(host::service_format, {static_cast<std::int64_t>(size)}, whole);
    r.result = length;
    r.format = format;
    th().finish(r);
    return length;
}

// The interrupt number comes first and the registers follow in a fixed order;
// test_host::registers_in prints them by position, so the two must change together.
std::vector<std::int64_t> register_numbers(std::uint8_t number, const host::register_block& b) {
    return {number, b.ax, b.bx, b.cx, b.dx, b.si, b.di, b.carry, b.flags};
}

void serve_interrupt(std::uint8_t service, std::uint8_t number, const host::register_block* in,
                     host::register_block* out) {
    // Working on a copy lets `in` and `out` be the same block, and the record keeps the registers
    // as they were before the answer.
    host::register_block registers = *in;
    auto& r = th().record(service, register_numbers(number, registers));
    // A test's answer function replaces all the defaults below, including the screen, not just the
    // interrupts it cares about.
    if (th().interrupt_answer) {
        th().interrupt_answer(number, registers);
    } else if (number == 0x10) {
        pc::video_interrupt(th().screen, registers);
    } else if (number == 0x21 && host::high_byte(registers.ax) == 0x30) {
        registers.ax = 0x0A07;  // DOS 7.10
    } else if (number == 0x21 && host::high_byte(registers.ax) == 0x2B) {
        registers.ax = host::with_low(registers.ax, 0xFF);  // date refused
    }
    *out = registers;
    th().finish(r);
}

void t_call_interrupt(std::uint8_t number, const host::register_block* in, host::register_block* out) {
    serve_interrupt(host::service_call_interrupt, number, in, out);
}

void t_call_dos(const host::register_block* in, host::register_block* out) {
    serve_interrupt(host::service_call_dos, 0x21, in, out);
}

std::int16_t t_file_read(std::int16_t handle, void* area, std::uint16_t count) {
    auto& r = th().record(host::service_file_read, {handle, count});
    if (th().should_fail(host::service_file_read)) {
        r.result = -1;
    } else {
        // At the end of the file read gives 0, which is passed on as 0 with no recorded text; only
        // an error becomes -1.
        ssize_t n = ::read(handle, area, count);
        r.result = n < 0 ? -1 : n;
        if (n > 0) r.text.assign(static_cast<const char*>(area), static_cast<std::size_t>(n));
    }
    th().finish(r);
    return static_cast<std::int16_t>(r.result);
}

std::int16_t t_file_write(std::int16_t handle, const void* data, std::uint16_t count) {
    // The record holds all the bytes the plug-in offered, even when the write below fails or is
    // cut short; the result tells how many were taken.
    auto& r = th().record(host::service_file_write, {handle, count},
                          std::string(static_cast<const char*>(data), count));
    if (th().should_fail(host::service_file_write)) {
        r.result = -1;
    } else {
        // write_limit looks up the number of this write, which should_fail has just counted, so
        // the check above has to come first. With short_write(1, 1000), a first write of 32,767
        // bytes stores 1,000 and answers 1,000.
        ssize_t n = ::write(handle, data, th().write_limit(count));
        r.result = n < 0 ? -1 : n;
    }
    th().finish(r);
    return static_cast<std::int16_t>(r.result);
}

std::int16_t t_file_open(const char* path, std::uint16_t mode) {
    auto& r = th().record(host::service_file_open, {mode}, path);
    r.result = -1;
    if (!th().should_fail(host::service_file_open)) {
        // The file is opened for reading whatever the mode, which is only recorded. O_NONBLOCK
        // keeps the open from hanging on a named pipe before the check below can turn it away.
        int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st{};
        // Anything but a regular file counts as not opened. On Linux a directory opens for reading
        // without an error, so the type has to be asked for.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        r.result = fd;
    }
    th().finish(r);
    return static_cast<std::int16_t>(r.result);
}

std::int16_t t_file_create(const char* path, std::uint16_t permission) {
    auto& r = th().record(host::service_file_create, {permission}, path);
    r.result = -1;
    if (!th().should_fail(host::service_file_create)) {
        // An existing file is emptied, so a shorter text leaves no tail of a longer one.
        // O_NOFOLLOW makes the create fail when the last part of the path is a symbolic link. The
        // plug-in's permission value is recorded but not applied.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        r.result = fd;
    }
    th().finish(r);
    return static_cast<std::int16_t>(r.result);
}

std::int16_t t_file_close(std::int16_t handle) {
    auto& r = th().record(host::service_file_close, {handle});
    // The descriptor is closed even when the call is scripted to fail, so a failure test leaks no
    // handle; only the answer changes.
    r.result = ::close(handle);
    if (th().should_fail(host::service_file_close)) r.result = -1;
    th().finish(r);
    return static_cast<std::int16_t>(r.result);
}

std::int16_t t_file_remove(const char* path) {
    auto& r = th().record(host::service_file_remove, {}, path);
    // A scripted failure leaves the file in place, as a real failed removal would.
    r.result = th().should_fail(host::service_file_remove) ? -1 : ::unlink(path);
    th().finish(r);
    return static_cast<std::int16_t>(r.result);
}

std::int16_t t_file_access(const char* path, std::int16_t mode) {
    auto& r = th().record(host::service_file_access, {mode}, path);
    struct stat st{};
    // Only a regular file counts as present: a directory of that name answers -1. The mode is
    // recorded and has no influence on the answer.
    r.result = (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? 0 : -1;
    if (th().should_fail(host::service_file_access)) r.result = -1;
    th().finish(r);
    return static_cast<std::int16_t>(r.result);
}

std::int32_t t_file_length(std::int16_t handle) {
    auto& r = th().record(host::service_file_length, {handle});
    struct stat st{};
    // A scripted failure replaces the true length with -1 below; an empty file answers 0, so the
    // two can be told apart.
    r.result = ::fstat(handle, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    if (th().should_fail(host::service_file_length)) r.result = -1;
    th().finish(r);
    return static_cast<std::int32_t>(r.result);
}

std::int32_t t_to_int(const char* text) {
    auto& r = th().record(host::service_to_int, {}, text);
    r.result = host::library::to_int(text);
    th().finish(r);
    return static_cast<std::int32_t>(r.result);
}

void t_mem_free(void* block) {
    auto& r = th().record(host::service_mem_free);
    // The size of a known block is added to the record as its only number. A null pointer is not
    // in the map, so it is recorded without a number, and free ignores it.
    auto it = th().live_blocks.find(block);
    if (it != th().live_blocks.end()) {
        r.numbers.push_back(static_cast<std::int64_t>(it->second));
        th().live_blocks.erase(it);
    }
    std::free(block);
    th().finish(r);
}

void* t_mem_alloc(std::size_t size) {
    auto& r = th().record(host::service_mem_alloc, {static_cast<std::int64_t>(size)});
    void* block = nullptr;
    if (!th().should_fail(host::service_mem_alloc)) {
        // A request for 0 bytes still gets a block of its own, because malloc(0) may return null
        // and would look like a failure.
        block = std::malloc(size == 0 ? 1 : size);
        // Fill fresh blocks with a pattern so that reads of unset bytes show.
        if (block != nullptr) {
            std::memset(block, 0xA5, size);
            th().live_blocks[block] = size;
        }
    }
    // The record says only whether a block was given, 1 or 0, since addresses differ from run to
    // run.
    r.result = block != nullptr ? 1 : 0;
    th().finish(r);
    return block;
}

void* t_mem_move(void* destination, const void* source, std::size_t count) {
    auto& r = th().record(host::service_mem_move, {static_cast<std::int64_t>(count)});
    host::library::mem_move(destination, source, count);
    th().finish(r);
    return destination;
}

char* t_str_copy(char* area, std::size_t size, const char* source) {
    auto& r = th().record(host::service_str_copy, {static_cast<std::int64_t>(size)}, source);
    host::library::str_copy(area, size, source);
    th().finish(r);
    return area;
}

char* t_str_copy_n(char* area, std::size_t size, const char* source, std::size_t n) {
    auto& r = th().record(host::service_str_copy_n, {static_cast<std::int64_t>(size), static_cast<std::int64_t>(n)},
                          std::string(source, ::strnlen(source, n)));
    host::library::str_copy_n(area, size, source, n);
    th().finish(r);
    return area;
}

char* t_str_append(char* area, std::size_t size, const char* source) {
    auto& r = th().record(host::service_str_append, {static_cast<std::int64_t>(size)}, source);
    host::library::str_append(area, size, source);
    th().finish(r);
    return area;
}

std::size_t t_str_length(const char* text) {
    auto& r = th().record(host::service_str_length, {}, text);
    r.result = static_cast<std::int64_t>(host::library::str_length(text));
    th().finish(r);
    return static_cast<std::size_t>(r.result);
}

std::int32_t t_time_now() {
    auto& r = th().record(host::service_time_now);
    // The clock stands still unless a test moves it or supplies an answer function, so repeated
    // calls give the same time.
    r.result = th().time_now_answer ? th().time_now_answer() : th().clock;
    th().finish(r);
    return static_cast<std::int32_t>(r.result);
}

void t_delay(std::uint32_t duration) {
    auto& r = th().record(host::service_delay, {duration});
    th().finish(r);
}

int t_set_color(std::uint8_t value) {
    auto& r = th().record(host::service_set_color, {value});
    th().finish(r);
    return 0;
}

int t_menu_function(std::int16_t number, const char* data) {
    auto& r = th().record(host::service_menu_function, {number}, data);
    r.result = th().menu_answer ? th().menu_answer(number, data) : 0;
    th().finish(r);
    return static_cast<int>(r.result);
}

char t_get_key() {
    auto& r = th().record(host::service_get_key);
    // With nothing typed and no answer function the key is 0 and the call returns at once; it
    // never waits. The record's text is one byte long even then.
    char c = 0;
    if (th().get_key_answer) {
        c = th().get_key_answer();
    } else if (!th().typed.empty()) {
        c = th().typed.front();
        th().typed.pop_front();
    }
    r.result = static_cast<std::uint8_t>(c);
    r.text.assign(1, c);
    th().finish(r);
    return c;
}

std::uint16_t t_key_waiting() {
    auto& r = th().record(host::service_key_waiting);
    // Looks without taking: the byte stays in `typed` until get_key removes it.
    r.result = th().key_waiting_answer ? th().key_waiting_answer() : (th().typed.empty() ? 0 : 1);
    th().finish(r);
    return static_cast<std::uint16_t>(r.result);
}

void t_goto_xy(std::int16_t column, std::int16_t row) {
    auto& r = th().record(host::service_goto_xy, {column, row});
    th().finish(r);
}

// Does not return to the plug-in. The call goes through finish before the throw, so on_call sees
// it too; service number 0 stands for it in the record, and the name is set by hand.
void t_end_plugin() {
    auto& r = th().record(0, {}, {});
    r.name = "end_plugin";
    th().finish(r);
    throw plugin_ended{};
}

void t_software_interrupt(std::uint8_t number, host::register_block* registers) {
    auto& r = th().record(software_interrupt_call, register_numbers(number, *registers));
    r.name = "software_interrupt";
    // Without an answer function the registers stay as they were. The record was made first and
    // keeps the incoming values.
    if (th().software_interrupt_answer) th().software_interrupt_answer(number, *registers);
    th().finish(r);
}

std::uint16_t t_peek_word(std::uint16_t segment, std::uint16_t offset) {
    auto& r = th().record(peek_word_call, {segment, offset});
    r.name = "peek_word";
    if (th().peek_answer) {
        r.result = th().peek_answer(segment, offset);
    } else if (segment == 0x0040 && offset == 0x006C) {
        // The low word is taken before the count advances: with ticks at 0x12345 this read gives
        // 0x2345, leaves 0x12346, and a following read of the high word gives 1. Reading the high
        // word does not advance the count.
        r.result = th().ticks & 0xFFFFu;
        ++th().ticks;
    } else if (segment == 0x0040 && offset == 0x006E) {
        r.result = th().ticks >> 16;
    } else {
        r.result = 0;
    }
    th().finish(r);
    return static_cast<std::uint16_t>(r.result);
}

}  // namespace

// Designated initializers must follow the order in which the members are declared, so a new
// service goes in at the place it has there.
const host::services call_table = {
    .put_char = t_put_char,
    .vprint = t_vprint,
    .vformat = t_vformat,
    .call_interrupt = t_call_interrupt,
    .call_dos = t_call_dos,
    .file_read = t_file_read,
    .file_write = t_file_write,
    .file_open = t_file_open,
    .file_create = t_file_create,
    .file_close = t_file_close,
    .file_remove = t_file_remove,
    .file_access = t_file_access,
    .file_length = t_file_length,
    .to_int = t_to_int,
    .mem_free = t_mem_free,
    .mem_alloc = t_mem_alloc,
    .mem_move = t_mem_move,
    .str_copy = t_str_copy,
    .str_copy_n = t_str_copy_n,
    .str_append = t_str_append,
    .str_length = t_str_length,
    .time_now = t_time_now,
    .delay = t_delay,
    .set_color = t_set_color,
    .menu_function = t_menu_function,
    .get_key = t_get_key,
    .key_waiting = t_key_waiting,
    .goto_xy = t_goto_xy,
    .end_plugin = t_end_plugin,
};

const host::machine machine_gates = {.software_interrupt = t_software_interrupt, .peek_word = t_peek_word};

}  // namespace testhost
