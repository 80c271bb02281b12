// SPDX-License-Identifier: MIT
// The systemd unit of quendrix-web: the exposure level systemd-analyze
// gives it is the one the docs state, and its settings are ones systemd
// takes; a system directory under /tmp that the unit's own /tmp hides is
// named at start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebUnit, ItsSecurityExposureIsTheOneTheDocsState) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "needs systemd-analyze (systemd)";
    temp_dir dir;
    std::string unit = read_text(std::string(QUENDRIX_SOURCE_DIR) + "/packaging/quendrix-web.service.in");
    ASSERT_FALSE(unit.empty());
    // Every directory the build fills in (bin, sbin) is one that exists here.
    unit = std::regex_replace(unit, std::regex("@QUENDRIX_[A-Z]*_DIR@"), QUENDRIX_BIN_DIR);
    dir.write("quendrix-web.service", unit);
    auto r = runtime_test::run(analyze, {"security", "--offline=true", dir.file("quendrix-web.service")}, {}, "",
                               30000);
    // A unit systemd cannot read is our fault, not this systemd-analyze's.
    ASSERT_EQ(r.err.find("Unit configuration has fatal error"), std::string::npos) << r.err;
    std::smatch level;
    if (!std::regex_search(r.out, level, std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
        GTEST_SKIP() << "this systemd-analyze rates no unit file offline: " << r.out << r.err;
    for (const char* doc : {"/docs/web.md", "/README.md"}) {
        const std::string text = read_text(std::string(QUENDRIX_SOURCE_DIR) + doc);
        EXPECT_NE(text.find("exposure level " + level[1].str() + " (OK)"), std::string::npos)
            << doc << " states another level than " << level[1].str();
    }
    auto verify = runtime_test::run(analyze, {"verify", dir.file("quendrix-web.service")}, {}, "", 30000);
    // Only the Documentation= line may be refused (no man page installed here).
    std::string complaints = std::regex_replace(verify.err, std::regex("[^\n]*man quendrix-web[^\n]*\n?"), "");
    EXPECT_EQ(complaints, "") << verify.err;
}

TEST(WebUnit, ASystemDirectoryUnderAPrivateTmpIsNamed) {
    auto r = runtime_test::run(runtime_test::program("quendrix-web"), {},
                               {{"INVOCATION_ID", "0123456789abcdef"}, {"QUENDRIX_SYSTEM_DIR", "/tmp/quendrix-gone-x"}});
    EXPECT_TRUE(r.exited_with(2)) << r.err;
    EXPECT_NE(r.err.find("warning: the system directory /tmp/quendrix-gone-x is under /tmp; with the unit's "
                         "PrivateTmp=yes"),
              std::string::npos)
        << r.err;
}

}  // namespace
