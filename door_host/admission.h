// SPDX-License-Identifier: MIT
// The caps on callers served at once (--max-callers, --per-address),
// counted over every caller of every kind, whichever process took them:
// each call holds a slot file in the work directory (call.PID), locked with
// flock(2) for as long as anything of the call runs; a slot whose lock is
// free belongs to a call that is gone and is cleared by the next count.
#pragma once

#include <string>

#include "runtime/posix_calls.h"

namespace door_host {

enum class admission_answer { admitted, full, per_address, unusable };

// One call's slot: taken by admit(), given back when destroyed.
class caller_slot {
public:
    caller_slot() = default;
    ~caller_slot();
    caller_slot(const caller_slot&) = delete;
    caller_slot& operator=(const caller_slot&) = delete;
    caller_slot(caller_slot&& other) noexcept;
    caller_slot& operator=(caller_slot&& other) noexcept;
    // The slot's descriptor (the doors inherit it, so that a call counts
    // for as long as its door runs); -1 when none is held.
    int fd() const { return fd_; }
    void release();

private:
    friend admission_answer admit(const std::string&, const std::string&, int, int, caller_slot&, std::string&,
                                  const runtime::posix_calls&);
    int fd_ = -1;
    std::string path_;
    const runtime::posix_calls* calls_ = nullptr;
};

// Counts the calls on now (under a lock of the work directory) and takes a
// slot for a caller from `address` (its IP, without the port) if both caps
// leave room. `unusable`: the slot directory cannot be used, `error` says
// why.
admission_answer admit(const std::string& work, const std::string& address, int max_callers, int per_address,
                       caller_slot& slot, std::string& error, const runtime::posix_calls& calls = runtime::posix);

}  // namespace door_host
