// The viewer's state, set up by its start-up and used by its refresh loop.
#pragma once

#include <cstdint>

namespace viewer {

constexpr int text_area_size = 40;   // 39 characters and a 0 byte
constexpr int work_buffer_size = 100;

extern std::int16_t refresh_seconds;
extern char sysop_text[text_area_size];
extern char waiting_text[text_area_size];
extern char* work_buffer;
extern std::uint8_t leave_requested;

// Runs refresh cycles until the caller leaves; ends the plug-in.
[[noreturn]] void refresh_loop();

}  // namespace viewer
