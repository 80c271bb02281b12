// SPDX-License-Identifier: MIT
// The host's look at the system directory and its own paths: names found as
// the plug-ins find them (exactly, then without regard to case), CONFIG.PRO's
// node count, and where the doors are.
#pragma once

#include <string>

#include "runtime/posix_calls.h"

namespace door_host {

// `path` made absolute against the current directory, without a trailing
// separator (the root stays "/").
std::string absolute(const std::string& path);

// The entry of `directory` named `name`: looked up exactly, then without
// regard to case. Empty when there is none.
std::string found(const std::string& directory, const std::string& name,
                  const runtime::posix_calls& calls = runtime::posix);

// CONFIG.PRO's node count into `count` (0 when there is no CONFIG.PRO).
// False, with `error`, when the file is there but gives no count.
bool configured_node_count(const std::string& system, int& count, std::string& error,
                           const runtime::posix_calls& calls = runtime::posix);

// The directory of `program` on PATH; /usr/bin when it is not found there.
std::string program_directory(const std::string& program);

}  // namespace door_host
