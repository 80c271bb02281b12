// The node activity file: naming, the writers' rules and record_activity.
#include "plugins/activity/activity_file.h"

#include "host/host.h"

namespace activity {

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
            std::int16_t handle = host::file_create(name, host::create_writable);
            if (handle != -1) {
                host::file_write(handle, text, static_cast<std::uint16_t>(host::str_length(text)));
                host::file_close(handle);
            }
        }
    }
    host::mem_free(name);
}

}  // namespace activity
