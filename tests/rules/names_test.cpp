// The rule for names as Windows takes them: when two names are one, which names Windows
// cannot take, and which record of a clash is kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/names.h"

namespace zarvo::rules {
namespace {

constexpr NameRules kWindows{true};
constexpr NameRules kExact{false};

TEST(WindowsNames, OneNameUpToCase) {
  struct Case {
    const char* a;
    const char* b;
    bool windows;  // one name under Windows' rules
    bool exact;    // one name without them
  };
  const Case cases[] = {
      {"X.lay", "x.LAY", true, false},
      {"Bericht.txt", "bericht.TXT", true, false},
      {"Plans", "plans", true, false},
      {"\xC3\x84rger", "\xC3\xA4RGER", true, false},    // Ärger / äRGER
      {"A\xCC\x88rger", "\xC3\xA4rger", true, false},   // decomposed Ä / composed ä
      {"A\xCC\x88rger", "\xC3\x84rger", true, true},    // decomposed / composed, one case
      {"\xCE\x91\xCE\xBB\xCF\x86\xCE\xB1", "\xCE\xB1\xCE\x9B\xCE\xA6\xCE\x91", true, false},  // Αλφα / αΛΦΑ
      {"stra\xC3\x9F" "e", "STRASSE", false, false},    // ß has no simple upper case: no locale rules
      {"Plan", "Plan ", false, false},
      {"a", "b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_name(c.a, c.b, kWindows), c.windows) << c.a << " / " << c.b;
    EXPECT_EQ(same_name(c.a, c.b, kExact), c.exact) << c.a << " / " << c.b;
  }
}

TEST(WindowsNames, LocalNameKeyTakesTheSafeForm) {
  // A document always takes the safe form; a folder only under Windows' rules.
  EXPECT_EQ(local_name_key("Plan?", kWindows, false), local_name_key("plan_", kWindows, false));
  EXPECT_EQ(local_name_key("a:b*c", kExact, true), local_name_key("a_b_c", kExact, true));
  EXPECT_NE(local_name_key("Plan?", kExact, false), local_name_key("Plan_", kExact, false));
  EXPECT_EQ(folder_local_name("Achse <1|2>", kWindows), "Achse _1_2_");
  EXPECT_EQ(folder_local_name("Achse <1|2>", kExact), "Achse <1|2>");
  EXPECT_EQ(safe_form(R"(<>:"/\|?*ok)"), "_________ok");
}

TEST(WindowsNames, NamesWindowsCannotTake) {
  struct Case {
    const char* name;
    bool unfit;
  };
  const Case cases[] = {
      {"Plan.", true},       {"Plan ", true},       {"Achse.", true},     {"Achse ", true},
      {"Plan..", true},      {"CON", true},         {"con", true},        {"CON.txt", true},
      {"NUL", true},         {"aux.dxf", true},     {"Prn.tar.gz", true}, {"COM1.txt", true},
      {"lpt9", true},        {"CON .txt", true},    {"COM\xC2\xB9", true},  // COM¹
      {"LPT\xC2\xB3.x", true},
      {"COM0", false},       {"COM10", false},      {"LPT", false},       {"CONSOLE", false},
      {"CON_1.txt", false},  {"NULL.txt", false},   {"xCON", false},      {".profile", false},
      {"Plan", false},       {"Plan.txt", false},   {" Plan", false},     {"COM\xC2\xB4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_unfit_name(c.name).has_value(), c.unfit) << '"' << c.name << '"';
    EXPECT_EQ(unfit_name(c.name, kWindows).has_value(), c.unfit) << '"' << c.name << '"';
    EXPECT_FALSE(unfit_name(c.name, kExact).has_value()) << '"' << c.name << '"';
  }
  EXPECT_NE(windows_unfit_name("Plan.")->find("dot"), std::string::npos);
  EXPECT_NE(windows_unfit_name("aux.dxf")->find("is a device name"), std::string::npos);
}

TEST(WindowsNames, TheKeptRecordDoesNotDependOnTheOrder) {
  EXPECT_EQ(kept_among({"b", "a", "c"}), 1u);
  EXPECT_EQ(kept_among({"a", "b"}), 0u);
  EXPECT_EQ(kept_among({"", "b"}), 1u);
  EXPECT_EQ(kept_among({"b", ""}), 0u);
  EXPECT_EQ(kept_among({"z"}), 0u);
}

}  // namespace
}  // namespace zarvo::rules
