// SPDX-License-Identifier: MIT
// The host's library services in their bounded forms. Both hosts put these
// into their call tables; plug-ins reach them only through the table.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace host::library {

int vformat(char* area, std::size_t size, const char* format, std::va_list values);
char* str_copy(char* area, std::size_t size, const char* source);
char* str_copy_n(char* area, std::size_t size, const char* source, std::size_t n);
char* str_append(char* area, std::size_t size, const char* source);
std::size_t str_length(const char* text);
void* mem_move(void* destination, const void* source, std::size_t count);
std::int32_t to_int(const char* text);

}  // namespace host::library
