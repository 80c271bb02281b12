/*
 * Forms the current node's file name on the stack, then creates, writes and closes that file in
 * one pass.
 */
#include "plugins/setters/setter_common.h"

#include "host/host.h"
#include "plugins/activity/activity_file.h"

namespace setters {

void write_activity(const char* text) {
    char name[activity::name_area_size];
    if (!activity::form_name(name, sizeof name, host::node_number())) return;
    std::int16_t handle = host::file_create(name, host::create_writable);
    // Without a handle there is nothing to write or close.
    if (handle == -1) return;
    host::file_write(handle, text, static_cast<std::uint16_t>(host::str_length(text)));
    host::file_close(handle);
}

}  // namespace setters
