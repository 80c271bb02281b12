// SPDX-License-Identifier: MIT
// quendrix-web-bench: measures the real quendrix-web on a generated system
// of 999 nodes and prints the figures with their targets.
//
//   quendrix-web-bench --bin DIR [--quick] [--results FILE] [--command TEXT]
//
// DIR holds the quendrix-web to measure (a Release build). --quick shortens
// the runs, for a try only. --results puts the table into FILE (Markdown)
// as a section of its own, replacing the section an earlier run left there.
//
// The figures: the server's processor share with 256 open event streams and
// nothing changing; the time for one change to reach every one of those
// streams; /api/nodes requests a second with keep-alive, from wrk, with the
// server held to one core; and the server's peak memory with 256 streams.
#include <utility>

#include <boost/asio.hpp>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sysfiles/system_files.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

constexpr int nodes = 999;
constexpr int streams = 256;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "quendrix-web-bench: %s\n", why.c_str());
    std::exit(1);
}

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// ---- the system directory -------------------------------------------------------------

struct system_dir {
    std::string path;

    system_dir() {
        char pattern[] = "/tmp/quendrix-web-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
        path = pattern;
        // Three callers in four, every fourth node waiting, the sysop on
        // node 2; the CONFIG.PRO of 999 nodes.
        namespace layout = sysfiles::online_pro;
        std::string online;
        for (int k = 1; k <= nodes; ++k) {
            std::string record(layout::record_size, '\0');
            if (k % 4 != 0) {
                std::string name = "Caller Number " + std::to_string(k);
                std::string city = "City " + std::to_string(k);
                record.replace(layout::name_offset, name.size(), name);
                record.replace(layout::city_offset, city.size(), city);
                write(sysfiles::node_file_name(sysfiles::activity_file::base_name, k),
                      "Reading message " + std::to_string(k));
            }
            online += record;
        }
        write(layout::file_name, online);
        write(sysfiles::node_file_name(sysfiles::sysop_file::base_name, 2), "Maintenance");
        std::string config(sysfiles::config_pro::record_size, '\0');
        config[sysfiles::config_pro::node_count_offset] = static_cast<char>(nodes & 0xFF);
        config[sysfiles::config_pro::node_count_offset + 1] = static_cast<char>(nodes >> 8);
        write(sysfiles::config_pro::file_name, config);
    }
    ~system_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(path + "/" + name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
};

// ---- the server ----------------------------------------------------------------------

struct server {
    pid_t pid = -1;
    int port = 0;

    server(const std::string& program, const std::string& dir) {
        int out[2];
        if (::pipe(out) != 0) fail("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("QUENDRIX_SYSTEM_DIR", dir.c_str(), 1);
            ::unsetenv("QUENDRIX_NODES");
            std::string max = std::to_string(streams);
            // Every stream comes from this one loopback address.
            ::execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--max-streams", max.c_str(),
                    "--max-streams-per-address", max.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
        ::close(out[0]);
        std::size_t colon = line.rfind(':');
        if (colon == std::string::npos) fail(program + " did not start");
        port = std::atoi(line.c_str() + colon + 1);
    }
    ~server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    // Processor time so far, in seconds (the scheduler's count: user and
    // system, to the nanosecond).
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
        double ns = 0;
        in >> ns;
        return ns / 1e9;
    }
    // A field of /proc/PID/status in KiB ("VmHWM": the peak resident size).
    double status_kib(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
        return 0;
    }
};

// ---- the event streams -------------------------------------------------------------

struct stream {
    tcp::socket socket;
    std::string seen;
    char area[65536];
    bool open = false;

    explicit stream(asio::io_context& io) : socket(io) {}
};

class stream_set {
public:
    stream_set(asio::io_context& io, int port) : io_(io) {
        const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        for (int i = 0; i < streams; ++i) {
            auto s = std::make_unique<stream>(io_);
            s->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
            asio::write(s->socket, asio::buffer(request));
            all_.push_back(std::move(s));
        }
        for (auto& s : all_) read(*s);
    }

