// SPDX-License-Identifier: MIT
// The node activity file: naming, and its two writers.
#include "plugins/activity/activity_file.h"

#include "host/host.h"

namespace activity {

namespace {

// The host's write takes a 16-bit count and answers with a 16-bit signed
// count of what it wrote, so one call carries at most 32,767 bytes. A
// longer text goes out in pieces of that size, one call each, until all of
// it is written; the file's length is always the text's length. A text of
// up to 32,767 bytes (every text a menu entry gives, in practice) is one
// call. A piece the file does not take whole ends the writing: nothing is
// retried.
constexpr std::size_t largest_piece = 32767;

void write_text(std::int16_t handle, const char* text) {
    const std::size_t length = host::str_length(text);
    std::size_t done = 0;
    do {
        const std::size_t piece = length - done < largest_piece ? length - done : largest_piece;
        std::int16_t written = host::file_write(handle, text + done, static_cast<std::uint16_t>(piece));
        if (written < 0 || static_cast<std::size_t>(written) != piece) return;
        done += piece;
    } while (done < length);
}

// Creates or empties the file of that name and writes the text into it.
// A file that cannot be created is passed over.
void create_with_text(const char* name, const char* text) {
    std::int16_t handle = host::file_create(name, host::create_writable);
    if (handle == -1) return;
    write_text(handle, text);
    host::file_close(handle);
}

}  // namespace

bool form_name(char* area, std::size_t size, int node) {
    int length = host::format(area, size, "%sQUENDRIX.%i", host::system_dir(), node);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        if (size > 0) area[0] = '\0';
        return false;
    }
    return true;
}

void record_activity(const char* text) {
    // Room for the directory, "QUENDRIX.", any 16-bit node number (sign
    // included) and the 0 byte, so that node numbers of four and five
    // digits get their full name too.
    const std::size_t size = host::str_length(host::system_dir()) + 16;
    char* name = static_cast<char*>(host::mem_alloc(size));
    if (name == nullptr) return;
    if (form_name(name, size, host::node_number())) {
        if (text[0] == '\0') {
            host::file_remove(name);
        } else {
            create_with_text(name, text);
        }
    }
    host::mem_free(name);
}

void record_activity_keeping_empty(const char* text) {
    char name[name_area_size];
    if (!form_name(name, sizeof name, host::node_number())) return;
    create_with_text(name, text);
}

}  // namespace activity
