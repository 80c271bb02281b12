// SPDX-License-Identifier: MIT
// quendrix-init: a fresh system directory that the plug-ins, the who tools
// and the door recipe agree on; nothing of an existing board overwritten
// unless asked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

// Runs the built quendrix-init as a separate process and judges it by its exit status, its
// messages and the files it leaves. One test starts from a path that does not exist yet and hands
// the result to quendrix-who --check, so both programs must agree on the layout. The other goes
// from a refusal to a forced run to bad command lines in one directory, each stage starting from
// what the one before left there.
runtime_test::run_result init(const std::vector<std::string>& arguments) {
    return runtime_test::run(runtime_test::program("quendrix-init"), arguments, {});
}

// A file that cannot be opened gives an empty string, so a missing file fails the size or content
// comparison.
std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed stat gives 0, which matches no expected mode; the mask keeps the setuid, setgid and
// sticky bits, so a stray one fails too.
unsigned mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WhoInit, AFreshDirectoryHasTheCountAndEmptyRecordsAndPassesTheCheck) {
    temp_dir parent;
    ::chmod(parent.path.c_str(), 0755);  // quendrix-web's own account reads through it
    const std::string dir = parent.file("bbs");
    auto r = init({dir, "--nodes", "300"});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(dir + "/CONFIG.PRO"), 0644u);
    EXPECT_EQ(mode_of(dir + "/ONLINE.PRO"), 0644u);
    const std::string config = bytes_of(dir + "/CONFIG.PRO");
    ASSERT_EQ(config.size(), 0x200u);
    EXPECT_EQ(static_cast<unsigned char>(config[0x1BC]) | static_cast<unsigned char>(config[0x1BD]) << 8, 300);
    EXPECT_EQ(bytes_of(dir + "/ONLINE.PRO"), online_pro::empty_records(300));
    // The tools read the same count and find nothing to say.
    auto check = runtime_test::run(runtime_test::program("quendrix-who"), {"--check"}, {{"QUENDRIX_SYSTEM_DIR", dir}});
    EXPECT_TRUE(check.exited_with(0)) << check.out;
    EXPECT_EQ(check.out, "node count 300, from CONFIG.PRO\n");
}

// The directory and its missing parents get mode 0755 whatever the umask a
// root shell or a service hands on; what is there already keeps its mode.
TEST(WhoInit, MissingParentsAreMadeAndEveryDirectoryMadeHasMode0755WhateverTheUmask) {
    temp_dir top;
    ::chmod(top.path.c_str(), 0750);
    struct umask_case {
        mode_t umask;
        const char* dir;  // beneath `top`
    } cases[] = {{077, "/srv/bbs/quendrix"}, {027, "/one"}, {0, "/a/b/c/"}};
    for (const umask_case& c : cases) {
        SCOPED_TRACE(c.dir);
        const mode_t before = ::umask(c.umask);
        auto r = init({top.path + c.dir, "--nodes", "2"});
        ::umask(before);
        ASSERT_TRUE(r.exited_with(0)) << r.err;
        std::string made = top.path;
        std::istringstream parts(c.dir);
        for (std::string part; std::getline(parts, part, '/');) {
            if (part.empty()) continue;
            made += "/" + part;
            EXPECT_EQ(mode_of(made), 0755u) << made;
        }
        std::string dir = top.path + c.dir;
        EXPECT_EQ(bytes_of(dir + "/ONLINE.PRO"), online_pro::empty_records(2));
    }
    EXPECT_EQ(mode_of(top.path), 0750u) << "a directory that was there keeps its mode";

    // A file where a parent should be: nothing is made beneath it.
    top.write("plain", "x");
    auto blocked = init({top.file("plain") + "/bbs", "--nodes", "2"});
    EXPECT_TRUE(blocked.exited_with(1));
    EXPECT_NE(blocked.err.find("plain is not a directory"), std::string::npos) << blocked.err;
}

TEST(WhoInit, NothingIsOverwrittenUnlessForcedAndBadCommandLinesAreRefused) {
    temp_dir d;
    d.write("online.pro", online_pro::record("Alice", "Bern"));
    auto refused = init({d.path, "--nodes", "4"});
    EXPECT_TRUE(refused.exited_with(1));
    EXPECT_NE(refused.err.find("online.pro is there already"), std::string::npos) << refused.err;
    EXPECT_EQ(d.read("online.pro"), online_pro::record("Alice", "Bern"));
    EXPECT_FALSE(d.exists("CONFIG.PRO")) << "nothing written when anything is refused";

    auto forced = init({d.path, "--nodes", "4", "--force"});
    ASSERT_TRUE(forced.exited_with(0)) << forced.err;
    EXPECT_EQ(d.read("online.pro"), online_pro::empty_records(4)) << "written in the case the name had";
    EXPECT_FALSE(d.exists("ONLINE.PRO"));
    EXPECT_TRUE(d.exists("CONFIG.PRO"));

    // One mistake each: no count, 0, 1000, a trailing letter, no directory, an unknown option.
    // Status 2 keeps them apart from the refusal's 1.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{d.path}, {d.path, "--nodes", "0"}, {d.path, "--nodes", "1000"},
          {d.path, "--nodes", "4x"}, {"--nodes", "4"}, {d.path, "--nodes", "4", "--what"}}) {
        auto r = init(bad);
        EXPECT_TRUE(r.exited_with(2)) << testing::PrintToString(bad);
    }
}

}  // namespace
