// SPDX-License-Identifier: MIT
#include "door_host/report.h"

#include <syslog.h>
#include <unistd.h>

namespace door_host {

void sysop_report::say(const std::string& text) const {
    // Control bytes of a name or a path are never written raw.
    std::string line = "quendrix-host: ";
    for (char c : text) line += (static_cast<unsigned char>(c) < 32 || c == 127) ? '?' : c;
    line += '\n';
    if (!quiet_) {
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    }
    ::openlog("quendrix-host", LOG_PID, LOG_DAEMON);
    const std::string message = line.substr(15, line.size() - 16);
    ::syslog(LOG_ERR, "%s", message.c_str());
}

}  // namespace door_host
