// SPDX-License-Identifier: MIT
// tools/install-deps.sh and the Makefile's `deps` step on a machine of the
// test's own making: a PATH of stand-ins for dpkg-query, id, sudo and
// apt-get, which record how they are called. Missing packages are named,
// and where they cannot be installed everything stops.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/runtime_process.h"
#include "tests/terminal_screen.h"

namespace {

using runtime_test::temp_dir;

const std::string source_dir = QUENDRIX_SOURCE_DIR;

// The words of the Makefile's list `name` (BUILD_PACKAGES, TEST_PACKAGES, ...).
std::vector<std::string> makefile_packages(const std::string& name) {
    std::ifstream in(source_dir + "/Makefile");
    std::string line;
    const std::string head = name + " :=";
    while (std::getline(in, line)) {
        if (line.rfind(head, 0) != 0) continue;
        std::string text = line.substr(head.size());
        while (!text.empty() && text.back() == '\\' && std::getline(in, line)) text = text.substr(0, text.size() - 1) + " " + line;
        std::istringstream words(text);
        std::vector<std::string> found;
        for (std::string w; words >> w;) found.push_back(w);
        return found;
    }
    return {};
}

struct fake_machine {
    temp_dir bin;
    temp_dir state;  // the stand-ins' log

    // `installed`: the packages dpkg-query reports; `uid`: what id -u says.
    fake_machine(const std::string& installed, int uid, bool with_sudo, bool with_apt_get, int apt_get_status) {
        tool("dpkg-query",
             "for p in \"$@\"; do last=$p; done\n"
             "for p in " + installed + "; do\n"
             "  if [ \"$p\" = \"$last\" ]; then echo 'install ok installed'; exit 0; fi\n"
             "done\n"
             "exit 1\n");
        tool("id", "[ \"$1\" = -u ] && echo " + std::to_string(uid) + "\n");
        if (with_sudo) tool("sudo", "echo \"sudo $*\" >> " + log() + "\n\"$@\"\n");
        // While it installs, apt-get records what a package's start of its
        // service would be told and the presets in place, where there are any.
        if (with_apt_get)
            tool("apt-get", "echo \"apt-get $*\" >> " + log() + "\n"
                            "if [ -e " + policy_rc_d() + " ]; then " + policy_rc_d() + " nginx start; "
                            "echo \"policy-rc.d: $?\" >> " + log() + "; fi\n"
                            "cat " + preset_dir() + "/*.preset >> " + log() + " 2>/dev/null\n"
                            "exit " + std::to_string(apt_get_status) + "\n");
        // The real programs the script and make need besides these.
        for (const char* name : {"grep", "bash", "sh", "cat", "cp", "rm", "tee", "chmod", "mkdir", "mktemp"}) {
            std::string real = runtime_test::first_program(
                {("/usr/bin/" + std::string(name)).c_str(), ("/bin/" + std::string(name)).c_str()});
            if (!real.empty() && ::symlink(real.c_str(), bin.file(name).c_str()) != 0)
                throw std::runtime_error("symlink " + bin.file(name));
        }
    }
    std::string log() const { return state.file("log"); }
    // Where the script puts its policy-rc.d and its preset on this machine.
    std::string policy_rc_d() const { return state.file("policy-rc.d"); }
    std::string preset_dir() const { return state.file("system-preset"); }
    std::string calls() const { return state.read("log"); }

    void tool(const std::string& name, const std::string& body) const {
        bin.write(name, "#!/bin/bash\n" + body);
        ::chmod(bin.file(name).c_str(), 0755);
    }

