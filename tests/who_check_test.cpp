// SPDX-License-Identifier: MIT
// quendrix-who --check on system directories built for each finding: one
// line a finding after the node count line, exit 1 when there is one, 0
// for a directory that holds no surprise for the board.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

// Builds a CONFIG.PRO image of 512 zero bytes with the node count as a 16-bit number, low byte
// first, at offset 0x1BC. A count of 3 gives the bytes 03 00, and 1000 (0x3E8) would give E8 03.
// Counts outside 0 to 65535 do not fit the two bytes. The offset must stay below the 0x200 size,
// or the writes would fall outside the string.
std::string config_for(int nodes) {
    std::string c(0x200, '\0');
    c[0x1BC] = static_cast<char>(nodes & 0xFF);
    c[0x1BD] = static_cast<char>(nodes >> 8);
    return c;
}

// A directory the board is happy with: CONFIG.PRO for 3 nodes, 3 records,
// nothing others can write.
void tidy(const temp_dir& d) {
    // The count in CONFIG.PRO, the three records (one caller, two empty) and the activity file of
    // node 1 agree with each other. Tests that spoil this directory depend on that: a mismatch
    // here would add a finding to each of them.
    d.write("CONFIG.PRO", config_for(3));
    d.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::empty_records(2));
    d.write("QUENDRIX.1", "Reading");
    ::chmod(d.path.c_str(), 0755);
    // Modes are set outright because the umask of whoever runs the suite decides what a new file
    // gets, and a mode too open or too closed is itself a finding. This has to follow the writes,
    // since it covers just the names that exist by now.
    for (const auto& name : d.names()) ::chmod(d.file(name).c_str(), 0644);
}

// Runs the check as the account of the test process, with the directory passed through the
// environment. Entries of `extra` follow it, which is how a test sets QUENDRIX_NODES.
runtime_test::run_result check(const temp_dir& d, const runtime_test::environment& extra = {}) {
    runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", d.path}};
    for (const auto& e : extra) env.push_back(e);
    return runtime_test::run(runtime_test::program("quendrix-who"), {"--check"}, env);
}

// Splits output at newlines and drops them. A closing newline adds no empty element, so "a\nb\n"
// gives two lines and empty text gives none; a blank line in between would be counted.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(WhoCheck, ATidyDirectoryHasNoFinding) {
    temp_dir d;
    tidy(d);
    auto r = check(d);
    EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
    EXPECT_EQ(r.out, "node count 3, from CONFIG.PRO\n");
    // The same count from the other source: QUENDRIX_NODES is named instead of CONFIG.PRO, and
    // because both say 3 there is nothing to report. The output is compared whole, so even an
    // extra note would fail the test.
    auto given = check(d, {{"QUENDRIX_NODES", "3"}});
    EXPECT_TRUE(given.exited_with(0)) << given.out;
    EXPECT_EQ(given.out, "node count 3, from QUENDRIX_NODES\n");
}

// One way to spoil a tidy directory and the finding it must give. `spoil` runs after tidy() and
// should cause a single finding, as the loop accepts no second one.
struct finding_case {
    const char* what;
    std::function<void(const temp_dir&)> spoil;
    std::string line;  // the finding, whole
};

