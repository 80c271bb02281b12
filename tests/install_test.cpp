// SPDX-License-Identifier: MIT
// make install, as CMake's install step does it: into a DESTDIR, under the
// default prefix. Every file lands where the README says, the programs are
// the built files byte for byte (even when the install is asked to strip),
// and the installed actview passes its own integrity check and shows the
// board.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::run;
using runtime_test::temp_dir;

const std::string build_dir = std::string(QUENDRIX_BIN_DIR) + "/..";

bool built(const char* program) { return std::filesystem::exists(runtime_test::program(program)); }

// A whole file in one read: the programs are large in a sanitizer build.
std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

struct InstallIntoDestdir : ::testing::Test {
    temp_dir dest;
    std::string prefix;  // DESTDIR and PREFIX together

    void install(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {"--install", build_dir, "--prefix", "/usr/local"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto r = run("/usr/bin/cmake", arguments, {{"DESTDIR", dest.path}}, "", 60000);
        ASSERT_TRUE(r.exited_with(0)) << r.out << r.err;
        prefix = dest.path + "/usr/local";
    }
};

TEST_F(InstallIntoDestdir, EveryFileWhereTheReadmeSaysAndTheProgramsUnchangedEvenWhenAskedToStrip) {
    install({"--strip"});
    std::vector<std::string> programs = {"actset", "actrun", "actview"};
    std::vector<std::string> files = {"share/man/man1/actset.1.gz", "share/man/man1/actrun.1.gz",
                                      "share/man/man1/actview.1.gz", "share/man/man5/quendrix.5.gz",
                                      "share/doc/quendrix/README.md", "share/doc/quendrix/copyright",
                                      "share/doc/quendrix/docs/board.png", "share/doc/quendrix/docs/sysop-guide.md",
                                      "share/doc/quendrix/docs/web.md",
                                      "share/doc/quendrix/examples/README.md"};
    // Where each program goes: the daemon to sbin, the rest to bin.
    std::vector<std::string> program_dirs = {"bin", "bin", "bin"};
    if (built("quendrix-who")) {
        programs.push_back("quendrix-who");
        program_dirs.push_back("bin");
        files.push_back("share/man/man1/quendrix-who.1.gz");
    }
    if (built("quendrix-web")) {
        programs.push_back("quendrix-web");
        program_dirs.push_back("sbin");
        files.push_back("share/man/man8/quendrix-web.8.gz");
        files.push_back("lib/systemd/system/quendrix-web.service");
    }
    programs.push_back("quendrix-host");
    program_dirs.push_back("sbin");
    files.push_back("share/man/man8/quendrix-host.8.gz");
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const std::string& p = programs[i];
        SCOPED_TRACE(p);
        const std::string path = prefix + "/" + program_dirs[i] + "/" + p;
        ASSERT_EQ(::access(path.c_str(), X_OK), 0);
        EXPECT_TRUE(bytes_of(path) == bytes_of(runtime_test::program(p.c_str())));
    }
    for (const auto& f : files) EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/" + f)) << f;
    // The old paths of the door recipe's scripts start the installed
    // quendrix-host, and nothing in the documentation is a program.
    for (const char* script : {"quendrix-node", "quendrix-telnet"}) {
        const std::string path = prefix + "/libexec/quendrix/" + script;
        EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
        auto version = run(path, {"--version"}, {}, "", 5000);
        EXPECT_TRUE(version.exited_with(0)) << path << version.err;
        EXPECT_EQ(version.out.rfind("quendrix-host (Quendrix) ", 0), 0u) << path << version.out;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(prefix + "/share/doc")) {
        if (e.is_regular_file()) {
            EXPECT_EQ(e.status().permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none)
                << e.path();
        }
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/doc/quendrix/examples/xinetd/quendrix"));
    // Nothing is written outside DESTDIR's prefix.
    for (const auto& e : std::filesystem::directory_iterator(dest.path)) EXPECT_EQ(e.path().filename(), "usr");
    if (built("quendrix-web")) {
        std::string unit = bytes_of(prefix + "/lib/systemd/system/quendrix-web.service");
        EXPECT_NE(unit.find("ExecStart=/usr/local/sbin/quendrix-web "), std::string::npos) << unit;
        // The history lives in the unit's own state directory.
        EXPECT_NE(unit.find("\nStateDirectory=quendrix-web\n"), std::string::npos) << unit;
        EXPECT_NE(unit.find(" --history %S/quendrix-web/history.sqlite\n"), std::string::npos) << unit;
    }
}

// make uninstall takes away every installed file, leaves what else is in the
// prefix, and Quendrix's own directories only.
TEST_F(InstallIntoDestdir, UninstallRemovesEveryInstalledFileAndNothingElse) {
    install();
    std::filesystem::create_directories(prefix + "/bin");
    std::ofstream(prefix + "/bin/someone-else") << "keep";
    auto r = run("/bin/bash", {std::string(QUENDRIX_SOURCE_DIR) + "/tools/uninstall.sh", build_dir, "/usr/local"},
                 {{"DESTDIR", dest.path}}, "", 60000);
    ASSERT_TRUE(r.exited_with(0)) << r.out << r.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dest.path))
        if (!e.is_directory()) left.push_back(e.path().string().substr(dest.path.size()));
    EXPECT_EQ(left, std::vector<std::string>{"/usr/local/bin/someone-else"});
    EXPECT_FALSE(std::filesystem::exists(prefix + "/share/doc/quendrix"));
    EXPECT_TRUE(std::filesystem::is_directory(prefix + "/share/man/man1"));
}

TEST_F(InstallIntoDestdir, TheInstalledViewerPassesItsIntegrityCheckAndShowsTheBoard) {
    install();
    temp_dir system;
    system.write("ONLINE.PRO", online_pro::record("Lorna Feldspar", "Tarnow") + online_pro::empty_records(1));
    runtime_test::pty_session viewer(prefix + "/bin/actview", {"1"},
                                     {{"QUENDRIX_SYSTEM_DIR", system.path}, {"QUENDRIX_NODES", "2"},
                                      {"QUENDRIX_NODE", "2"}});
    ASSERT_TRUE(viewer.read_until("Waiting For A Call")) << viewer.output;
    EXPECT_NE(viewer.output.find("Lorna Feldspar"), std::string::npos);
    EXPECT_EQ(system.read("QUENDRIX.2"), "Using Quendrix V2.11");
    viewer.send("\r");
    ASSERT_TRUE(viewer.wait_end());
    EXPECT_TRUE(WIFEXITED(viewer.status) && WEXITSTATUS(viewer.status) == 0);
}

}  // namespace
