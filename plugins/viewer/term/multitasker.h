// SPDX-License-Identifier: MIT
// Multitasker detection, report and time-slice release.
#pragma once

#include <cstdint>

namespace term {

// 0 No, 1 General, 2 Windows, 3 OS/2, 4 DesqView, 5 TopView, 6 TaskView,
// 7 DoubleDOS.
extern std::int16_t multitasker_kind;

void multitasker_start();  // the state the plug-in starts with: kind 0
void detect_multitasker();
void report_multitasker();
void release_time_slice();

}  // namespace term
