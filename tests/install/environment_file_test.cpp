// The field settings file: its lines as the agent reads them, and the environment winning
// over it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "settings/environment_file.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// Each case runs its text through parse_environment_file and compares both results whole and in
// order, so a dropped, added or reordered entry fails.
TEST(EnvironmentFile, ParsesLines) {
  struct Case {
    const char* name;
    const char* text;
    Values values;
    std::vector<std::string> warnings;  // the part after "Field settings file f, "
  };
  const Case cases[] = {
      {"plain", "ZARVO_BASE_URL=https://example.com/kuura\n", {{"ZARVO_BASE_URL", "https://example.com/kuura"}}, {}},
      {"comments, blanks, no last line end",
       "# a comment\n; another\n\n   \nZARVO_SERIAL=PC1\n  ZARVO_GNSS_PORT = 10041  ",
       {{"ZARVO_SERIAL", "PC1"}, {"ZARVO_GNSS_PORT", "10041"}},
       {}},
      {"CR LF and a byte order mark", "\xEF\xBB\xBFZARVO_SERIAL=PC1\r\nZARVO_GNSS_PORT=1\r\n",
       {{"ZARVO_SERIAL", "PC1"}, {"ZARVO_GNSS_PORT", "1"}},
       {}},
      {"a Windows path as it stands", "ZARVO_DATA_ROOT=D:\\zarvo-pilot-data\\\n",
       {{"ZARVO_DATA_ROOT", "D:\\zarvo-pilot-data\\"}},
       {}},
      {"quotes", "ZARVO_DATA_ROOT=\"C:\\\\pilot \\\"data\\\"\"\nZARVO_SERIAL='a \\\" b'\n",
       {{"ZARVO_DATA_ROOT", "C:\\pilot \"data\""}, {"ZARVO_SERIAL", "a \\\" b"}},
       {}},
      {"an = in the value, an empty value", "ZARVO_BASE_URL=https://h/k?a=b\nZARVO_ORGANIZATION_UUID=\n",
       {{"ZARVO_BASE_URL", "https://h/k?a=b"}, {"ZARVO_ORGANIZATION_UUID", ""}},
       {}},
      {"bad lines are named, the others count",
       "ZARVO_SERIAL=PC1\nnonsense\n=x\nZARVO SERIAL=2\n1ZARVO=3\nPATH=/tmp\nZARVO_A=\"open\nZARVO_B='x' y\nZARVO_C=ok\n",
       {{"ZARVO_SERIAL", "PC1"}, {"ZARVO_C", "ok"}},
       {"line 2: no \"=\" (lines are NAME=value)", "line 3: \"\" is not a variable name",
        "line 4: \"ZARVO SERIAL\" is not a variable name", "line 5: \"1ZARVO\" is not a variable name",
        "line 6: PATH is not a setting of the agent (they begin with ZARVO_)", "line 7: the quote \" is not closed",
        "line 8: text after the closing quote"}},
      {"empty", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is only the name that the warnings quote; the text itself comes from the
    // first, so no file is needed here.
    const EnvironmentFile got = parse_environment_file(c.text, "f");
    EXPECT_EQ(got.values, c.values);
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back("Field settings file f, " + w + "; the line is ignored");
    EXPECT_EQ(got.warnings, want);
  }
}

// The installer writes the file as UTF-16 with its byte order mark.
TEST(EnvironmentFile, ReadsUtf16WithItsByteOrderMark) {
  // The last character of the folder name lies beyond U+FFFF, so it takes two UTF-16 units, D83C
  // and DFD7, which must come out joined as the four UTF-8 bytes F0 9F 8F 97.
  const std::u16string text = u"# x\r\nZARVO_DATA_ROOT=D:\\Baustelle-M\u00fcller\U0001F3D7\r\nbad\r\n";
  std::string bytes = "\xFF\xFE";
  // Low byte first, to match the FF FE mark. ASCII characters thus put a zero byte into the
  // string, so the text has to travel with its length and not as a C string.
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  const EnvironmentFile got = parse_environment_file(bytes, "f");
  EXPECT_EQ(got.values, (Values{{"ZARVO_DATA_ROOT", "D:\\Baustelle-M\xC3\xBCller\xF0\x9F\x8F\x97"}}));
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{"Field settings file f, line 3: no \"=\" (lines are NAME=value); the line is ignored"});
}

