// SPDX-License-Identifier: MIT
// Every fault, one at a time: each plug-in's whole run through the test host,
// with one host service failing at one of its calls. A clean run counts the
// calls of each service; then every call position of every service fails in
// turn, and the run must end through end_plugin with every block given back
// and show what the plug-in does without that call: the file left alone,
// "Browsing", a waiting row, fewer rows, the allocation or opening message.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/entries.h"
#include "testhost/test_host.h"
#include "viewer_fixture.h"

namespace {

using namespace viewer_fixture;

const std::uint8_t failing_services[] = {
    host::service_mem_alloc, host::service_file_create, host::service_file_open,  host::service_file_read,
    host::service_file_length, host::service_file_write, host::service_file_close,
};

// What the nth call of a service worked on in a run: the path of a file
// (for handle calls, the file the handle was opened on), or the size of an
// allocation.
struct call_target {
    std::string file;          // the name within the system directory, or the full path outside it
    std::size_t size = 0;      // mem_alloc
    int read_of_file = 0;      // file_read: the how-manieth read of this handle (from 1)
    int reads_of_file = 0;     // file_read: how many reads of this handle the run made
};

std::string name_in(const testhost::test_host& t, const std::string& path) {
    return path.rfind(t.system_dir, 0) == 0 ? path.substr(t.system_dir.size()) : path;
}

call_target target_of(const testhost::test_host& t, std::uint8_t service, int nth) {
    call_target target;
    int seen = 0;
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        const auto& c = t.calls[i];
        if (c.service != service || ++seen != nth) continue;
        if (service == host::service_mem_alloc) {
            target.size = static_cast<std::size_t>(c.numbers[0]);
            return target;
        }
        if (service == host::service_file_open || service == host::service_file_create) {
            target.file = name_in(t, c.text);
            return target;
        }
        // A handle call: the open or create that gave the handle, and the
        // reads made of it between that and its close.
        const std::int64_t handle = c.numbers[0];
        std::size_t opened = i;
        while (opened > 0) {
            --opened;
            const auto& o = t.calls[opened];
            if ((o.service == host::service_file_open || o.service == host::service_file_create) &&
                o.result == handle)
                break;
        }
        target.file = name_in(t, t.calls[opened].text);
        for (std::size_t j = opened + 1; j < t.calls.size(); ++j) {
            const auto& r = t.calls[j];
            if (r.service == host::service_file_close && r.numbers[0] == handle) break;
            if (r.service == host::service_file_read && r.numbers[0] == handle) {
                ++target.reads_of_file;
                if (j <= i) target.read_of_file = target.reads_of_file;
            }
        }
        return target;
    }
    ADD_FAILURE() << "no call " << nth << " of " << host::service_name(service);
    return target;
}

std::map<std::uint8_t, int> call_counts(const testhost::test_host& t) {
    std::map<std::uint8_t, int> counts;
    for (const auto& c : t.calls) ++counts[c.service];
    return counts;
}

std::string fault_name(std::uint8_t service, int nth, const call_target& target) {
    return std::string(host::service_name(service)) + " #" + std::to_string(nth) + " (" +
           (target.file.empty() ? std::to_string(target.size) + " bytes" : target.file) + ")";
}

void expect_clean_end(const testhost::test_host& t, bool ended, const std::string& fault) {
    EXPECT_TRUE(ended) << fault << ": ends through end_plugin";
    EXPECT_FALSE(t.runaway) << fault;
    EXPECT_EQ(t.blocks_in_use(), 0) << fault << ": every block given back";
}

// ---- the setters -------------------------------------------------------------------

struct setter_case {
    const char* what;
    testhost::entry_point entry;
    std::vector<std::string> arguments;
    bool runs_menu;
};

class ReliabilitySetterFaults : public ::testing::TestWithParam<setter_case> {};