TEST(WhoCheck, EachFindingIsOneLine) {
    const finding_case cases[] = {
        {"no node count anywhere",
         [](const temp_dir& d) {
             ::unlink(d.file("CONFIG.PRO").c_str());
             // One record matches the fallback count of 1.
             d.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));  // records past 1 are a finding of their own
         },
         "warning: the node count falls back to 1: QUENDRIX_NODES is not set and there is no CONFIG.PRO in "},
        {"a part of a record",
         [](const temp_dir& d) { d.write("ONLINE.PRO", online_pro::empty_records(3) + std::string(10, 'x')); },
         "warning: ONLINE.PRO is 202 bytes, not a whole number of 64-byte records: its last 10 bytes are never read"},
        {"fewer records than nodes", [](const temp_dir& d) { d.write("ONLINE.PRO", online_pro::record("Alice")); },
         "warning: ONLINE.PRO holds 1 record for 3 nodes: nodes 2 to 3 will not be drawn"},
        // A host serving more nodes than the count: its caller on node 5 is
        // on no board.
        {"records past the count",
         [](const temp_dir& d) {
             // One caller, three empty records and a second caller make five records. With a count
             // of 3, records 4 and 5 are past it; record 4 is empty, so node 5 alone is named as
             // having a caller.
             d.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::empty_records(3) +
                                       online_pro::record("Eve", "Oslo"));
         },
         "warning: ONLINE.PRO holds 5 records for 3 nodes: records 4 to 5 are past the node count and never drawn "
         "(a caller on node 5)"},
        {"no ONLINE.PRO", [](const temp_dir& d) { ::unlink(d.file("ONLINE.PRO").c_str()); },
         "warning: there is no ONLINE.PRO: actview shows an error instead of the board"},
        {"an activity file past the count", [](const temp_dir& d) { d.write("QUENDRIX.12", "Chatting"); },
         "warning: QUENDRIX.12 is the activity file of node 12, past the node count 3: no board shows it"},
        {"a sysop file past the count", [](const temp_dir& d) { d.write("kemblaro.4", "Backups"); },
         "warning: kemblaro.4 is the sysop file of node 4, past the node count 3: no board shows it"},
        {"names differing only in case", [](const temp_dir& d) { d.write("quendrix.1", "Old"); },
         "warning: QUENDRIX.1, quendrix.1 differ only in case: which one is read depends on how it is asked for"},
        {"a file others can write", [](const temp_dir& d) { ::chmod(d.file("QUENDRIX.1").c_str(), 0666); },
         "warning: QUENDRIX.1 can be written by any account (mode 0666)"},
        {"long names differing only in case, shown whole",
         [](const temp_dir& d) {
             // Each name is 74 characters long with its extension, so a message that shortened
             // long names would not match the expected line.
             d.write(std::string(70, 'n') + ".ASC", "a");
             d.write(std::string(70, 'n') + ".asc", "b");
         },
         "warning: " + std::string(70, 'n') + ".ASC, " + std::string(70, 'n') +
             ".asc differ only in case: which one is read depends on how it is asked for"},
        {"names with control bytes, escaped",
         [](const temp_dir& d) {
             // The names hold an escape byte and a backslash, which the finding must show as \x1B
             // and as a doubled backslash. The upper-case name is written second but expected
             // first, so the order in the message is not the order of creation.
             d.write("title\x1b[2J\\", "a");
             d.write("TITLE\x1b[2J\\", "b");
         },
         "warning: TITLE\\x1B[2J\\\\, title\\x1B[2J\\\\ differ only in case: which one is read depends on how it "
         "is asked for"},
        {"a title too large",
         [](const temp_dir& d) { d.write("QUENDRIX.ASC", std::string(256 * 1024 + 1, 'x')); },
         "warning: QUENDRIX.ASC is 262145 bytes: only its first 262144 bytes are shown"},
        {"a title with sequences dropped",
         [](const temp_dir& d) {
             // The colour sequence takes bytes 0 to 6 and "Hello" bytes 7 to 11, so the first
             // dropped sequence starts at byte 12, counted from 0. Five sequences follow the text,
             // yet the expected count is 3: not each one counts as dropped. The literal is split
             // before "c" because c is a hex digit and would otherwise be read as part of the \x1b
             // escape.
             d.write("quendrix.ans", "\x1b[1;34mHello\x1b[?25l\x1b]0;title\x07\x1b[2J\x1b" "c\x1a\x1b[?1049h");
         },
         "warning: quendrix.ans holds 3 escape sequences that will be dropped when it is shown (the first at "
         "byte 12: ESC[?25l)"},
        {"an activity file leading outside",
         [](const temp_dir& d) {
             ::unlink(d.file("QUENDRIX.1").c_str());
             // The name must be free before the link is made, hence the unlink first. A failed
             // ASSERT here leaves just the lambda; the loop would still run the check on this
             // directory.
             ASSERT_EQ(::symlink("/proc/self/environ", d.file("QUENDRIX.1").c_str()), 0);
         },
         "warning: QUENDRIX.1 is a symbolic link that leads outside the system directory: it is not read"},
        {"plain text with escapes", [](const temp_dir& d) { d.write("QUENDRIX.ASC", "\x1b[1mHi\x1b[0m"); },
         "warning: QUENDRIX.ASC holds 2 escape bytes: plain text shows them as characters; ANSI art belongs in "
         "QUENDRIX.ANS"},
    };
    // Each case gets a fresh directory, so no finding carries over to the next.
    for (const finding_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir d;
        tidy(d);
        c.spoil(d);
        // Files written by `spoil` got their mode from the umask, so they are set to 0644 again to
        // keep a second finding out. chmod follows symbolic links, so without the lstat test it
        // would change the target of the link, outside the fixture.
        for (const auto& name : d.names()) {
            struct stat st{};
            if (::lstat(d.file(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;  // not what it leads to
            // The case about file modes is recognised by its `what` text. If that text is changed
            // in the table and not here, its 0666 is reset to 0644 and the finding disappears.
            if (std::string(c.what) != "a file others can write") ::chmod(d.file(name).c_str(), 0644);
        }
        auto r = check(d);
        EXPECT_TRUE(r.exited_with(1)) << r.out << r.err;
        // Findings are the normal output of the check and go to standard output; standard error
        // stays empty even with exit status 1.
        EXPECT_EQ(r.err, "");
        auto lines = lines_of(r.out);
        // The node count line plus one finding. This is an ASSERT because the lines are indexed
        // below; when it fails, the remaining cases are not run.
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0].rfind("node count ", 0), 0u);
        // Compared as a prefix: some expected texts stop where the path of the temporary directory
        // follows, as in "there is no CONFIG.PRO in ".
        EXPECT_EQ(lines[1].rfind(c.line, 0), 0u) << lines[1];
    }
}