    // Runs a program with this PATH and nothing else in its environment.
    runtime_test::run_result run(const std::vector<std::string>& command) const {
        std::vector<std::string> words = {"-i", "PATH=" + bin.path, "HOME=" + state.path,
                                          "POLICY_RC_D=" + policy_rc_d(), "SYSTEMD_PRESET_DIR=" + preset_dir()};
        words.insert(words.end(), command.begin(), command.end());
        return runtime_test::run("/usr/bin/env", words, {}, "", 30000);
    }
    runtime_test::run_result install(const std::vector<std::string>& packages) const {
        std::vector<std::string> command = {"/bin/bash", source_dir + "/tools/install-deps.sh"};
        command.insert(command.end(), packages.begin(), packages.end());
        return run(command);
    }
};

struct deps_case {
    const char* what;
    std::string installed;
    int uid;
    bool sudo;
    bool apt_get;
    int apt_get_status;
    int status;          // of the script
    std::string err;     // found on its standard error
    std::string calls;   // what the stand-ins recorded, in order
};

void PrintTo(const deps_case& c, std::ostream* os) { *os << c.what; }

class InstallDeps : public ::testing::TestWithParam<deps_case> {};

TEST_P(InstallDeps, NamesWhatIsMissingAndStopsWhereItCannotInstall) {
    const deps_case& c = GetParam();
    fake_machine machine(c.installed, c.uid, c.sudo, c.apt_get, c.apt_get_status);
    auto r = machine.install({"alpha", "beta", "gamma"});
    ASSERT_TRUE(r.ended) << c.what;
    EXPECT_TRUE(WIFEXITED(r.status)) << c.what;
    if (c.status == 0) EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.what << ": " << r.err;
    else EXPECT_NE(WEXITSTATUS(r.status), 0) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(machine.calls(), c.calls) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    , InstallDeps,
    ::testing::Values(
        deps_case{"nothing_missing", "alpha beta gamma", 1000, false, false, 0, 0, "", ""},
        deps_case{"not_root_and_no_sudo", "alpha", 1000, false, true, 0, 1,
                  "cannot install packages (not root, no sudo): please install beta gamma", ""},
        deps_case{"no_apt_get", "beta", 0, true, false, 0, 1, "no apt-get here: please install alpha gamma", ""},
        deps_case{"install_fails", "", 0, false, true, 100, 1, "",
                  "apt-get -o DPkg::Lock::Timeout=120 update -qq\napt-get -o DPkg::Lock::Timeout=120 install -y -qq alpha beta gamma\n"},
        deps_case{"root_installs_what_is_missing", "gamma", 0, false, true, 0, 0, "",
                  "apt-get -o DPkg::Lock::Timeout=120 update -qq\napt-get -o DPkg::Lock::Timeout=120 install -y -qq alpha beta\n"},
        deps_case{"sudo_installs_what_is_missing", "alpha", 1000, true, true, 0, 0, "",
                  "sudo apt-get -o DPkg::Lock::Timeout=120 update -qq\napt-get -o DPkg::Lock::Timeout=120 update -qq\nsudo apt-get -o DPkg::Lock::Timeout=120 install -y -qq beta gamma\n"
                  "apt-get -o DPkg::Lock::Timeout=120 install -y -qq beta gamma\n"}),
    [](const auto& p) { return std::string(p.param.what); });

std::string joined(const std::vector<std::string>& words) {
    std::string all;
    for (const auto& w : words) all += (all.empty() ? "" : " ") + w;
    return all;
}

const std::string make_program = runtime_test::first_program({"/usr/bin/make", "/bin/make"});

// `make test` on a machine where nothing can be installed names every
// package building needs and stops before it builds anything.
TEST(InstallDepsMakefile, MakeTestStopsAndNamesThePackages) {
    const std::vector<std::string> packages = makefile_packages("BUILD_PACKAGES");
    ASSERT_FALSE(packages.empty()) << "the Makefile has its BUILD_PACKAGES line";
    ASSERT_FALSE(make_program.empty());
    fake_machine machine("", 1000, false, true, 0);
    temp_dir build;
    const std::string build_dir = build.file("build");
    auto r = machine.run({make_program, "-C", source_dir, "test", "BUILD=" + build_dir});
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0) << r.out << r.err;
    EXPECT_NE(r.err.find("please install " + joined(packages)), std::string::npos) << r.err;
    EXPECT_EQ(machine.calls(), "") << "apt-get was never run";
    EXPECT_FALSE(std::filesystem::exists(build_dir)) << "nothing was configured or built";
}

