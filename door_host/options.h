// SPDX-License-Identifier: MIT
// Every option of quendrix-host, read once from the command line (and the
// configuration file it names) into one object that every mode is given.
#pragma once

#include <string>
#include <vector>

namespace door_host {

struct host_options {
    // The listener's own.
    std::string listen;   // ADDRESS:PORT; empty: not a listener
    int max_callers = 0;  // callers served at once, of every kind; 0: the node count plus 4
    int per_address = 3;  // callers served at once from one address
    std::string user;     // the account to run as once the port is open (started as root)
    // One caller's host.
    std::string system = ".";          // the system directory, absolute once read
    int nodes = 0;                     // the node count the doors are given
    int configured_nodes = 0;          // CONFIG.PRO's count; 0: no CONFIG.PRO
    int serve_first = 0, serve_last = 0;  // the nodes this host gives its callers
    std::string bin;                   // where actset, actrun and actview are
    std::string work;                  // node locks, caller slots and drop files
    std::string door_log = "/dev/null";  // the doors' standard error
    std::string caller_log;            // one line a call; empty: none
    std::string run_log;               // the doors' run log (QUENDRIX_LOG); empty: none
    int login_seconds = 60;            // the name and city prompts, in all
    int menu_idle_seconds = 300;       // a caller who types nothing at the menu this long is logged off
    int keepalive_idle = 60, keepalive_interval = 10, keepalive_count = 6;
    // The web line (door_host/web_host.h).
    std::string websocket;                     // ADDRESS:PORT of the terminal page and its socket; empty: none
    std::vector<std::string> web_origins;      // pages that may open a line; empty: the page it serves itself
    std::vector<std::string> trusted_proxies;  // peers whose X-Forwarded-For is believed (loopback always is)
    bool print_node_count = false;
};

// What the command line asks for besides a run.
enum class parse_result { run, help, version, failed };

// Reads the options (any order; `--name value` or `--name=value`; the last
// of a repeated option wins), fills in the defaults that depend on the
// system directory, and checks every value. On failure `error` is one line.
parse_result parse_options(const std::vector<std::string>& arguments, host_options& out, std::string& error);

// The usage text, starting "usage: quendrix-host".
extern const char* const usage_text;

}  // namespace door_host
