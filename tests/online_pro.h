// SPDX-License-Identifier: MIT
// ONLINE.PRO as the host writes it, for tests: whole records laid out as
// sysfiles/system_files.h describes them.
#pragma once

#include <cstddef>
#include <string>

#include "sysfiles/system_files.h"

namespace online_pro {

using sysfiles::online_pro::city_field;
using sysfiles::online_pro::city_offset;
using sysfiles::online_pro::name_field;
using sysfiles::online_pro::record_size;

// One record; a name or city longer than its field fills the field whole,
// without its 0 byte.
inline std::string record(const std::string& name, const std::string& city = "") {
    std::string r(record_size, '\0');
    r.replace(0, name.size() < name_field ? name.size() : name_field, name.substr(0, name_field));
    r.replace(city_offset, city.size() < city_field ? city.size() : city_field, city.substr(0, city_field));
    return r;
}

// `n` records of free nodes.
inline std::string empty_records(int n) { return std::string(record_size * static_cast<std::size_t>(n), '\0'); }

}  // namespace online_pro
