/*
 * Tests saving, reading and resetting the semicolon-separated config.txt (user, password,
 * interval) in the fixture's temporary work folder. Two parameterized suites cover the reading of
 * hand-written files and the checks that refuse a save; the remaining tests chain save_config,
 * getConfig and resetLogin and compare the raw file between the calls. A saved password stands in
 * the file behind the prefix "enc1:" and can be read back only with the key file below
 * XDG_CONFIG_HOME, so several tests look at both files. Messages to the user are checked through
 * the fixture's log capture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/login.h"
#include "account_fixture.h"
#include "platform/secret.h"

namespace zarvo::test {
namespace {

namespace fs = std::filesystem;

// One config.txt and what getConfig must make of it. A missing file and an empty one are separate
// cases, which is why content is optional rather than just an empty string.
struct FileCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no config.txt
  std::string user;
  std::string password;
  std::optional<std::string> interval;  // nothing: the marker -1
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ConfigFile : public AccountTest, public ::testing::WithParamInterface<FileCase> {};

// Reading must be free of side effects: it logs nothing, even for a malformed file, and does not
// create a config.txt that was missing.
TEST_P(ConfigFile, GivesTheFieldsOrTheNoSettingsMarker) {
  const FileCase& c = GetParam();
  if (c.content) spit(config(), *c.content);

  Config cfg = getConfig(settings.workdir);

  EXPECT_EQ(cfg.username, c.user);
  EXPECT_EQ(cfg.password, c.password);
  EXPECT_EQ(cfg.interval, c.interval);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(fs::exists(config()), c.content.has_value());
}

// The text is split at semicolons: "op1;s3cret;300;ignored" gives op1, s3cret and 300, and the
// fourth field is dropped. Without any semicolon even the user stays empty. A usable interval
// keeps its blanks and line end (" 60\r\n"), while 0, "2O" with a letter O, a number too large and
// a negative one leave only the interval unset.
INSTANTIATE_TEST_SUITE_P(
    States, ConfigFile,
    ::testing::Values(FileCase{"Missing", std::nullopt, "", "", std::nullopt},
                      FileCase{"Empty", "", "", "", std::nullopt},
                      FileCase{"NoSemicolon", "op1@site.example", "", "", std::nullopt},
                      FileCase{"ThreeFields", "op1@site.example;s3cret;300", "op1@site.example", "s3cret", "300"},
                      FileCase{"FourFields", "op1;s3cret;300;ignored", "op1", "s3cret", "300"},
                      FileCase{"TwoFieldsHaveNoInterval", "op1;s3cret", "op1", "s3cret", std::nullopt},
                      FileCase{"IntervalTextHandedOnAsIs", "op1;s3cret; 60\r\n", "op1", "s3cret", " 60\r\n"},
                      FileCase{"EmptyFieldsAreSettingsWithoutInterval", ";;", "", "", std::nullopt},
                      // An interval that is no usable number of seconds counts as not
                      // configured; the account itself is still read.
                      FileCase{"ZeroInterval", "op1;s3cret;0", "op1", "s3cret", std::nullopt},
                      FileCase{"LetterInInterval", "op1;s3cret;2O", "op1", "s3cret", std::nullopt},
                      FileCase{"OverflowInterval", "op1;s3cret;99999999999999999999", "op1", "s3cret", std::nullopt},
                      FileCase{"NegativeInterval", "op1;s3cret;-60", "op1", "s3cret", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The password holds a semicolon, a blank and a two-byte UTF-8 letter. Written plainly, its
// semicolon would shift the fields, so getting it back whole shows that the protected form
// survives the split.
TEST_F(AccountTest, SavedPasswordIsProtectedAndReadsBack) {
  ASSERT_TRUE(save_config(settings.workdir, "op1@site.example", "p;ss w\xC3\xB6rd", "300"));
  EXPECT_EQ(log_.notifications(), std::vector<std::string>{"Saved!"});

  const std::string text = slurp(config());
  EXPECT_EQ(text.find("p;ss"), std::string::npos);
  ASSERT_TRUE(text.starts_with("op1@site.example;enc1:")) << text;
  ASSERT_TRUE(text.ends_with(";300")) << text;

  Config cfg = getConfig(settings.workdir);
  EXPECT_EQ(cfg.username, "op1@site.example");
  EXPECT_EQ(cfg.password, "p;ss w\xC3\xB6rd");
  EXPECT_EQ(cfg.interval, std::optional<std::string>("300"));

  // The key file must be readable and writable by its owner alone (0600) and its folder open to
  // the owner alone (0700).
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
}

// Two saves of identical input must differ in the file, yet the key stays byte for byte the same;
// a save that replaced the key would make earlier protected fields unreadable.
TEST_F(AccountTest, EverySaveUsesAFreshNonceWithTheSameKey) {
  ASSERT_TRUE(save_config(settings.workdir, "op1", "same", "60"));
  const std::string first = slurp(config());
  const std::string key = slurp(key_file());
  ASSERT_TRUE(save_config(settings.workdir, "op1", "same", "60"));
  EXPECT_NE(slurp(config()), first);
  EXPECT_EQ(slurp(key_file()), key);
  EXPECT_EQ(getConfig(settings.workdir).password, "same");
}

TEST_F(AccountTest, PlainPasswordIsUsedAsIsAndProtectedAtTheNextSave) {
  spit(config(), "op1;plain-pw;120");
  Config cfg = getConfig(settings.workdir);
  EXPECT_EQ(cfg.password, "plain-pw");
  // Reading a plain password needs no key, so none may be created before the first save.
  EXPECT_FALSE(fs::exists(key_file()));

  // The values just read are passed straight back, as a user saving unchanged settings would do.
  // Dereferencing the interval relies on "120" being a usable one.
  ASSERT_TRUE(save_config(settings.workdir, cfg.username, cfg.password, *cfg.interval));
  const std::string text = slurp(config());
  EXPECT_TRUE(text.starts_with("op1;enc1:")) << text;
  EXPECT_EQ(text.find("plain-pw"), std::string::npos);
  EXPECT_EQ(getConfig(settings.workdir).password, "plain-pw");
}

#ifndef _WIN32
// A hand-written config.txt is readable by everyone; after a save or an emptying it is the
// user's only, and the folder's other files keep their modes.
TEST_F(AccountTest, ConfigIsTheUsersOnlyAfterEverySave) {
  spit(config(), "op1;plain-pw;120");
  fs::permissions(config(), fs::perms(0644));
  ASSERT_TRUE(save_config(settings.workdir, "op1", "plain-pw", "120"));
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms(0600));
  EXPECT_TRUE(slurp(config()).starts_with("op1;enc1:"));
  // The mode is loosened again so that the 0600 expected below can come only from resetLogin, not
  // from the save before it.
  fs::permissions(config(), fs::perms(0664));
  resetLogin(settings.workdir);
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms(0600));
  EXPECT_EQ(slurp(config()), "");
}
#endif

TEST_F(AccountTest, ProtectedPasswordOfAnotherKeyReadsAsEmptyAndKeepsTheFile) {
  ASSERT_TRUE(save_config(settings.workdir, "op1", "pw", "60"));
  const std::string text = slurp(config());
  // With its key gone the password can't be recovered; the user and interval are still read, and
  // the file must stay as it was.
  fs::remove(key_file());

  Config cfg = getConfig(settings.workdir);
  EXPECT_EQ(cfg.username, "op1");
  EXPECT_EQ(cfg.password, "");
  EXPECT_EQ(cfg.interval, std::optional<std::string>("60"));
  EXPECT_EQ(slurp(config()), text);

  // A new key does not open the old field either, and a damaged field is no better.
  ASSERT_TRUE(save_config(settings.workdir, "other", "x", "1"));
  // The save above has created a different key; putting the old text back pairs a field made with
  // the first key with the second one.
  spit(config(), text);
  EXPECT_EQ(getConfig(settings.workdir).password, "");
  // The character @ is outside the base64 alphabet, so this field already fails at decoding.
  spit(config(), "op1;enc1:@@not base64@@;60");
  EXPECT_EQ(getConfig(settings.workdir).password, "");
  // The prefix alone: nothing to decode.
  spit(config(), "op1;enc1:;60");
  EXPECT_EQ(getConfig(settings.workdir).password, "");
}

// The upper limit is 365 days: 365 * 24 * 3600 = 31536000 seconds.
const char* const kNotWholeSeconds = "Sync time must be a whole number of seconds from 1 to 31536000";

// Input that save_config must refuse, with the single notification expected for it.
struct SaveCase {
  const char* name;
  std::string user, password, interval;
  std::string notification;
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveRules : public AccountTest, public ::testing::WithParamInterface<SaveCase> {};

// A refused save must leave the earlier config.txt untouched and must not create a key either, so
// the checks have to come before any writing.
TEST_P(SaveRules, StopAtTheFirstFailedCheckAndWriteNothing) {
  const SaveCase& c = GetParam();
  spit(config(), "old;enc1:kept;60");

  EXPECT_FALSE(save_config(settings.workdir, c.user, c.password, c.interval));

  EXPECT_EQ(log_.notifications(), std::vector<std::string>{c.notification});
  EXPECT_EQ(slurp(config()), "old;enc1:kept;60");
  EXPECT_FALSE(fs::exists(key_file()));
}

// Cases with several faults fix the order of the checks: all fields empty reports the user, and an
// empty password with an empty interval reports the password. The value 31536001 is one second
// past the limit.
INSTANTIATE_TEST_SUITE_P(
    Checks, SaveRules,
    ::testing::Values(SaveCase{"AllEmpty", "", "", "", "Username is not valid."},
                      SaveCase{"EmptyUser", "", "pw", "300", "Username is not valid."},
                      SaveCase{"SemicolonInUser", "op1;x", "pw", "300", "Username is not valid."},
                      SaveCase{"EmptyPassword", "op1", "", "", "The password must be filled in"},
                      SaveCase{"EmptyInterval", "op1", "pw", "", "Sync time must be filled in"},
                      SaveCase{"NoSettingsMarker", "op1", "pw", "-1", "Sync time must be filled in"},
                      SaveCase{"LetterForADigit", "op1", "pw", "2O", kNotWholeSeconds},
                      SaveCase{"Zero", "op1", "pw", "0", kNotWholeSeconds},
                      SaveCase{"Negative", "op1", "pw", "-2", kNotWholeSeconds},
                      SaveCase{"Fraction", "op1", "pw", "1.5", kNotWholeSeconds},
                      SaveCase{"Overflow", "op1", "pw", "99999999999999999999", kNotWholeSeconds},
                      SaveCase{"BeyondAYear", "op1", "pw", "31536001", kNotWholeSeconds}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks and the line end around the number are dropped on saving, so " 300\n" is stored as "300".
// The second save shows that the upper limit itself is accepted.
TEST_F(AccountTest, IntervalIsSavedAsItsDigits) {
  ASSERT_TRUE(save_config(settings.workdir, "op1", "pw", " 300\n"));
  EXPECT_EQ(log_.notifications(), std::vector<std::string>{"Saved!"});
  EXPECT_TRUE(slurp(config()).ends_with(";300"));
  EXPECT_EQ(getConfig(settings.workdir).interval, std::optional<std::string>("300"));
  ASSERT_TRUE(save_config(settings.workdir, "op1", "pw", "31536000"));
  EXPECT_EQ(getConfig(settings.workdir).interval, std::optional<std::string>("31536000"));
}

TEST_F(AccountTest, SaveThatCannotWriteReportsAndKeepsTheOldFile) {
  spit(config(), "old;pw;60");
  // Without write permission on the folder no new entry can be made in it, although the mode of
  // config.txt itself is unchanged.
  fs::permissions(work(), fs::perms::owner_read | fs::perms::owner_exec);
  testing::internal::CaptureStdout();
  bool saved;
  {
    // Root would otherwise ignore the folder's mode and the save would succeed. The scope ends
    // right after the call, so the dropped rights are back for the rest of the test.
    ObeyFileModes obey;
    saved = save_config(settings.workdir, "op1", "pw", "300");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // Write permission is given back before the checks, so that a failing one can't leave behind a
  // folder whose contents can't be deleted.
  fs::permissions(work(), fs::perms::owner_all);

  EXPECT_FALSE(saved);
  EXPECT_EQ(out, "error open config.txt\n");
  EXPECT_EQ(log_.notifications(), std::vector<std::string>{"Error: open config.txt!"});
  EXPECT_EQ(slurp(config()), "old;pw;60");
  // The folder must hold config.txt and nothing else: a failed save leaves no partial file beside
  // it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(work()), fs::directory_iterator()),
            std::vector<fs::path>{config()});
}

TEST_F(AccountTest, SaveWithoutAPlaceForTheKeyWritesNothing) {
  spit(config(), "old;pw;60");
  ::setenv("XDG_CONFIG_HOME", (hosts() / "not-a-folder").string().c_str(), 1);  // below a plain file
  // No folder can be created below a plain file, so the key has nowhere to go. The save must then
  // fail as a whole rather than store the password unprotected; TearDown puts the variable back.
  EXPECT_FALSE(save_config(settings.workdir, "op1", "pw", "300"));
  EXPECT_EQ(log_.notifications(), std::vector<std::string>{"Error: open config.txt!"});
  EXPECT_EQ(slurp(config()), "old;pw;60");
}

// Resetting works with or without an existing file and leaves one of zero bytes, which getConfig
// reads as having no interval.
TEST_F(AccountTest, ResetLoginEmptiesOrCreatesTheFile) {
  EXPECT_FALSE(fs::exists(config()));
  LoginData d = resetLogin(settings.workdir);
  EXPECT_TRUE(d.username.empty() && d.password.empty());
  ASSERT_TRUE(fs::exists(config()));
  EXPECT_EQ(fs::file_size(config()), 0u);

  ASSERT_TRUE(save_config(settings.workdir, "op1", "pw", "300"));
  resetLogin(settings.workdir);
  EXPECT_EQ(fs::file_size(config()), 0u);
  EXPECT_FALSE(getConfig(settings.workdir).interval.has_value());
}

}  // namespace
}  // namespace zarvo::test
