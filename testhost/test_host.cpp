// SPDX-License-Identifier: MIT
// The scripted test host: recording, failures at the Nth call, running a
// plug-in, and the inspection of what it did. Its call table is in
// services.cpp.
#include "testhost/test_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testhost/services.h"

namespace testhost {

// Runs plug-ins against a temporary directory and keeps what they did for inspection. The
// constructor and run() point `active` at the test host; run() then binds the call table and
// enters the plug-in, whose services add to `calls` until an exception or a plain return ends it.
// Calls and per-service counts carry over from one run to the next on the same object.
test_host* active = nullptr;

namespace {

// The body run_body runs as a plug-in.
std::function<void()> plugin_body;

// An entry point is a plain function pointer and cannot carry captures, so the body travels
// through plugin_body. Ending the plug-in here lets a body that simply returns count as properly
// ended.
void body_entry(int, char**) {
    plugin_body();
    host::end_plugin();
}

}  // namespace

test_host::test_host() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quendrix-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("cannot make a temporary directory");
    directory = made;
    system_dir = directory + "/";
    pc::clear(screen);
    active = this;
}

test_host::~test_host() {
    for (auto& [block, size] : live_blocks) std::free(block);
    std::error_code ignored;
    // The error_code form reports trouble without throwing, which a destructor must not do.
    std::filesystem::remove_all(directory, ignored);
    if (active == this) active = nullptr;
    host::bind(nullptr, nullptr, nullptr);
}

void test_host::fail(std::uint8_t service, int nth) { failures[service].push_back(nth); }

call& test_host::record(std::uint8_t service, std::vector<std::int64_t> numbers, std::string text) {
    // Checked before the call is added, so with a limit of 200,000 the next call after that throws
    // and is not recorded.
    if (calls.size() >= call_limit) {
        runaway = true;
        throw runaway_stop{};
    }
    call c;
    c.service = service;
    c.name = host::service_name(service);
    c.numbers = std::move(numbers);
    c.text = std::move(text);
    calls.push_back(std::move(c));
    return calls.back();
}

// Takes the smaller of count and the scripted limit: a limit of 1,000 leaves a write of 7 bytes at
// 7. The number of the write comes from should_fail.
std::uint16_t test_host::write_limit(std::uint16_t count) const {
    auto made = counts.find(host::service_file_write);
    if (made == counts.end()) return count;
    auto limit = short_writes.find(made->second);
    return limit != short_writes.end() && limit->second < count ? limit->second : count;
}

bool test_host::should_fail(std::uint8_t service) {
    // Each question counts as one call, so a service must ask exactly once per call or later
    // failures shift.
    int n = ++counts[service];
    for (int nth : failures[service])
        if (nth == n) return true;
    return false;
}

void test_host::finish(call& c) {
    if (on_call) on_call(c);
}

bool test_host::run(entry_point entry, const std::vector<std::string>& arguments) {
    config.node_count = node_count;
    // The values are rebuilt for each run, so changes a test makes to the node number or directory
    // between runs take effect.
    host_values = host::values{node_number, system_dir.c_str(), &config};
    host::bind(&call_table, &host_values, &machine_gates);
    active = this;

    // The entry gets writable char pointers, so it works on copies that last only for this run.
    // Two words give an argc of 2 and a null argv[2].
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    try {
        entry(static_cast<int>(words.size()), argv.data());
    } catch (const plugin_ended&) {
        return true;
    } catch (const runaway_stop&) {
        return false;
    }
    return false;
}

bool test_host::run_body(std::function<void()> body, const std::vector<std::string>& arguments) {
    plugin_body = std::move(body);
    bool ended = run(body_entry, arguments);
    // Dropping the body also releases whatever it captured.
    plugin_body = nullptr;
    return ended;
}

std::vector<call> test_host::calls_of(std::uint8_t service) const {
    std::vector<call> found;
    for (const auto& c : calls)
        if (c.service == service) found.push_back(c);
    return found;
}

std::vector<std::string> test_host::call_names() const {
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.name);
    return names;
}

// Needs a recorded interrupt call, with the number first: 0x21 followed by 0x3000 starts "21:
// 3000".
std::string test_host::registers_in(const call& c) {
    std::string text;
    char word[8];
    std::snprintf(word, sizeof word, "%02X:", static_cast<unsigned>(c.numbers[0]));
    text += word;
    for (std::size_t i = 1; i < c.numbers.size(); ++i) {
        std::snprintf(word, sizeof word, " %04X", static_cast<unsigned>(c.numbers[i]));
        text += word;
    }
    return text;
}

// Moving to 5,2 and then sending A gives "<5,2>A". Text from the format service is left out, as it
// goes to memory.
std::string test_host::stream() const {
    std::string out;
    for (const auto& c : calls) {
        switch (c.service) {
            case host::service_print:
            case host::service_put_char:
                out += c.text;
                break;
            case host::service_goto_xy:
                out += "<" + std::to_string(c.numbers[0]) + "," + std::to_string(c.numbers[1]) + ">";
                break;
            case host::service_set_color:
                out += "<color " + std::to_string(c.numbers[0]) + ">";
                break;
            default:
                break;
        }
    }
    return out;
}

void test_host::write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, just like an empty one; exists() tells them apart.
std::string test_host::read_file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool test_host::exists(const std::string& name) const {
    struct stat st{};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path(name).c_str(), &st) == 0;
}

void test_host::remove_file(const std::string& name) const { ::unlink(path(name).c_str()); }

}  // namespace testhost