// These findings are searched for anywhere in the output, not counted, so other lines may stand
// beside them.
TEST(WhoCheck, TheSystemDirectoryItselfAndUnusableSettings) {
    temp_dir d;
    tidy(d);
    ::chmod(d.path.c_str(), 0777);
    auto r = check(d);
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.out.find("warning: the system directory " + d.path + "/ can be written by any account "
                         "(mode 0777)\n"),
              std::string::npos)
        << r.out;
    ::chmod(d.path.c_str(), 0755);
    // A count set for the plug-ins that CONFIG.PRO does not give: tools that
    // read CONFIG.PRO see other nodes.
    auto differs = check(d, {{"QUENDRIX_NODES", "2"}});
    EXPECT_TRUE(differs.exited_with(1));
    EXPECT_NE(differs.out.find("warning: QUENDRIX_NODES gives 2 nodes, CONFIG.PRO 3: whatever reads the count from "
                               "CONFIG.PRO sees other nodes\n"),
              std::string::npos)
        << differs.out;
    // A count of 1000 is refused as a setting, not reported as a finding: status 2 instead of 1, a
    // single line on standard error, and not even the node count line on standard output.
    auto bad = check(d, {{"QUENDRIX_NODES", "1000"}});
    EXPECT_TRUE(bad.exited_with(2)) << bad.out;
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1);
}

