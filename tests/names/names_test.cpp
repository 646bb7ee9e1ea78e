// Names the agent makes or compares: its own temporary files and Unicode-normal forms.
#include <gtest/gtest.h>

#include <set>

#include "client/getProject.h"
#include "platform/temp_name.h"

namespace zarvo {
namespace {

TEST(AgentTempName, OnlyTheExactShapeIsTheAgentsOwn) {
  std::set<std::string> made;
  for (int i = 0; i < 50; ++i) {
    const std::string n = agent_temp_name();
    EXPECT_TRUE(is_agent_temp_name(n)) << n;
    made.insert(n);
  }
  EXPECT_EQ(made.size(), 50u);
  for (const char* user_name : {"survey.tmp-20261221", ".notes.part-cafe", ".zarvo-partial.0123456789abcdef",
                                ".zarvo-partial.0123456789abcdeF.tmp", ".zarvo-partial.0123456789abcde.tmp",
                                "x.zarvo-partial.0123456789abcdef.tmp", ".zarvo-partial.0123456789abcdef.tmp.xml"})
    EXPECT_FALSE(is_agent_temp_name(user_name)) << user_name;
  EXPECT_TRUE(is_agent_temp_name(".zarvo-partial.0123456789abcdef.tmp"));
  // A file set aside is the user's: it never takes the shape that start-up removes.
  const std::string aside = agent_aside_name();
  EXPECT_TRUE(is_agent_aside_name(aside)) << aside;
  EXPECT_FALSE(is_agent_temp_name(aside)) << aside;
  EXPECT_FALSE(is_agent_aside_name(agent_temp_name()));
}

TEST(UnicodeNfc, DecomposedAndComposedFormsMeet) {
  // u plus U+0308 becomes U+00FC. The literal is split because "\x88d" would read d as another hex
  // digit. Invalid UTF-8 comes back unchanged.
  EXPECT_EQ(unicode_nfc("Su\xcc\x88" "d"), "S\xc3\xbc" "d");
  EXPECT_EQ(unicode_nfc("S\xc3\xbc" "d"), "S\xc3\xbc" "d");
  EXPECT_EQ(unicode_nfc("plain"), "plain");
  EXPECT_EQ(unicode_nfc("bad\xff"), "bad\xff");
}

}  // namespace
}  // namespace zarvo
