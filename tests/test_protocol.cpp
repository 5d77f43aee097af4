// The protocol's table (protocol/methods.h): the catalogue in host/README.md
// is its rendering, each name has one entry per role, and the intervals'
// defaults lie within their limits.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "../protocol/methods.h"

namespace {

using dorv::protocol::Role;

TEST(ProtocolTable, TheReadmesCatalogueIsTheTable) {
    std::ifstream in(DORV_SOURCE_DIR "/host/README.md");
    ASSERT_TRUE(in) << "host/README.md";
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::string begin = "<!-- protocol/methods.h: begin -->\n",
                      end = "<!-- protocol/methods.h: end -->";
    const size_t from = readme.find(begin), to = readme.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()),
              dorv::protocol::markdown())
        << "host/README.md's catalogue differs from protocol/methods.h: paste the text above "
           "between its markers";
}

TEST(ProtocolTable, OneEntryPerNameAndRoleAndSoundIntervals) {
    std::set<std::pair<std::string_view, Role>> seen;
    for (const auto& m : dorv::protocol::messages) {
        EXPECT_TRUE(seen.insert({m.name, m.role}).second) << m.name;
        // What the host relays, the agent answers.
        if (m.role == Role::relayed)
            EXPECT_NE(dorv::protocol::find(m.name, Role::agent), nullptr) << m.name;
        for (const auto& p : m.params)
            if (p.range)
                EXPECT_TRUE(p.range->lo <= p.range->fallback && p.range->fallback <= p.range->hi)
                    << p.name;
    }
}

}  // namespace