// What keeps the board from its readers or stops every plug-in at start-up:
// each is a finding that names the cause and the fix, never a stop of the
// check itself. `as_other`: the check runs as account 65534, which owns
// nothing here (the suite runs as root).
TEST(WhoCheck, WhatBreaksTheBoardIsAFindingWithItsCauseAndFix) {
    // Looser than finding_case: each entry of `lines` must begin some line of the output, in any
    // order, and further lines are allowed, since one broken file can lead to several findings.
    struct break_case {
        const char* what;
        std::function<void(const temp_dir&)> spoil;
        runtime_test::environment env;
        bool as_other;
        std::vector<std::string> lines;  // each the start of a line of the output
    };
    const break_case cases[] = {
        {"no CONFIG.PRO where QUENDRIX_NODES is set", [](const temp_dir& d) { ::unlink(d.file("CONFIG.PRO").c_str()); },
         {{"QUENDRIX_NODES", "3"}}, false,
         {"node count 3, from QUENDRIX_NODES",
          "warning: QUENDRIX_NODES gives 3 nodes and there is no CONFIG.PRO in "}},
        {"a CONFIG.PRO too short to hold the count",
         [](const temp_dir& d) {
             // Ten bytes end long before offset 0x1BC (444), so there is no count to read. The
             // check goes on with the default of 1, and the single record fits that.
             d.write("CONFIG.PRO", std::string(10, '\0'));
             d.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
         },
         {}, false,
         {"node count 1, the default: CONFIG.PRO cannot be used",
          "warning: " + std::string("/CONFIG.PRO is too short to hold the node count (offset 0x1BC): every plug-in stops "
                                  "at start-up (exit status 2) and callers see nothing; write it anew with quendrix-init ")}},
        {"a CONFIG.PRO that gives no nodes",
         [](const temp_dir& d) {
             // Here the file is long enough and the count can be read, but it is 0. The check
             // falls back to 1 just as for the short file.
             d.write("CONFIG.PRO", config_for(0));
             d.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
         },
         {}, false, {"node count 1, the default: CONFIG.PRO cannot be used", "warning: "}},
        {"ONLINE.PRO closed to others, looked at as root",
         [](const temp_dir& d) { ::chmod(d.file("ONLINE.PRO").c_str(), 0640); }, {}, false,
         {"node count 3, from CONFIG.PRO",
          "warning: ONLINE.PRO cannot be read by other accounts (mode 0640): quendrix-web's systemd unit, under an "
          "account of its own, cannot read the board; chmod o+r "}},
        {"the directory closed to others, looked at as root",
         [](const temp_dir& d) { ::chmod(d.path.c_str(), 0750); }, {}, false,
         {"node count 3, from CONFIG.PRO", "warning: the system directory "}},
        {"ONLINE.PRO closed to the account looking",
         [](const temp_dir& d) { ::chmod(d.file("ONLINE.PRO").c_str(), 0600); }, {}, true,
         {"node count 3, from CONFIG.PRO",
          "warning: ONLINE.PRO cannot be read by this account (uid 65534, mode 0600): Permission denied: actview run "
          "as it shows an error instead of the board; give the accounts that read the board read permission"}},
        {"the directory closed to the account looking", [](const temp_dir& d) { ::chmod(d.path.c_str(), 0700); }, {},
         true,
         {"warning: the system directory "}},
    };
    for (const break_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changing the account needs root and setpriv. Without them just these cases are passed
        // over; GTEST_SKIP would leave the whole test and lose the cases that run under any
        // account.
        if (c.as_other && (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)) continue;
        temp_dir d;
        tidy(d);
        c.spoil(d);
        runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", d.path}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        // Root is not held back by permission bits, so a directory closed to the reader can be
        // tested only under another account. setpriv replaces itself with quendrix-who, so the
        // environment reaches it and the exit status is its own.
        auto r = c.as_other ? runtime_test::run("/usr/bin/setpriv",
                                                {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                                 runtime_test::program("quendrix-who"), "--check"},
                                                env)
                            : runtime_test::run(runtime_test::program("quendrix-who"), {"--check"}, env);
        EXPECT_TRUE(r.exited_with(1)) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = lines_of(r.out);
        for (const std::string& expected : c.lines) {
            bool found = false;
            for (const auto& line : lines) {
                // Works on a copy because the path is cut out of it. "warning: " followed by the
                // temporary path and "/CONFIG.PRO is too short" becomes "warning: /CONFIG.PRO is
                // too short", which a fixed table can hold. The cut is made just for expected
                // texts that begin with "warning: /".
                std::string seen = line;
                // A path of the fixture stands where the line names the directory.
                if (const auto at = seen.find(d.path); at != std::string::npos && expected.rfind("warning: /", 0) == 0)
                    seen.erase(at, d.path.size());
                // Once a line has matched, later lines cannot undo it.
                found = found || seen.rfind(expected, 0) == 0;
            }
            EXPECT_TRUE(found) << expected << "\nin:\n" << r.out;
        }
    }
    // Without --check the same CONFIG.PRO stops quendrix-who as it stops the
    // plug-ins, and --check takes no --json.
    temp_dir d;
    tidy(d);
    d.write("CONFIG.PRO", std::string(10, '\0'));
    auto board = runtime_test::run(runtime_test::program("quendrix-who"), {}, {{"QUENDRIX_SYSTEM_DIR", d.path}});
    EXPECT_TRUE(board.exited_with(2)) << board.out;
    EXPECT_NE(board.err.find("is too short to hold the node count"), std::string::npos) << board.err;
    // CONFIG.PRO is still the short one here, yet the message about the options is the whole of
    // standard error: the refused combination is reported without a word on the directory.
    auto json = runtime_test::run(runtime_test::program("quendrix-who"), {"--json", "--check"},
                                  {{"QUENDRIX_SYSTEM_DIR", d.path}});
    EXPECT_TRUE(json.exited_with(2));
    EXPECT_EQ(json.err, "quendrix-who: --check prints text lines only: leave out --json\n");
}

