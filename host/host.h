// SPDX-License-Identifier: MIT
// The host binding: the one door through which a plug-in reaches its host.
//
// A plug-in sees three things here and nothing else:
//   - the host's services, reached through the call table (`services`), each
//     with its number in the host's table of 256 entries;
//   - the host values (`node_number`, `system_dir`, `host_config`);
//   - the machine beneath the host (`machine`): the processor's
//     software-interrupt instruction and reads of the PC's low memory.
// A host (the real runtime, or the scripted test host) fills the tables and
// calls `bind` before it starts the plug-in. Plug-in code calls the free
// functions below; it never includes anything of a host.
//
// The library services are the bounded forms of the C functions they are
// named after: each one that writes text is told the size of its area and
// never writes past it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "host/registers.h"

namespace host {

// The host's services, one line each: its number in the host's table of
// 256 entries, its name, and its member of the call table `services` below.
// This one list gives the service numbers and the names; the call table
// declares the members in the same order.
#define QUENDRIX_HOST_SERVICES(X)          \
    X(23, put_char, put_char)              \
    X(27, print, vprint)                   \
    X(31, format, vformat)                 \
    X(52, call_interrupt, call_interrupt)  \
    X(54, call_dos, call_dos)              \
    X(58, file_read, file_read)            \
    X(59, file_write, file_write)          \
    X(60, file_open, file_open)            \
    X(61, file_create, file_create)        \
    X(62, file_close, file_close)          \
    X(64, file_remove, file_remove)        \
    X(69, file_access, file_access)        \
    X(71, file_length, file_length)        \
    X(73, to_int, to_int)                  \
    X(79, mem_free, mem_free)              \
    X(80, mem_alloc, mem_alloc)            \
    X(88, mem_move, mem_move)              \
    X(89, str_copy, str_copy)              \
    X(90, str_copy_n, str_copy_n)          \
    X(91, str_append, str_append)          \
    X(105, str_length, str_length)         \
    X(118, time_now, time_now)             \
    X(127, delay, delay)                   \
    X(130, set_color, set_color)           \
    X(131, menu_function, menu_function)   \
    X(179, get_key, get_key)               \
    X(187, key_waiting, key_waiting)       \
    X(188, goto_xy, goto_xy)

// Numbers of the services in the host's call table: service_print = 27, ...
enum service_number : std::uint8_t {
#define QUENDRIX_SERVICE_NUMBER(number, name, member) service_##name = number,
    QUENDRIX_HOST_SERVICES(QUENDRIX_SERVICE_NUMBER)
#undef QUENDRIX_SERVICE_NUMBER
};

// The name of a service by its table number; "" for an unused entry.
const char* service_name(std::uint8_t number);

// Inline codes of printed text.
constexpr char colour_code(int n) { return static_cast<char>(n); }  // 1 to 7
constexpr char clear_screen_code = '\x0C';
constexpr char new_line_code = '\x0A';
constexpr char hold_code = '\x09';

// The longest system directory a host hands over, its separator included.
// Hosts refuse a longer one at start-up, so areas sized from this always fit.
constexpr std::size_t max_system_dir_length = 200;

// File modes and permissions.
constexpr std::uint16_t open_shared_read = 0x40;  // read, others free to write
constexpr std::uint16_t create_writable = 0x80;   // writable; creates or empties

// The call table. Every entry is filled by the host.
struct services {
    void (*put_char)(char c);
    void (*vprint)(const char* format, std::va_list values);
    int (*vformat)(char* area, std::size_t size, const char* format, std::va_list values);
    void (*call_interrupt)(std::uint8_t number, const register_block* in, register_block* out);
    void (*call_dos)(const register_block* in, register_block* out);
    std::int16_t (*file_read)(std::int16_t handle, void* area, std::uint16_t count);
    std::int16_t (*file_write)(std::int16_t handle, const void* data, std::uint16_t count);
    std::int16_t (*file_open)(const char* path, std::uint16_t mode);
    std::int16_t (*file_create)(const char* path, std::uint16_t permission);
    std::int16_t (*file_close)(std::int16_t handle);
    std::int16_t (*file_remove)(const char* path);
    std::int16_t (*file_access)(const char* path, std::int16_t mode);
    std::int32_t (*file_length)(std::int16_t handle);
    std::int32_t (*to_int)(const char* text);
    void (*mem_free)(void* block);
    void* (*mem_alloc)(std::size_t size);
    void* (*mem_move)(void* destination, const void* source, std::size_t count);
    char* (*str_copy)(char* area, std::size_t size, const char* source);
    char* (*str_copy_n)(char* area, std::size_t size, const char* source, std::size_t n);
    char* (*str_append)(char* area, std::size_t size, const char* source);
    std::size_t (*str_length)(const char* text);
    std::int32_t (*time_now)();
    void (*delay)(std::uint32_t duration);
    int (*set_color)(std::uint8_t value);
    int (*menu_function)(std::int16_t number, const char* data);
    char (*get_key)();
    std::uint16_t (*key_waiting)();
    void (*goto_xy)(std::int16_t column, std::int16_t row);
    // Ends the plug-in at once; the host gets 0. Never returns.
    void (*end_plugin)();
};

// The call table holds the listed services in the list's order, then
// end_plugin, and nothing else.
namespace detail {
constexpr std::size_t listed_members[] = {
#define QUENDRIX_SERVICE_OFFSET(number, name, member) offsetof(services, member),
    QUENDRIX_HOST_SERVICES(QUENDRIX_SERVICE_OFFSET)
#undef QUENDRIX_SERVICE_OFFSET
        offsetof(services, end_plugin)};
constexpr bool listed_in_table_order() {
    for (std::size_t i = 0; i < std::size(listed_members); ++i)
        if (listed_members[i] != i * sizeof(void (*)())) return false;
    return sizeof(services) == std::size(listed_members) * sizeof(void (*)());
}
}  // namespace detail
static_assert(detail::listed_in_table_order(), "the call table follows QUENDRIX_HOST_SERVICES");

// The part of the host's configuration record the plug-ins use.
struct config_record {
    std::int16_t node_count;  // offset 0x1BC of the host's record
};

struct values {
    std::int16_t node_number;
    const char* system_dir;  // ends with a path separator
    const config_record* host_config;
};

// The PC beneath the host.
struct machine {
    // The processor's software-interrupt instruction with the registers given.
    void (*software_interrupt)(std::uint8_t number, register_block* registers);
    // A 16-bit read of real-mode memory at segment:offset.
    std::uint16_t (*peek_word)(std::uint16_t segment, std::uint16_t offset);
};

// Installed by a host before it starts a plug-in.
void bind(const services* table, const values* host_values, const machine* pc);

namespace detail {
extern const services* table;
extern const values* host_values;
extern const machine* pc;
}  // namespace detail

// ---- host values -----------------------------------------------------------

inline std::int16_t node_number() { return detail::host_values->node_number; }
inline const char* system_dir() { return detail::host_values->system_dir; }
inline const config_record& host_config() { return *detail::host_values->host_config; }
inline std::int16_t node_count() { return detail::host_values->host_config->node_count; }

// ---- terminal and host -----------------------------------------------------

inline void put_char(char c) { detail::table->put_char(c); }

__attribute__((format(printf, 1, 2))) inline void print(const char* format, ...) {
    std::va_list values;
    va_start(values, format);
    detail::table->vprint(format, values);
    va_end(values);
}

inline void goto_xy(std::int16_t column, std::int16_t row) { detail::table->goto_xy(column, row); }
inline int set_color(std::uint8_t value) { return detail::table->set_color(value); }
inline char get_key() { return detail::table->get_key(); }
inline std::uint16_t key_waiting() { return detail::table->key_waiting(); }
inline void delay(std::uint32_t duration) { detail::table->delay(duration); }
inline int menu_function(std::int16_t number, const char* data) {
    return detail::table->menu_function(number, data);
}
inline void call_interrupt(std::uint8_t number, const register_block* in, register_block* out) {
    detail::table->call_interrupt(number, in, out);
}
inline void call_dos(const register_block* in, register_block* out) { detail::table->call_dos(in, out); }

[[noreturn]] void end_plugin();

// ---- library services ------------------------------------------------------

// sprintf into an area of `size` bytes; the text is cut to fit and always
// ends with a 0 byte. Returns the length the whole text would have had.
__attribute__((format(printf, 3, 4))) inline int format(char* area, std::size_t size, const char* format, ...) {
    std::va_list values;
    va_start(values, format);
    int length = detail::table->vformat(area, size, format, values);
    va_end(values);
    return length;
}

template <std::size_t N>
__attribute__((format(printf, 2, 3))) int format(char (&area)[N], const char* format, ...) {
    std::va_list values;
    va_start(values, format);
    int length = detail::table->vformat(area, N, format, values);
    va_end(values);
    return length;
}

inline char* str_copy(char* area, std::size_t size, const char* source) {
    return detail::table->str_copy(area, size, source);
}
template <std::size_t N>
char* str_copy(char (&area)[N], const char* source) {
    return detail::table->str_copy(area, N, source);
}
inline char* str_copy_n(char* area, std::size_t size, const char* source, std::size_t n) {
    return detail::table->str_copy_n(area, size, source, n);
}
template <std::size_t N>
char* str_copy_n(char (&area)[N], const char* source, std::size_t n) {
    return detail::table->str_copy_n(area, N, source, n);
}
inline char* str_append(char* area, std::size_t size, const char* source) {
    return detail::table->str_append(area, size, source);
}
template <std::size_t N>
char* str_append(char (&area)[N], const char* source) {
    return detail::table->str_append(area, N, source);
}
inline std::size_t str_length(const char* text) { return detail::table->str_length(text); }
inline void* mem_move(void* destination, const void* source, std::size_t count) {
    return detail::table->mem_move(destination, source, count);
}
inline void* mem_alloc(std::size_t size) { return detail::table->mem_alloc(size); }
inline void mem_free(void* block) { detail::table->mem_free(block); }
// atoi without its undefined overflow: a value beyond the 32-bit range is
// held at the nearest limit, so range checks before narrowing see it.
inline std::int32_t to_int(const char* text) { return detail::table->to_int(text); }
inline std::int32_t time_now() { return detail::table->time_now(); }

inline std::int16_t file_open(const char* path, std::uint16_t mode) { return detail::table->file_open(path, mode); }
inline std::int16_t file_create(const char* path, std::uint16_t permission) {
    return detail::table->file_create(path, permission);
}
inline std::int16_t file_read(std::int16_t handle, void* area, std::uint16_t count) {
    return detail::table->file_read(handle, area, count);
}
// Writes `count` bytes, at most 32,767 in one call (the most the result can
// say), unless the file refuses; returns the count written, or -1 when
// nothing was. A longer text is written in pieces.
inline std::int16_t file_write(std::int16_t handle, const void* data, std::uint16_t count) {
    return detail::table->file_write(handle, data, count);
}
inline std::int16_t file_close(std::int16_t handle) { return detail::table->file_close(handle); }
inline std::int16_t file_remove(const char* path) { return detail::table->file_remove(path); }
inline std::int16_t file_access(const char* path, std::int16_t mode) { return detail::table->file_access(path, mode); }
inline std::int32_t file_length(std::int16_t handle) { return detail::table->file_length(handle); }

// ---- the machine -----------------------------------------------------------

inline void software_interrupt(std::uint8_t number, register_block* registers) {
    detail::pc->software_interrupt(number, registers);
}
inline std::uint16_t peek_word(std::uint16_t segment, std::uint16_t offset) {
    return detail::pc->peek_word(segment, offset);
}

}  // namespace host
