// ONLINE.PRO as the host writes it, for tests: 64-byte records, the user
// name 0-terminated at offsets 0 to 35, the city from offset 36.
#pragma once

#include <cstddef>
#include <string>

namespace online_pro {

constexpr std::size_t record_size = 64;
constexpr std::size_t name_field = 36;
constexpr std::size_t city_offset = 36;
constexpr std::size_t city_field = record_size - city_offset;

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