    // Runs until every stream has seen `text`; the seconds from `since` to
    // the last one, and each stream's in `each`.
    bool wait_all(const std::string& text, steady::time_point since, double timeout, std::vector<double>& each) {
        each.assign(all_.size(), -1);
        auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeout));
        for (;;) {
            bool done = true;
            for (std::size_t i = 0; i < all_.size(); ++i) {
                if (each[i] < 0 && all_[i]->seen.find(text) != std::string::npos)
                    each[i] = std::chrono::duration<double>(steady::now() - since).count();
                done = done && each[i] >= 0;
            }
            if (done) return true;
            if (steady::now() > deadline) return false;
            io_.run_one_for(std::chrono::milliseconds(50));
        }
    }
    // Drops what the streams have seen so far.
    void forget() {
        io_.poll();
        for (auto& s : all_) s->seen.clear();
    }
    std::size_t refused() const {
        std::size_t n = 0;
        for (auto& s : all_) n += s->seen.rfind("HTTP/1.1 200", 0) == 0 ? 0 : 1;
        return n;
    }

private:
    void read(stream& s) {
        s.socket.async_read_some(asio::buffer(s.area), [this, &s](const boost::system::error_code& ec, std::size_t n) {
            if (ec) return;
            s.seen.append(s.area, n);
            // Only the last part matters for finding a marker.
            if (s.seen.size() > (1 << 20)) s.seen.erase(0, s.seen.size() - (1 << 19));
            read(s);
        });
    }

    asio::io_context& io_;
    std::vector<std::unique_ptr<stream>> all_;
};

// ---- the figures ---------------------------------------------------------------------

struct figure {
    std::string name, how, measured, target;
    bool met;
};

std::string format(const char* f, double v) {
    char text[64];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

std::string run_wrk(int port, int seconds) {
    std::string command = "wrk -t1 -c32 -d" + std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) +
                          "/api/nodes 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) fail("wrk did not start");
    std::string out;
    char area[4096];
    std::size_t n;
    while ((n = std::fread(area, 1, sizeof area, p)) > 0) out.append(area, n);
    ::pclose(p);
    return out;
}

std::string machine() {
    struct utsname u{};
    ::uname(&u);
    std::string text = std::string("- uname: ") + u.sysname + " " + u.release + " " + u.machine + "\n";
    FILE* p = ::popen("lscpu 2>/dev/null | grep -E '^(Model name|CPU\\(s\\)):'", "r");
    if (p != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            std::string l = line;
            while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
            std::size_t colon = l.find(':');
            std::size_t value = l.find_first_not_of(' ', colon + 1);
            text += "- lscpu " + l.substr(0, colon) + ": " + l.substr(value) + "\n";
        }
        ::pclose(p);
    }
    return text;
}

