// The worked example of docs/backend.md, run as a program: its output must
// be the one the page shows, so the page and the example cannot drift
// apart. The example's module-data symbol keeps its link name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/capture.h"

namespace {

using dorv::test::run_process;
using dorv::test::test_program;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The body of the ```text block that follows the HTML comment `marker` on
// the page, or an empty string when there is none.
std::string block_after(const std::string& page, const std::string& marker) {
    const std::string open = "```text\n";
    const size_t at = page.find("<!-- " + marker + " -->");
    if (at == std::string::npos) return "";
    const size_t start = page.find(open, at);
    if (start == std::string::npos) return "";
    const size_t end = page.find("```", start + open.size());
    if (end == std::string::npos) return "";
    return page.substr(start + open.size(), end - start - open.size());
}

const std::string page = read_file(DORV_SOURCE_DIR "/docs/backend.md");

TEST(BackendDoc, ExampleWritesWhatThePageShows) {
    const std::string shown = block_after(page, "output of docs/example/backend_example.c");
    ASSERT_FALSE(shown.empty()) << "docs/backend.md lost the example's output block";
    const auto run = run_process({test_program("backend_example")});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, shown);
    EXPECT_EQ(run.err, "");
}

TEST(BackendDoc, UnhandledIndexEndsWithTheReportThePageShows) {
    const std::string shown =
        block_after(page, "standard error of docs/example/backend_example.c unhandled");
    ASSERT_FALSE(shown.empty()) << "docs/backend.md lost the unhandled run's block";
    const auto run = run_process({test_program("backend_example"), "unhandled"});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 134);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, shown);
}

TEST(BackendDoc, ExampleSymbolsKeepTheirLinkNames) {
    const std::string cmd = "nm --defined-only " + test_program("backend_example");
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) symbols += line;
    pclose(pipe);
    for (const char* name :
         {" dorv.main\n", " dorv.example/answer\n", " dorv.example/checked-at\n"})
        EXPECT_NE(symbols.find(name), std::string::npos) << name;
}

}  // namespace