// On a machine with everything building needs, the demo, the install and
// the package install nothing more; `make test` installs the tests' list
// with every service's start refused and nothing enabled while it does,
// and leaves neither the policy nor the preset behind. (cmake is not on
// this machine's PATH: each target stops at its first build step.)
TEST(InstallDepsMakefile, OnlyTheTestsInstallTheTestPackagesAndNoServiceStartsOrIsEnabled) {
    ASSERT_FALSE(make_program.empty());
    const std::string test_packages = joined(makefile_packages("TEST_PACKAGES"));
    ASSERT_FALSE(test_packages.empty());
    for (const char* server : {"nginx", "openssh-server", "xinetd"})
        EXPECT_NE((" " + test_packages + " ").find(std::string(" ") + server + " "), std::string::npos) << server;
    const std::string build_list = joined(makefile_packages("BUILD_PACKAGES"));
    for (const char* server : {"nginx", "openssh-server", "xinetd", "chromium", "sshfs"})
        EXPECT_EQ((" " + build_list + " ").find(std::string(" ") + server + " "), std::string::npos) << server;
    const std::string installed = build_list + " " + joined(makefile_packages("PACKAGE_PACKAGES"));
    struct target_case {
        const char* target;
        std::string calls;
    } cases[] = {
        {"demo", ""},
        {"install", ""},
        {"package", ""},
        {"test", "apt-get -o DPkg::Lock::Timeout=120 update -qq\npolicy-rc.d: 101\ndisable *\n"
                 "apt-get -o DPkg::Lock::Timeout=120 install -y -qq " + test_packages + "\npolicy-rc.d: 101\ndisable *\n"},
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.target);
        fake_machine machine(installed, 0, false, true, 0);
        // npm, which the build runs, came with nodejs here.
        machine.tool("npm", "exit 0\n");
        temp_dir build;
        auto r = machine.run({make_program, "-C", source_dir, c.target, "BUILD=" + build.file("build"),
                              "PACKAGE_BUILD=" + build.file("package")});
        ASSERT_TRUE(r.ended);
        EXPECT_NE(WEXITSTATUS(r.status), 0) << "stops where cmake is missing";
        EXPECT_EQ(machine.calls(), c.calls) << r.out << r.err;
        EXPECT_FALSE(std::filesystem::exists(machine.policy_rc_d()));
        EXPECT_TRUE(!std::filesystem::exists(machine.preset_dir()) || std::filesystem::is_empty(machine.preset_dir()));
    }
}

// A policy-rc.d the machine had (a container's, a sysop's) is the same
// file again after the install, even when the install fails.
TEST(InstallDepsMakefile, AnExistingPolicyIsPutBackAfterTheInstall) {
    for (int apt_get_status : {0, 100}) {
        SCOPED_TRACE(apt_get_status);
        fake_machine machine("", 0, false, true, apt_get_status);
        machine.state.write("policy-rc.d", "#!/bin/sh\nexit 0\n");
        ::chmod(machine.policy_rc_d().c_str(), 0755);
        auto r = machine.run({"/bin/bash", source_dir + "/tools/install-deps.sh", "--start-nothing", "alpha"});
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(WEXITSTATUS(r.status) == 0, apt_get_status == 0) << r.err;
        EXPECT_NE(machine.calls().find("install -y -qq alpha\npolicy-rc.d: 101\n"), std::string::npos)
            << machine.calls();
        EXPECT_EQ(machine.state.read("policy-rc.d"), "#!/bin/sh\nexit 0\n");
    }
}

}  // namespace