TEST_P(ReliabilitySetterFaults, EveryFaultOneAtATime) {
    const setter_case& sc = GetParam();
    auto run = [&](std::uint8_t service, int nth, testhost::test_host& t) {
        t.node_number = 4;
        t.write_file("QUENDRIX.4", "Waiting for the menu");
        if (service != 0) t.fail(service, nth);
        return t.run(sc.entry, sc.arguments);
    };
    testhost::test_host clean;
    ASSERT_TRUE(run(0, 0, clean));
    ASSERT_EQ(clean.read_file("QUENDRIX.4"), "Reading");
    const auto counts = call_counts(clean);

    int faults = 0;
    for (std::uint8_t service : failing_services) {
        for (int nth = 1; nth <= (counts.count(service) ? counts.at(service) : 0); ++nth) {
            ++faults;
            testhost::test_host t;
            bool ended = run(service, nth, t);
            const std::string fault = std::string(sc.what) + ", " + fault_name(service, nth, target_of(clean, service, nth));
            expect_clean_end(t, ended, fault);
            EXPECT_EQ(t.stream(), "") << fault << ": nothing shown";
            // A file that cannot be created stays as it was; a failed write
            // leaves it emptied; a failed close goes unnoticed.
            const char* expected_file = service == host::service_file_create  ? "Waiting for the menu"
                                        : service == host::service_file_write ? ""
                                                                              : "Reading";
            EXPECT_EQ(t.read_file("QUENDRIX.4"), expected_file) << fault;
            if (sc.runs_menu) {
                auto menus = t.calls_of(host::service_menu_function);
                ASSERT_EQ(menus.size(), 1u) << fault << ": the menu function runs all the same";
                EXPECT_EQ(menus[0].numbers[0], 7) << fault;
                EXPECT_EQ(menus[0].text, "one two three") << fault;
            }
        }
    }
    EXPECT_EQ(faults, 3) << "create, write and close, once each";
}

void PrintTo(const setter_case& c, std::ostream* os) { *os << c.what; }

INSTANTIATE_TEST_SUITE_P(, ReliabilitySetterFaults,
                         ::testing::Values(setter_case{"actset", setters::actset, {"actset", "Reading"}, false},
                                           setter_case{"actrun", setters::actrun,
                                                       {"actrun", "Reading", "7", "one", "two", "three"}, true}),
                         [](const auto& p) { return std::string(p.param.what); });

// ---- the viewer --------------------------------------------------------------------

// A small system: node 1 a caller with an activity, node 2 used by the sysop
// with no caller, node 3 the viewer's own caller, node 4 a caller on a node
// the sysop uses as well.
void make_system(testhost::test_host& t) {
    t.node_number = 3;
    t.write_file("ONLINE.PRO", record("Alice", "Bern") + record("") + record("Viewer", "Oslo") + record("Bob", "Rome"));
    t.write_file("QUENDRIX.1", "Reading mail");
    t.write_file("QUENDRIX.4", "Chatting");
    t.write_file("kemblaro.2", "Backup");
    t.write_file("kemblaro.4", "Maint");
}

const std::vector<std::string> viewer_arguments = {"5", "Sysop Busy"};

// How a fault changes the table of the one cycle.
struct table_change {
    int browsing = 0;      // this node's activity could not be read
    int not_sysop = 0;     // this node's sysop file did not open
    int unread_sysop = 0;  // this node's sysop file opened but was not read
    bool own_empty = false;  // the viewer's own activity was created but not written
    int rows = 4;          // rows drawn
};

std::string expected_rows(const table_change& change) {
    auto status = [&](int k, const std::string& normal) { return change.browsing == k ? "Browsing" : normal; };
    std::vector<std::string> rows = {
        user_row(1, "Alice", "Bern", status(1, "Reading mail")),
        change.not_sysop == 2 ? waiting_row(2) : sysop_row(2, "Sysop Busy", change.unread_sysop == 2 ? "" : "Backup"),
        user_row(3, "Viewer", "Oslo", status(3, change.own_empty ? "" : "Using Quendrix V2.11")),
        change.not_sysop == 4 ? user_row(4, "Bob", "Rome", status(4, "Chatting"))
                              : sysop_row(4, "Currently In Use By The SysOp", change.unread_sysop == 4 ? "" : "Maint"),
    };
    std::string out;
    for (int k = 0; k < change.rows; ++k) out += rows[static_cast<std::size_t>(k)];
    return out;
}

int node_of(const std::string& file) { return std::stoi(file.substr(file.find('.') + 1)); }

// The reads of the program file that stand for all of them: the first two
// and the last two (the last one finds the end of the file).
bool program_read_worth_failing(const call_target& target) {
    return target.read_of_file <= 2 || target.read_of_file >= target.reads_of_file - 1;
}

