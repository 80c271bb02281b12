// Storage of the binding and the service names used by traces.
#include <cstdlib>

#include "host/host.h"

namespace host {

namespace detail {
const services* table = nullptr;
const values* host_values = nullptr;
const machine* pc = nullptr;
}  // namespace detail

void bind(const services* table, const values* host_values, const machine* pc) {
    detail::table = table;
    detail::host_values = host_values;
    detail::pc = pc;
}

void end_plugin() {
    detail::table->end_plugin();
    // A host's end_plugin never comes back; should one do so, stop here
    // rather than run on past the end of the plug-in.
    std::abort();
}

const char* service_name(std::uint8_t number) {
    switch (number) {
        case service_put_char: return "put_char";
        case service_print: return "print";
        case service_format: return "format";
        case service_call_interrupt: return "call_interrupt";
        case service_call_dos: return "call_dos";
        case service_file_read: return "file_read";
        case service_file_write: return "file_write";
        case service_file_open: return "file_open";
        case service_file_create: return "file_create";
        case service_file_close: return "file_close";
        case service_file_remove: return "file_remove";
        case service_file_access: return "file_access";
        case service_file_length: return "file_length";
        case service_to_int: return "to_int";
        case service_mem_free: return "mem_free";
        case service_mem_alloc: return "mem_alloc";
        case service_mem_move: return "mem_move";
        case service_str_copy: return "str_copy";
        case service_str_copy_n: return "str_copy_n";
        case service_str_append: return "str_append";
        case service_str_length: return "str_length";
        case service_time_now: return "time_now";
        case service_delay: return "delay";
        case service_set_color: return "set_color";
        case service_menu_function: return "menu_function";
        case service_get_key: return "get_key";
        case service_key_waiting: return "key_waiting";
        case service_goto_xy: return "goto_xy";
        default: return "";
    }
}

}  // namespace host
