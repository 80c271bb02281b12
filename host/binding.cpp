// SPDX-License-Identifier: MIT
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
#define QUENDRIX_SERVICE_NAME(number, name, member) \
    case number: return #name;
        QUENDRIX_HOST_SERVICES(QUENDRIX_SERVICE_NAME)
#undef QUENDRIX_SERVICE_NAME
        default: return "";
    }
}

}  // namespace host