void write_results(const std::string& path, const std::vector<figure>& figures, const std::string& command) {
    const std::string begin = "<!-- web server figures: written by quendrix-web-bench -->";
    const std::string end = "<!-- end of web server figures -->";
    std::string old;
    {
        std::ifstream in(path);
        old.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::ostringstream section;
    section << begin << "\n## The web server\n\nMeasured " << when << " by `" << command << "`.\n\n" << machine()
            << "\n| figure | how | measured | target | met |\n|---|---|---|---|---|\n";
    for (const auto& f : figures)
        section << "| " << f.name << " | " << f.how << " | " << f.measured << " | " << f.target << " | "
                << (f.met ? "yes" : "**no**") << " |\n";
    section << "\nEvery figure comes from the real `quendrix-web` (a Release build) serving a generated system "
               "directory of 999 nodes (three callers in four with an activity file each, every fourth node "
               "waiting, the sysop on node 2) on loopback, with 256 event streams open from one client "
               "process. The processor share is the scheduler's count for the server (/proc/PID/schedstat) over "
               "wall time; a change is a new text written into one caller's activity file, timed until every "
               "stream has received it; the requests a second come from `wrk -t1 -c32` with keep-alive while "
               "the server is held to one core and the streams stay open; the peak memory is the server's "
               "VmHWM at the end. The directory is on a local file system (under /tmp): the server looks at the "
               "status of the directory and of ONLINE.PRO each second and reads the board in full when it "
               "changed, the kernel tells it of each change besides, and it reads the board in full every 30 s "
               "whatever; on a network file system it reads the board in full every second, which costs it "
               "more.\n"
            << end << "\n";
    std::size_t a = old.find(begin);
    std::size_t b = old.find(end);
    if (a != std::string::npos && b != std::string::npos && b > a) {
        old.replace(a, b + end.size() + 1 - a, section.str());
    } else {
        if (!old.empty() && old.back() != '\n') old += "\n";
        if (!old.empty()) old += "\n";
        old += section.str();
    }
    std::ofstream out(path, std::ios::trunc);
    out << old;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin, results, command = "quendrix-web-bench";
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--results" && i + 1 < argc) results = argv[++i];
        else if (a == "--command" && i + 1 < argc) command = argv[++i];
        else if (a == "--quick") quick = true;
        else fail("usage: quendrix-web-bench --bin DIR [--quick] [--results FILE] [--command TEXT]");
    }
    if (bin.empty()) fail("usage: quendrix-web-bench --bin DIR [--quick] [--results FILE] [--command TEXT]");
    std::signal(SIGPIPE, SIG_IGN);

    system_dir dir;
    server web(bin + "/quendrix-web", dir.path);
    asio::io_context io(1);
    stream_set open(io, web.port);
    std::vector<double> each;
    if (!open.wait_all("event: board", steady::now(), 10, each)) fail("not every stream got the board");
    if (open.refused() != 0) fail(std::to_string(open.refused()) + " streams were refused");
    std::vector<figure> figures;

    // Idle: nothing changes; the streams stay open.
    {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall = quick ? 5 : 30;
        open.forget();
        double before = web.cpu_seconds();
        auto start = steady::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(wall));
        double share = (web.cpu_seconds() - before) / seconds_since(start) * 100;
        figures.push_back({"processor share, 256 streams open, nothing changing",
                           "user+system over " + format("%.0f", wall) + " s of wall time (999 nodes)",
                           format("%.3f %% of one core", share), "at most 0.1 %", share <= 0.1});
    }

    // One change to every stream.
    {
        double worst = 0;
        std::vector<double> all;
        const int changes = quick ? 3 : 10;
        for (int i = 0; i < changes; ++i) {
            open.forget();
            std::string text = "Bench change " + std::to_string(i);
            auto since = steady::now();
            dir.write(sysfiles::node_file_name(sysfiles::activity_file::base_name, 501), text);
            if (!open.wait_all(text, since, 10, each)) fail("a change did not reach every stream in 10 s");
            double last = *std::max_element(each.begin(), each.end());
            worst = std::max(worst, last);
            all.push_back(last);
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        }
        std::sort(all.begin(), all.end());
        figures.push_back({"one change to all 256 streams",
                           "an activity file rewritten, until the last stream has the new text; " +
                               std::to_string(changes) + " changes",
                           format("median %.0f ms", all[all.size() / 2] * 1000) + format(", slowest %.0f ms", worst * 1000),
                           "every stream within 2 s", worst <= 2.0});
    }

    // /api/nodes with keep-alive, the server on one core.
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ::sched_setaffinity(web.pid, sizeof one, &one);
        std::string out = run_wrk(web.port, quick ? 3 : 10);
        std::size_t at = out.find("Requests/sec:");
        if (at == std::string::npos) fail("wrk gave no figure: " + out);
        double rate = std::atof(out.c_str() + at + 13);
        std::size_t non2xx = out.find("Non-2xx");
        figures.push_back({"/api/nodes requests a second",
                           "wrk -t1 -c32 for " + std::to_string(quick ? 3 : 10) +
                               " s, keep-alive, the server held to one core, 256 streams open",
                           format("%.0f", rate), "at least 2,000", rate >= 2000 && non2xx == std::string::npos});
    }

    // Peak memory over all of it.
    {
        double mib = web.status_kib("VmHWM") / 1024;
        figures.push_back({"peak memory, 256 streams", "the server's VmHWM after the runs above",
                           format("%.2f MiB", mib), "at most 32 MiB", mib <= 32});
    }

    bool all_met = true;
    for (const auto& f : figures) {
        std::printf("%-52s %-28s target %-24s %s\n", f.name.c_str(), f.measured.c_str(), f.target.c_str(),
                    f.met ? "met" : "MISSED");
        all_met = all_met && f.met;
    }
    if (!results.empty()) {
        write_results(results, figures, command);
        std::fprintf(stderr, "written to %s\n", results.c_str());
    }
    return all_met ? 0 : 1;
}