// Restores the variables a test sets.
class SavedVariables {
 public:
  explicit SavedVariables(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // The value is copied because a later setenv or unsetenv may invalidate the pointer from
      // getenv. nullopt records a variable that was not set, as distinct from one set to an empty
      // value.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n.c_str());
    }
  }
  // Runs also when a failed ASSERT leaves the test early, so changed variables do not leak into
  // later tests of the same process.
  ~SavedVariables() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  // Runs parallel to names_: saved_[i] is the earlier value of names_[i].
  std::vector<std::optional<std::string>> saved_;
};

TEST(EnvironmentFile, FillsInWhatTheEnvironmentLacks) {
  // Names that only the file sets are listed too: apply_environment_file puts them into this
  // process's environment, and the destructor takes them out again.
  SavedVariables saved({"ZARVO_TEST_FROM_FILE", "ZARVO_TEST_SET", "ZARVO_TEST_SET_EMPTY", "ZARVO_TEST_TWICE"});
  setenv("ZARVO_TEST_SET", "environment", 1);
#ifndef _WIN32
  setenv("ZARVO_TEST_SET_EMPTY", "", 1);  // (Windows has no empty variable)
#endif
  test::TempDir dir;
  const auto file = dir.path() / "environment";
  test::spit(file,
             "ZARVO_TEST_FROM_FILE=file\nZARVO_TEST_SET=file\nZARVO_TEST_SET_EMPTY=file\n"
             "ZARVO_TEST_TWICE=first\nbroken\nZARVO_TEST_TWICE=second\n");
  // Only "broken", the fifth line, gives a warning. A setting that loses to the environment is
  // passed over silently, and so is a repeated name.
  const auto warnings = apply_environment_file(file);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Field settings file " + file.string() +
                             ", line 5: no \"=\" (lines are NAME=value); the line is ignored");
  EXPECT_STREQ(std::getenv("ZARVO_TEST_FROM_FILE"), "file");
  EXPECT_STREQ(std::getenv("ZARVO_TEST_SET"), "environment");
#ifndef _WIN32
  // A variable that is set but empty still counts as set, so the file's value must not replace it.
  EXPECT_STREQ(std::getenv("ZARVO_TEST_SET_EMPTY"), "");
#else
  EXPECT_STREQ(std::getenv("ZARVO_TEST_SET_EMPTY"), "file");
#endif
  EXPECT_STREQ(std::getenv("ZARVO_TEST_TWICE"), "second");
}

// A missing file is normal and gives no warning, while a path that exists but is a folder gives
// exactly one. Neither case throws.
TEST(EnvironmentFile, MissingOrUnreadableFile) {
  test::TempDir dir;
  EXPECT_TRUE(apply_environment_file(dir.path() / "none").empty());
  const auto folder = dir.path() / "environment";
  std::filesystem::create_directories(folder);
  const auto warnings = apply_environment_file(folder);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Field settings file " + folder.string() + " is not a file; its settings are not used");
}

TEST(EnvironmentFile, WhereItLies) {
  // Clears all three variables first, so the first check below sees an environment that offers no
  // place for the file.
  SavedVariables saved({"XDG_CONFIG_HOME", "HOME", "APPDATA"});
#ifdef _WIN32
  EXPECT_FALSE(environment_file_path().has_value());
  setenv("APPDATA", "C:\\Users\\driver\\AppData\\Roaming", 1);
  EXPECT_EQ(environment_file_path(),
            std::filesystem::path("C:\\Users\\driver\\AppData\\Roaming") / "zarvo-infrakit" / "environment");
#else
  EXPECT_FALSE(environment_file_path().has_value());
  setenv("HOME", "/home/driver", 1);
  EXPECT_EQ(environment_file_path(), std::filesystem::path("/home/driver/.config/zarvo-infrakit/environment"));
  // HOME is still set from the step before, so the relative value falls back to .config below it
  // instead of giving no path.
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: not used
  EXPECT_EQ(environment_file_path(), std::filesystem::path("/home/driver/.config/zarvo-infrakit/environment"));
  // An absolute value wins over HOME and is used as the configuration folder itself, with no
  // .config added.
  setenv("XDG_CONFIG_HOME", "/etc/xdg-user", 1);
  EXPECT_EQ(environment_file_path(), std::filesystem::path("/etc/xdg-user/zarvo-infrakit/environment"));
#endif
}

}  // namespace
}  // namespace zarvo
