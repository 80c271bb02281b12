// SPDX-License-Identifier: MIT
#include "door_host/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "door_host/system_dir.h"

namespace door_host {

// Turns the command line, an optional configuration file and the environment into one filled
// host_options. parse_options gathers the file's words first and the arguments after them, then
// walks the joined list once. Texts of numbers are only set aside during that walk, so a repeated
// option is checked just for its last value. The steps after it depend on their order: the system
// directory has to be settled before its configured node count is read and the default work
// directory is named, and the node count before the served range and the default caller limit. A
// failed call may leave the options partly filled.
const char* const usage_text =
    "usage: quendrix-host [--listen ADDRESS:PORT] [--max-callers N] [--per-address N]\n"
    "                     [--user NAME] [--system DIR] [--nodes N] [--serve FIRST-LAST]\n"
    "                     [--bin DIR] [--work DIR] [--door-log FILE] [--caller-log FILE]\n"
    "                     [--run-log FILE] [--login-seconds S] [--menu-idle-seconds S]\n"
    "                     [--keepalive IDLE,INTERVAL,COUNT] [--config FILE]\n"
    "                     [--websocket ADDRESS:PORT] [--web-origin ORIGIN] [--trusted-proxy ADDRESS]\n"
    "\n"
    "With --listen it takes telnet calls on ADDRESS:PORT; without it, a socket on\n"
    "standard input is one telnet call (inetd, systemd Accept=yes) and a terminal\n"
    "one caller's terminal (sshd's ForceCommand). With --websocket it serves\n"
    "callers in the browser: a terminal page and its line on ADDRESS:PORT.\n"
    "See quendrix-host(8).\n";

namespace {

// Takes plain decimal digits and nothing else, so signs and spaces are refused. At most nine
// digits keep the value at 999999999 or below, which fits even a 32-bit long before the range is
// looked at. Leading zeros count towards the nine, and "007" gives 7. `out` is written only on
// success.
bool number(const std::string& text, long low, long high, long& out) {
    if (text.empty() || text.size() > 9) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// The options that take a value, and the flags.
const char* const valued[] = {"--listen",   "--max-callers", "--per-address",   "--user",           "--system",
                              "--nodes",    "--serve",       "--bin",           "--work",           "--door-log",
                              "--caller-log", "--run-log",   "--login-seconds", "--menu-idle-seconds", "--keepalive",
                              "--config", "--websocket", "--web-origin", "--trusted-proxy"};

// Decides whether an option swallows the word after it. An option with a value has to stand both
// in the table and in the chain of parse_options: in the chain alone, "--name value" would arrive
// there with an empty value, and the value would then be read as an option itself.
bool takes_value(const std::string& key) {
    for (const char* v : valued)
        if (key == v) return true;
    return false;
}

// The words of a configuration file: one option a line, as on the command
// line without its leading dashes ("system /srv/bbs/quendrix"); blank lines
// and lines starting with # are passed over.
bool config_words(const std::string& path, std::vector<std::string>& words, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "the configuration file " + path + " cannot be read";
        return false;
    }
    std::string line;
    int number_of_line = 0;
    while (std::getline(in, line) && number_of_line < 1000) {
        ++number_of_line;
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::size_t end = line.find_last_not_of(" \t\r");
        line = line.substr(start, end - start + 1);
        // The first blank ends the key and the rest of the line is one value with its inner blanks
        // kept: "user a b" becomes the two words "--user" and "a b". An equals sign is not split
        // here, so "nodes=4" is refused as an unknown option.
        std::size_t gap = line.find_first_of(" \t");
        std::string key = "--" + line.substr(0, gap);
        // A file cannot name a further file, and "help" or "version" in it is refused as well,
        // since neither is in the table.
        if (key == "--config" || (!takes_value(key) && key != "--print-node-count")) {
            error = path + " line " + std::to_string(number_of_line) + ": no option " + key.substr(2);
            return false;
        }
        words.push_back(key);
        if (gap != std::string::npos) words.push_back(line.substr(line.find_first_not_of(" \t", gap)));
    }
    return true;
}

}  // namespace

parse_result parse_options(const std::vector<std::string>& arguments, host_options& out, std::string& error) {
    // First the configuration file, then the command line: what the command
    // line gives wins.
    std::vector<std::string> words;
    // This pass looks only for help, version and configuration files, so --help is answered before
    // the value of an option is checked. A last --config with nothing after it is passed over here
    // and reported by the second pass. Several files are read in the order they are named, so a
    // later one overrides an earlier one.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& w = arguments[i];
        if (w == "--help" || w == "-h") return parse_result::help;
        if (w == "--version") return parse_result::version;
        std::string path;
        if (w.rfind("--config=", 0) == 0) path = w.substr(9);
        else if (w == "--config" && i + 1 < arguments.size()) path = arguments[i + 1];
        if (!path.empty() && !config_words(path, words, error)) return parse_result::failed;
    }
    // Being later in the list wins because most fields are simply assigned again. --web-origin and
    // --trusted-proxy are the exception: their values add up across the file and the command line.
    words.insert(words.end(), arguments.begin(), arguments.end());

