// SPDX-License-Identifier: MIT
// The manual pages in man/: each renders through man and groff without a
// single warning, and says what it must (a word taken for a macro vanishes
// from the text without a warning, so the texts are looked for).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runtime_process.h"

namespace {

using runtime_test::run;

struct page_case {
    const char* file;
    const char* header;                 // the page's title line starts with it
    std::vector<const char*> phrases;   // in the rendered text, blanks squeezed
};

const page_case pages[] = {
    {"actset.1", "ACTSET(1)", {"actset activity", "Sorry Needs A Parameter !!", "--help"}},
    {"actrun.1", "ACTRUN(1)", {"actrun activity menu-number", "No command is ever run from menu data."}},
    {"actview.1", "ACTVIEW(1)",
     {"Currently In Use By The SysOp", "Waiting For A Call", "never strip it", "QUENDRIX_LOG",
      "Ctrl-L or Ctrl-R draws the caller's whole screen anew"}},
    {"quendrix-who.1", "QUENDRIX-WHO(1)", {"--json", "--check", "Currently In Use By The SysOp"}},
    {"quendrix-init.1", "QUENDRIX-INIT(1)", {"--nodes", "--force", "0644"}},
    {"quendrix-web.8", "QUENDRIX-WEB(8)", {"--listen", "127.0.0.1:8023", "--max-streams", "--head-timeout"}},
    {"quendrix-host.8", "QUENDRIX-HOST(8)",
     {"--listen", "--run-log", "--menu-idle-seconds", "end=refused:full", "via=KIND", "comm type 1"}},
    {"quendrix.5", "QUENDRIX(5)",
     {"ONLINE.PRO", "kemblaro.n", "CONFIG.PRO", "0x1BC", "QUENDRIX.ANS", "Currently In Use By The SysOp"}},
};

std::string squeezed(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        bool is_blank = c == ' ' || c == '\n' || c == '\t';
        if (is_blank && blank) continue;
        out += is_blank ? ' ' : c;
        blank = is_blank;
    }
    return out;
}

TEST(InstallManPages, EachRendersWithoutWarningsAndHoldsItsTexts) {
    for (const page_case& page : pages) {
        SCOPED_TRACE(page.file);
        const std::string path = std::string(QUENDRIX_SOURCE_DIR) + "/man/" + page.file;

        auto lint = run("/usr/bin/groff", {"-mandoc", "-ww", "-z", path}, {});
        EXPECT_TRUE(lint.exited_with(0)) << lint.err;
        EXPECT_EQ(lint.err, "");

        // man as a reader starts it, with its own warnings on; plain text
        // (no overstriking) so the phrases can be found.
        auto shown = run("/usr/bin/man", {"--warnings", "-l", path},
                         {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", ""}, {"MANPAGER", "cat"}, {"PAGER", "cat"},
                          {"GROFF_NO_SGR", "1"}, {"LC_ALL", "C.UTF-8"}});
        EXPECT_TRUE(shown.exited_with(0)) << shown.err;
        EXPECT_EQ(shown.err, "");
        std::string text;
        for (std::size_t i = 0; i < shown.out.size(); ++i) {
            // Overstrikes (c BS c, _ BS c) as a terminal would show them.
            if (i + 1 < shown.out.size() && shown.out[i + 1] == '\b') {
                ++i;
                continue;
            }
            text += shown.out[i];
        }
        EXPECT_EQ(text.rfind(page.header, 0), 0u) << text.substr(0, 200);
        const std::string plain = squeezed(text);
        for (const char* phrase : page.phrases) EXPECT_NE(plain.find(phrase), std::string::npos) << phrase;
    }
}

}  // namespace