// A board that several accounts share: the directory and its files
// writable by their group, as the nodes need, is no finding.
TEST(WhoCheck, AGroupWritableDirectoryIsNoFinding) {
    temp_dir d;
    tidy(d);
    ::chmod(d.path.c_str(), 02775);
    // 0664 differs from the 0666 that is a finding just in the write bit for others. The modes are
    // set after tidy(), which would put back 0644 and 0755.
    for (const auto& name : d.names()) ::chmod(d.file(name).c_str(), 0664);
    auto r = check(d);
    EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
    EXPECT_EQ(r.out, "node count 3, from CONFIG.PRO\n");
}

// A directory that may be entered but not listed (0711, to an account that
// is not its owner: 65534 when the suite runs as root): the files are found
// by their names as the plug-ins find them, and the check says what it
// could not look at.
TEST(WhoCheck, ADirectoryThatCannotBeListedIsLookedAtByName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the check as an account that does not own the directory";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    temp_dir d;
    tidy(d);
    ::chmod(d.path.c_str(), 0711);
    // With 0711 another account has search permission alone: it can open a file whose name it
    // knows, but reading the list of names fails.
    auto r = runtime_test::run("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                runtime_test::program("quendrix-who"), "--check"},
                               {{"QUENDRIX_SYSTEM_DIR", d.path}});
    // A note is not a finding, so the status stays 0 although there is a second line.
    EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "node count 3, from CONFIG.PRO");
    EXPECT_EQ(lines[1].rfind("note: the system directory " + d.path + "/ cannot be listed (Permission denied)", 0), 0u)
        << lines[1];
    // The board itself reads both files there.
    auto board = runtime_test::run("/usr/bin/setpriv",
                                   {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                    runtime_test::program("quendrix-who")},
                                   {{"QUENDRIX_SYSTEM_DIR", d.path}});
    // Alice comes from the first record of ONLINE.PRO, so her name shows that the file was opened
    // without a listing.
    EXPECT_TRUE(board.exited_with(0)) << board.err;
    EXPECT_NE(board.out.find("Alice"), std::string::npos) << board.out;
}

// The check's own output that cannot be written: a message and an exit
// status of its own, told apart from a finding (1).
TEST(WhoCheck, OutputThatCannotBeWrittenHasAStatusOfItsOwn) {
    for (bool with_finding : {false, true}) {
        SCOPED_TRACE(with_finding ? "with a finding" : "a tidy directory");
        temp_dir d;
        tidy(d);
        if (with_finding) ::unlink(d.file("ONLINE.PRO").c_str());
        // Writes to /dev/full fail with "No space left on device". The program path is passed as
        // $0, so it needs no quoting inside the script, and exec makes the exit status that of
        // quendrix-who and not of the shell.
        auto r = runtime_test::run("/bin/sh", {"-c", "exec \"$0\" --check >/dev/full", runtime_test::program("quendrix-who")},
                                   {{"QUENDRIX_SYSTEM_DIR", d.path}});
        // Status 3 is expected in both rounds: with ONLINE.PRO gone the check would otherwise end
        // with 1, but a finding nobody could read must not pass for a reported one.
        EXPECT_TRUE(r.exited_with(3)) << r.err;
        EXPECT_EQ(r.err, "quendrix-who: cannot write the check to standard output: No space left on device\n");
    }
}

}  // namespace
