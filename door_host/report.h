// SPDX-License-Identifier: MIT
// Causes for the sysop: standard error (the journal, the listener's log)
// unless that is the caller's line, and syslog.
#pragma once

#include <string>

namespace door_host {

class sysop_report {
public:
    // `quiet`: standard error is the caller's line (inetd hands the socket
    // over as all three): only syslog gets the causes.
    explicit sysop_report(bool quiet = false) : quiet_(quiet) {}
    void say(const std::string& text) const;
    bool quiet() const { return quiet_; }

private:
    bool quiet_;
};

}  // namespace door_host