    std::string nodes_text, serve_text, keepalive_text, max_text, per_text, login_text, idle_text;
    bool system_given = false, bin_given = false, work_given = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string key = words[i], value;
        // The split is at the first equals sign, so a value may hold more of them:
        // "--door-log=a=b" gives "a=b".
        if (std::size_t eq = key.find('='); eq != std::string::npos && key.rfind("--", 0) == 0) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
            if (value.empty()) {
                error = key + " needs a value";
                return parse_result::failed;
            }
        } else if (takes_value(key)) {
            if (i + 1 >= words.size()) {
                error = key + " needs a value";
                return parse_result::failed;
            }
            // The next word is the value whatever it looks like, leading dashes included; stepping
            // `i` keeps it from being read as an option too.
            value = words[++i];
        }
        // The flag written with a value, as in "--print-node-count=1", matches nothing in this
        // chain and ends as an unknown option.
        if (key == "--print-node-count" && value.empty()) out.print_node_count = true;
        else if (key == "--listen") out.listen = value;
        else if (key == "--max-callers") max_text = value;
        else if (key == "--per-address") per_text = value;
        else if (key == "--user") out.user = value;
        else if (key == "--system") out.system = value, system_given = true;
        else if (key == "--nodes") nodes_text = value;
        else if (key == "--serve") serve_text = value;
        else if (key == "--bin") out.bin = value, bin_given = true;
        else if (key == "--work") out.work = value, work_given = true;
        else if (key == "--door-log") out.door_log = value;
        else if (key == "--caller-log") out.caller_log = value;
        else if (key == "--run-log") out.run_log = value;
        else if (key == "--login-seconds") login_text = value;
        else if (key == "--menu-idle-seconds") idle_text = value;
        else if (key == "--keepalive") keepalive_text = value;
        else if (key == "--websocket") out.websocket = value;
        else if (key == "--web-origin") out.web_origins.push_back(value);  // each one given counts
        else if (key == "--trusted-proxy") out.trusted_proxies.push_back(value);
        else if (key == "--config") continue;
        else {
            error = "unknown option " + key + " (--help lists them)";
            return parse_result::failed;
        }
    }
    long v = 0;
    if (!max_text.empty()) {
        // The comma expression sets `error` first and then yields the result that is returned; the
        // checks below use the same form.
        if (!number(max_text, 1, 100000, v)) return error = "--max-callers needs a number from 1 to 100000", parse_result::failed;
        out.max_callers = static_cast<int>(v);
    }
    if (!per_text.empty()) {
        if (!number(per_text, 1, 100000, v)) return error = "--per-address needs a number from 1 to 100000", parse_result::failed;
        out.per_address = static_cast<int>(v);
    }
    // Pointers let one loop apply the same range to both time limits and store each in its own
    // field. An empty text keeps the default.
    for (auto [text, target, name] : {std::tuple{&login_text, &out.login_seconds, "--login-seconds"},
                                      std::tuple{&idle_text, &out.menu_idle_seconds, "--menu-idle-seconds"}}) {
        if (text->empty()) continue;
        if (!number(*text, 1, 3600, v)) return error = std::string(name) + ": a number of seconds from 1 to 3600", parse_result::failed;
        *target = static_cast<int>(v);
    }
    if (!keepalive_text.empty()) {
        std::istringstream in(keepalive_text);
        std::string part;
        long values[3];
        int n = 0;
        bool ok = true;
        while (std::getline(in, part, ',')) {
            if (n == 3 || !number(part, 1, 32767, values[n])) ok = false;
            ++n;
        }
        if (!ok || n != 3) return error = "--keepalive: IDLE,INTERVAL,COUNT: three numbers from 1 to 32767", parse_result::failed;
        out.keepalive_idle = static_cast<int>(values[0]);
        out.keepalive_interval = static_cast<int>(values[1]);
        out.keepalive_count = static_cast<int>(values[2]);
    }

    // The option beats the environment, and a variable that is set but empty counts as not set.
    if (!system_given) {
        const char* env = std::getenv("QUENDRIX_SYSTEM_DIR");
        out.system = env != nullptr && env[0] != '\0' ? env : ".";
    }
    struct stat st{};
    if (::stat(out.system.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return error = out.system + " is not a directory", parse_result::failed;
    out.system = absolute(out.system);
    if (!configured_node_count(out.system, out.configured_nodes, error)) return parse_result::failed;
    // The node count comes from the first of these that has one: --nodes, QUENDRIX_NODES, the
    // configured count, and at last 1.
    if (!nodes_text.empty()) {
        if (!number(nodes_text, 1, 999, v)) return error = "the node count must be 1 to 999", parse_result::failed;
        out.nodes = static_cast<int>(v);
    } else if (const char* env = std::getenv("QUENDRIX_NODES"); env != nullptr && env[0] != '\0') {
        if (!number(env, 1, 999, v)) return error = "the node count must be 1 to 999", parse_result::failed;
        out.nodes = static_cast<int>(v);
    } else {
        out.nodes = out.configured_nodes > 0 ? out.configured_nodes : 1;
    }
    // Both texts were held to this range above, so what can still fail here is a configured count
    // over 999.
    if (out.nodes < 1 || out.nodes > 999) return error = "the node count must be 1 to 999", parse_result::failed;
    out.serve_first = 1;
    out.serve_last = out.nodes;
    if (!serve_text.empty()) {
        // A single number serves one node: with no dash, substr takes the whole text and "3" gives
        // 3 to 3. "2-4" gives 2 to 4, while "2-" and "-4" fail because number() refuses an empty
        // text.
        std::size_t dash = serve_text.find('-');
        long first = 0, last = 0;
        bool ok = number(serve_text.substr(0, dash), 1, 999, first);
        last = first;
        if (ok && dash != std::string::npos) ok = number(serve_text.substr(dash + 1), 1, 999, last);
        if (!ok || first > last || last > out.nodes)
            return error = "--serve must name nodes from 1 to " + std::to_string(out.nodes), parse_result::failed;
        out.serve_first = static_cast<int>(first);
        out.serve_last = static_cast<int>(last);
    }
    if (!bin_given) out.bin = program_directory("actview");
    if (!work_given) out.work = out.system + "/nodes";
    out.work = absolute(out.work);
    // The option accepts nothing below 1, so 0 means that no limit was given: 10 nodes then allow
    // 14 callers.
    if (out.max_callers == 0) out.max_callers = out.nodes + 4;
    return parse_result::run;
}

}  // namespace door_host
