// SPDX-License-Identifier: MIT
// The Debian package, made by CPack from this build: its contents as
// dpkg-deb lists them, then (as root only) dpkg installs it into a root
// directory of its own, where the installed actview passes its integrity
// check and shows the board, and removes it again leaving no file behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::run;
using runtime_test::temp_dir;

const std::string build_dir = std::string(QUENDRIX_BIN_DIR) + "/..";

bool have(const char* path) { return ::access(path, X_OK) == 0; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(InstallPackage, BuildsInstallsAndRemovesCleanly) {
    if (!have("/usr/bin/cpack") || !have("/usr/bin/dpkg-deb")) GTEST_SKIP() << "cpack or dpkg-deb is missing";
    temp_dir out;
    auto made = run("/usr/bin/cpack", {"-G", "DEB", "--config", build_dir + "/CPackConfig.cmake", "-B", out.path},
                    {}, "", 120000, build_dir);
    ASSERT_TRUE(made.exited_with(0)) << made.out << made.err;
    std::string deb;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << made.out;

    auto fields = run("/usr/bin/dpkg-deb", {"-f", deb, "Package", "Version", "Depends"}, {});
    EXPECT_NE(fields.out.find("Package: quendrix\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Version: 2.11-1\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
    EXPECT_EQ(fields.out.find("python"), std::string::npos) << "no program of the package is Python: " << fields.out;

    auto listing = run("/usr/bin/dpkg-deb", {"--contents", deb}, {});
    ASSERT_TRUE(listing.exited_with(0)) << listing.err;
    std::vector<std::string> paths;
    for (const auto& line : lines_of(listing.out)) {
        auto at = line.find(" ./");
        if (at != std::string::npos) paths.push_back(line.substr(at + 1));
    }
    for (const char* expected :
         {"./usr/bin/actset", "./usr/bin/actrun", "./usr/bin/actview", "./usr/bin/quendrix-who",
          "./usr/sbin/quendrix-web", "./usr/lib/systemd/system/quendrix-web.service",
          "./usr/share/man/man1/actview.1.gz", "./usr/share/man/man5/quendrix.5.gz",
          "./usr/share/man/man8/quendrix-web.8.gz", "./usr/share/doc/quendrix/copyright",
          "./usr/share/doc/quendrix/README.md.gz", "./usr/share/doc/quendrix/docs/sysop-guide.md.gz",
          "./usr/sbin/quendrix-host", "./usr/share/man/man8/quendrix-host.8.gz",
          "./usr/libexec/quendrix/quendrix-node", "./usr/libexec/quendrix/quendrix-telnet"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected << "\n" << listing.out;
    // Every document a manual page sends the sysop to is in the package.
    for (const auto& page : std::filesystem::directory_iterator(std::string(QUENDRIX_SOURCE_DIR) + "/man")) {
        std::ifstream in(page.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::regex named(R"(/usr/share/doc/quendrix/[A-Za-z0-9_./-]*[A-Za-z0-9_])");
        for (auto m = std::sregex_iterator(text.begin(), text.end(), named); m != std::sregex_iterator(); ++m)
            EXPECT_NE(std::find(paths.begin(), paths.end(), "." + m->str()), paths.end())
                << page.path().filename() << " names " << m->str();
    }
    // Only the system's places: nothing of the build, no test program.
    for (const auto& p : paths) {
        EXPECT_TRUE(p.rfind("./usr/", 0) == 0 || p == "./") << p;
        EXPECT_EQ(p.find("quendrix_tests"), std::string::npos);
        // The documents compressed, as Debian keeps them.
        EXPECT_FALSE(p.size() > 3 && p.substr(p.size() - 3) == ".md") << p;
    }

    // Built hardened, as Debian builds: relocations read-only and bound at
    // start, the checked forms of the C library's functions; and actview
    // still passes its own integrity check below.
    temp_dir unpacked;
    ASSERT_TRUE(run("/usr/bin/dpkg-deb", {"-x", deb, unpacked.path}, {}).exited_with(0));
    for (const char* program : {"usr/bin/actview", "usr/bin/actset", "usr/sbin/quendrix-web"}) {
        SCOPED_TRACE(program);
        auto dynamic = run("/usr/bin/readelf", {"-d", "-l", "-W", "--dyn-syms", unpacked.file(program)}, {});
        ASSERT_TRUE(dynamic.exited_with(0)) << dynamic.err;
        EXPECT_NE(dynamic.out.find("GNU_RELRO"), std::string::npos);
        EXPECT_NE(dynamic.out.find("BIND_NOW"), std::string::npos);
#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0  // built as this test is (not in a sanitizer build)
        EXPECT_NE(dynamic.out.find("_chk"), std::string::npos) << "no checked C library function";
#endif
    }

    if (::geteuid() != 0) GTEST_SKIP() << "installing and removing the package needs root; contents checked only";
    if (!have("/usr/bin/dpkg")) GTEST_SKIP() << "dpkg is missing";
    // A root of its own with an empty package database: nothing of this
    // machine is touched. The package's dependencies are not in that
    // database, so they are not asked for.
    temp_dir root;
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates"})
        std::filesystem::create_directories(root.file(d));
    root.write("var/lib/dpkg/status", "");
    root.write("var/lib/dpkg/available", "");
    // The maintainer scripts run on this machine with DPKG_ROOT naming the
    // root (a root of nothing but the package has no shell to chroot to).
    auto installed = run("/usr/bin/dpkg", {"--root=" + root.path, "--force-depends", "--force-script-chrootless", "-i", deb},
                         {}, "", 60000);
    ASSERT_TRUE(installed.exited_with(0)) << installed.out << installed.err;

    temp_dir system;
    system.write("ONLINE.PRO", online_pro::record("Lorna Feldspar", "Tarnow"));
    runtime_test::pty_session viewer(root.file("usr/bin/actview"), {"1"}, {{"QUENDRIX_SYSTEM_DIR", system.path}});
    EXPECT_TRUE(viewer.read_until("Lorna Feldspar")) << viewer.output;
    viewer.send("\r");
    EXPECT_TRUE(viewer.wait_end());

    // The history the web page's unit keeps, as systemd lays out the state
    // directory of a dynamic user.
    std::filesystem::create_directories(root.file("var/lib/private/quendrix-web"));
    root.write("var/lib/private/quendrix-web/history.sqlite", "calls");
    std::filesystem::create_directory_symlink("private/quendrix-web", root.file("var/lib/quendrix-web"));
    auto left_behind = [&root] {
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root.path))
            if ((!e.is_directory() || e.is_symlink()) && e.path().string().find("/var/lib/dpkg/") == std::string::npos)
                left.push_back(e.path().string().substr(root.path.size()));
        std::sort(left.begin(), left.end());
        return left;
    };

    auto removed = run("/usr/bin/dpkg", {"--root=" + root.path, "--force-script-chrootless", "-r", "quendrix"}, {}, "",
                       60000);
    ASSERT_TRUE(removed.exited_with(0)) << removed.out << removed.err;
    EXPECT_EQ(left_behind(), (std::vector<std::string>{"/var/lib/private/quendrix-web/history.sqlite",
                                                       "/var/lib/quendrix-web"}))
        << "removed: every file but the history";
    auto status = run("/usr/bin/dpkg", {"--root=" + root.path, "-s", "quendrix"}, {});
    EXPECT_EQ(status.out.find("Status: install ok installed"), std::string::npos) << status.out;

    auto purged = run("/usr/bin/dpkg", {"--root=" + root.path, "--force-script-chrootless", "--purge", "quendrix"}, {},
                      "", 60000);
    ASSERT_TRUE(purged.exited_with(0)) << purged.out << purged.err;
    EXPECT_NE((purged.out + purged.err).find("quendrix: removing the history of calls (/var/lib/quendrix-web/"),
              std::string::npos)
        << purged.out << purged.err;
    EXPECT_EQ(left_behind(), std::vector<std::string>{}) << "purged: the history too";
}

// Removing the package stops what runs its programs, where systemd runs
// the machine: the web page's unit and the door recipe's units. The script
// runs in a mount namespace with a /run of its own that says systemd is
// there, and a deb-systemd-invoke that records what it is asked.
TEST(InstallPackage, RemovalStopsTheUnitsThatRunThePrograms) {
    if (::geteuid() != 0) GTEST_SKIP() << "a /run of its own needs root";
    if (!have("/usr/bin/unshare")) GTEST_SKIP() << "unshare is missing";
    auto probe = run("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/true"}, {});
    if (!probe.exited_with(0)) GTEST_SKIP() << "no private mount namespace here (is / a mount point?): " << probe.err;
    temp_dir bin;
    bin.write("deb-systemd-invoke", "#!/bin/sh\necho \"$*\" >> " + bin.file("calls") + "\n");
    ::chmod(bin.file("deb-systemd-invoke").c_str(), 0755);
    const std::string prerm = std::string(QUENDRIX_SOURCE_DIR) + "/packaging/prerm";
    struct step {
        const char* action;
        const char* calls;
    } steps[] = {{"upgrade", ""}, {"remove", "stop quendrix-web.service quendrix-telnet.socket quendrix-telnet@*.service\n"}};
    for (const step& s : steps) {
        SCOPED_TRACE(s.action);
        ::unlink(bin.file("calls").c_str());
        auto r = run("/usr/bin/unshare",
                     {"--mount", "--propagation", "private", "/bin/sh", "-c",
                      "mount -t tmpfs -o size=1m quendrix-run /run && mkdir -p /run/systemd/system && "
                      "PATH=\"$0:$PATH\" exec /bin/sh \"$1\" \"$2\"",
                      bin.path, prerm, s.action},
                     {});
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_EQ(bin.read("calls"), s.calls);
    }
}

}  // namespace
