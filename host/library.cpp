// SPDX-License-Identifier: MIT
#include "host/library.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace host::library {

int vformat(char* area, std::size_t size, const char* format, std::va_list values) {
    if (size == 0) return 0;
    int length = std::vsnprintf(area, size, format, values);
    if (length < 0) area[0] = '\0';
    return length;
}

// strcpy, cut to the area: at most size - 1 characters and a 0 byte.
char* str_copy(char* area, std::size_t size, const char* source) {
    if (size == 0) return area;
    std::size_t length = ::strnlen(source, size - 1);
    std::memcpy(area, source, length);
    area[length] = '\0';
    return area;
}

// strncpy: at most n characters, stopping after the source's 0 byte, the
// rest of the n filled with 0 bytes; nothing beyond the area's size.
char* str_copy_n(char* area, std::size_t size, const char* source, std::size_t n) {
    if (n > size) n = size;
    std::size_t length = ::strnlen(source, n);
    std::memcpy(area, source, length);
    if (length < n) std::memset(area + length, 0, n - length);
    return area;
}

// strcat, cut to the area: the result always ends with a 0 byte inside it.
char* str_append(char* area, std::size_t size, const char* source) {
    if (size == 0) return area;
    std::size_t used = ::strnlen(area, size);
    if (used >= size) {  // no terminator inside the area: end it at its last byte
        area[size - 1] = '\0';
        return area;
    }
    str_copy(area + used, size - used, source);
    return area;
}

std::size_t str_length(const char* text) { return std::strlen(text); }

void* mem_move(void* destination, const void* source, std::size_t count) {
    return std::memmove(destination, source, count);
}

// atoi: leading blanks, an optional sign, decimal digits; anything else ends
// the number. Beyond the 32-bit range the value is held at the limit.
std::int32_t to_int(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    std::int64_t value = 0;
    const std::int64_t limit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > limit) value = limit;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

}  // namespace host::library
