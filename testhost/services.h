// SPDX-License-Identifier: MIT
// What the test host's call table (services.cpp) and the test host itself
// (test_host.cpp) share.
#pragma once

#include "host/host.h"
#include "testhost/test_host.h"

namespace testhost {

// The test host the call table serves.
extern test_host* active;

// Thrown by end_plugin and caught by run(): ends the plug-in from any depth.
struct plugin_ended {};
// Thrown when a run exceeds its call limit.
struct runaway_stop {};

extern const host::services call_table;
extern const host::machine machine_gates;

}  // namespace testhost