TEST(ReliabilityViewerFaults, EveryFaultOneAtATime) {
    viewer_run clean_run;
    make_system(clean_run.t);
    ASSERT_TRUE(clean_run.run(viewer_arguments));
    const testhost::test_host& clean = clean_run.t;
    ASSERT_EQ(clean_run.rows_of(1), expected_rows({})) << "the clean run shows the whole table";
    const auto counts = call_counts(clean);
    const std::string started = "\x0A\x0C" + frame(10) + at(1, 4);

    int faults = 0;
    for (std::uint8_t service : failing_services) {
        const int calls = counts.count(service) ? counts.at(service) : 0;
        for (int nth = 1; nth <= calls; ++nth) {
            const call_target target = target_of(clean, service, nth);
            const bool program = target.file == own_program;
            if (program && service == host::service_file_read && !program_read_worth_failing(target)) continue;
            ++faults;
            const std::string fault = fault_name(service, nth, target);

            viewer_run v;
            make_system(v.t);
            v.t.fail(service, nth);
            const bool ended = v.run(viewer_arguments);
            expect_clean_end(v.t, ended, fault);
            const std::string stream = v.t.stream();
            const std::string own_activity = v.t.exists("QUENDRIX.3") ? v.t.read_file("QUENDRIX.3") : "<none>";

            // The program file cannot be checked: the viewer ends at once,
            // having shown and recorded nothing. (Its close is not looked at.)
            if ((program && service != host::service_file_close) ||
                (service == host::service_mem_alloc && target.size == 0x4000)) {
                EXPECT_EQ(stream, "") << fault;
                EXPECT_EQ(own_activity, "<none>") << fault;
                continue;
            }
            // No work buffer: the allocation message, the prompt, the end.
            if (service == host::service_mem_alloc && target.size == 100) {
                EXPECT_EQ(stream, allocation + pause_prompt + clear_screen) << fault;
                EXPECT_EQ(own_activity, "Using Quendrix V2.11") << fault;
                continue;
            }
            // No ONLINE.PRO: the opening message over the rule, the prompt, the end.
            if (service == host::service_file_open && target.file == "ONLINE.PRO") {
                EXPECT_EQ(stream, started + "\x01" "ERROR: opening file " + v.t.path("ONLINE.PRO") + "\x0A" +
                                      pause_prompt + clear_screen)
                    << fault;
                continue;
            }

            table_change change;
            if (service == host::service_mem_alloc && target.size != 100) {
                // The pop-up's save buffer shows nothing and waits for nothing;
                // record_activity's name area records nothing.
                if (target.size == 6 * (std::string("No Multitasker detected").size() + 4)) {
                    EXPECT_TRUE(v.t.calls_of(host::service_delay).empty()) << fault;
                } else {
                    EXPECT_EQ(own_activity, "<none>") << fault;
                    change.browsing = 3;
                }
            } else if (target.file == "QUENDRIX.3" && service == host::service_file_create) {
                EXPECT_EQ(own_activity, "<none>") << fault;
                change.browsing = 3;
            } else if (target.file == "QUENDRIX.3" && service == host::service_file_write) {
                EXPECT_EQ(own_activity, "") << fault;
                change.own_empty = true;
            } else if (target.file == "ONLINE.PRO" && service == host::service_file_read) {
                change.rows = target.read_of_file - 1;
            } else if (target.file.rfind("QUENDRIX.", 0) == 0 && service != host::service_file_close) {
                change.browsing = node_of(target.file);
            } else if (target.file.rfind("kemblaro.", 0) == 0 && service == host::service_file_open) {
                change.not_sysop = node_of(target.file);
            } else if (target.file.rfind("kemblaro.", 0) == 0 && service != host::service_file_close) {
                change.unread_sysop = node_of(target.file);
            }
            EXPECT_EQ(v.rows_of(1), expected_rows(change)) << fault;
            EXPECT_EQ(stream, started + expected_rows(change) + "\x01" + clear_screen) << fault;
            if (service != host::service_mem_alloc && target.file != "QUENDRIX.3") {
                EXPECT_EQ(own_activity, "Using Quendrix V2.11") << fault;
            }
        }
    }
    // Allocations: pop-up, program check, name area, work buffer. Opens: the
    // program, two sysop files, ONLINE.PRO, three activity files. Reads: four
    // of the program, two sysop files, four records, three activity files.
    // Lengths: five files. Closes: the program, the own file, six read files.
    EXPECT_EQ(counts.at(host::service_mem_alloc), 4);
    EXPECT_EQ(faults, 4 + 1 + 7 + 13 + 5 + 1 + 8);
}

}  // namespace
