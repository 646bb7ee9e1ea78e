// Lower-casing and NFC through the system's Unicode support: the same results on both systems
// (project names are matched with them).
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace zarvo {
namespace {

TEST(TextTest, LowerCaseByTheFullRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Baustelle NORD-7", "baustelle nord-7"},
      {"\xC3\x84\xC3\x96\xC3\x9C STRASSE", "\xC3\xA4\xC3\xB6\xC3\xBC strasse"},      // ÄÖÜ STRASSE
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},      // ΟΔΟΣ -> οδος, final sigma
      {"\xCE\xA3\xCE\x91 \xCE\x91\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1 \xCE\xB1\xCF\x83\xCE\xB1"},  // ΣΑ ΑΣΑ: no word end
      {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},  // МОСКВА
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},                                      // ß stays
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_text(c.in), c.want) << c.in;
}

TEST(TextTest, NormalFormC) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Pla\xCC\x88ne", "Pl\xC3\xA4ne"},            // a + combining diaeresis -> ä
      {"\xE2\x84\xAB", "\xC3\x85"},                 // ANGSTROM SIGN -> Å
      {"Pl\xC3\xA4ne", "Pl\xC3\xA4ne"},             // already composed
      {"\xE1\xBA\x9E", "\xE1\xBA\x9E"},             // ẞ has no decomposition
  };
  for (const auto& c : cases) EXPECT_EQ(nfc_text(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zarvo
