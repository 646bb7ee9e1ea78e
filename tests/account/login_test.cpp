#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/login.h"
#include "account_fixture.h"
#include "fake_infrakit.h"
#include "driver/driver.h"
#include "support/fake_clock.h"
#include "platform/event.h"
#include "log/logger.h"

namespace zarvo::test {
namespace {

namespace fs = std::filesystem;

// The '@' here and the '!' in the password are percent-encoded in the request body, and the driver
// test cuts the name at the '@'; a plainer name or password would weaken both checks.
const std::string kUser = "op1@site.example";
const std::string kPassword = "Pw-9f3!kq";
const std::string kKey = "key-op1-7d1c";
// Key for the service's journal and faults. It leaves out the base path: the request found under
// it has the path /kuura/apilogin.json.
const std::string kLogin = "POST /apilogin.json";

class SignIn : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    srv_.add_user(fake::User{"u-op1", kUser, kPassword, kKey});
    // sign_in_ is constructed before SetUp() runs, and some tests change settings again later. It
    // therefore has to see the current settings at each sign-in, not those of its construction.
    settings.baseUrl = srv_.base_url();
    settings.ca_bundle = srv_.ca_pem_path();
    // Waits are read back from this clock through pauses() and elapsed(), so no test measures real
    // time.
    settings.clock = &clock_;
  }

  // Saves the account through the save rules, so the password is stored protected.
  void save_account() {
    // A failing ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(save_config(settings.workdir, kUser, kPassword, "300"));
    log_.notifications();
    // The snapshot is taken after saving because the stored form of the password is not known to
    // the test. settings_kept() compares against these bytes.
    saved_ = slurp(config());
  }

  // Means something only after save_account(). Without it saved_ is empty, and an emptied file
  // would count as kept.
  bool settings_kept() { return slurp(config()) == saved_; }
  // The file must still exist with zero bytes; a deleted one does not count. The existence check
  // comes first because file_size() throws for a missing file.
  bool settings_emptied() { return fs::exists(config()) && fs::file_size(config()) == 0; }

  // The log lines after the two opening lines of every sign-in.
  std::vector<std::string> after_opening() {
    // Usable only where the saved user is kUser and the interval is 300, since both opening lines
    // are compared in full.
    auto lines = log_.lines();
    EXPECT_GE(lines.size(), 2u);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this guard keeps the two index accesses below in range.
    if (lines.size() < 2) return lines;
    EXPECT_EQ(lines[0], "INFO - Username: " + kUser);
    EXPECT_EQ(lines[1], "INFO - Sync interval: 300 s");
    return std::vector<std::string>(lines.begin() + 2, lines.end());
  }

  fake::Server srv_;
  FakeClock clock_;
  // What the driver hands the sign-in: its settings, "Sync now"/"Exit" and the exit flag.
  Event wake_;
  // This flag and wake_ stand before sign_in_ because members are initialised in declaration order
  // and sign_in_ receives both.
  std::atomic<bool> exiting_{false};
  ::zarvo::SignIn sign_in_{settings, wake_, exiting_, {}, {}};
  std::string saved_;
};

TEST_F(SignIn, SucceedsWithTheProtectedPassword) {
  save_account();
  testing::internal::CaptureStdout();
  LoginResult r = getLogin(sign_in_);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(r.apiKey, std::optional<std::string>(kKey));
  EXPECT_EQ(r.login.username, kUser);
  // The result carries the opened password, although the file holds the protected one.
  EXPECT_EQ(r.login.password, kPassword);
  EXPECT_EQ(r.interval, "300");
  EXPECT_EQ(after_opening(), std::vector<std::string>{"INFO - Login erfolgreich"});
  EXPECT_TRUE(settings_kept());
  EXPECT_TRUE(clock_.pauses().empty());

  auto calls = srv_.journal(kLogin);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/kuura/apilogin.json");
  // Form encoding turns '@' into %40 and '!' into %21, while '-' stays as it is.
  EXPECT_EQ(calls[0].body, "username=op1%40site.example&password=Pw-9f3%21kq");
  EXPECT_FALSE(calls[0].has_header("Authorization"));

  // The password reaches neither the log file (written at DEBUG here) nor standard output.
  const std::string log_text = slurp(log_file_path());
  EXPECT_EQ(log_text.find(kPassword), std::string::npos);
  // The encoded form is searched for separately: a logged request body would contain Pw-9f3%21kq,
  // which the search for the plain password misses.
  EXPECT_EQ(log_text.find("Pw-9f3%21kq"), std::string::npos);
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

// A password typed into the file by hand signs in too, and the sign-in does not rewrite the file
// in protected form.
TEST_F(SignIn, PlainPasswordIsUsedAsIs) {
  spit(config(), kUser + ";" + kPassword + ";300");
  EXPECT_EQ(getLogin(sign_in_).apiKey, std::optional<std::string>(kKey));
  EXPECT_EQ(slurp(config()), kUser + ";" + kPassword + ";300");
}

struct AnswerCase {
  const char* name;
  std::optional<fake::Fault> fault;  // nothing: the service's own answer to a wrong password
  // The one log line that may follow the two opening lines; a second line fails the case.
  std::string line;
  bool emptied;
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public SignIn, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, AreLoggedAndDecideWhetherTheSettingsStay) {
  const AnswerCase& c = GetParam();
  if (c.fault) {
    save_account();
    srv_.add_fault(*c.fault);
  } else {
    ASSERT_TRUE(save_config(settings.workdir, kUser, "wrong", "300"));
    log_.notifications();
  }
  LoginResult r = getLogin(sign_in_);

  EXPECT_EQ(r.apiKey, std::nullopt);
  EXPECT_EQ(r.login.username, kUser);
  EXPECT_EQ(r.interval, "300");
  EXPECT_EQ(after_opening(), std::vector<std::string>{c.line});
  if (c.emptied) {
    EXPECT_TRUE(settings_emptied());
    EXPECT_EQ(getConfig(settings.workdir).interval, std::nullopt);
  } else {
    EXPECT_NE(slurp(config()), "");
    EXPECT_EQ(getConfig(settings.workdir).username, kUser);
  }
  EXPECT_EQ(srv_.journal(kLogin).size(), 1u);
  EXPECT_TRUE(clock_.pauses().empty());
  // The driver's line says what happened, and only a refusal by the service counts as one
  // (the driver says so at once instead of reporting an outage).
  EXPECT_FALSE(r.failure.empty());
  EXPECT_EQ(r.refused, c.emptied);
}

// The settings are emptied for HTTP 401, HTTP 403 and a 200 answer whose errorCode is the number
// 403. The body counts only with status 200: the same refusal body under 400 leaves the file
// alone. Inside a 200 body the types are strict, so "403" as text or errorCode 401 is no refusal,
// and "true" as text is no success.
INSTANTIATE_TEST_SUITE_P(
    Rows, Answers,
    ::testing::Values(
        AnswerCase{"Refused403", std::nullopt, "INFO - Login fehlgeschlagen: Anmeldedaten sind ungueltig.", true},
        AnswerCase{"RefusedOtherCode", fake::Fault::answer(kLogin, 200, R"({"login":false,"errorCode":401})"),
                   "ERROR - Login failed. Status: 200", false},
        AnswerCase{"LoginTextTrueIsNoSuccess", fake::Fault::answer(kLogin, 200, R"({"login":"true","apiKey":"k"})"),
                   "ERROR - Login failed. Status: 200", false},
        AnswerCase{"ErrorCodeText403IsNot403", fake::Fault::answer(kLogin, 200, R"({"login":false,"errorCode":"403"})"),
                   "ERROR - Login failed. Status: 200", false},
        AnswerCase{"SuccessWithoutKey", fake::Fault::answer(kLogin, 200, R"({"login":true})"),
                   "INFO - Login erfolgreich", false},
        AnswerCase{"JsonNotAnObject", fake::Fault::answer(kLogin, 200, R"([true])"),
                   "ERROR - Login failed. Status: 200", false},
        // A captive portal of a site network answers 200 with its own page: nothing is said
        // about the credentials, so they stay.
        AnswerCase{"NotJson", fake::Fault::not_json(kLogin, 200), "ERROR - Login fehlgeschlagen", false},
        AnswerCase{"BadGateway", fake::Fault::answer(kLogin, 502, "{}"),
                   "ERROR - Server temporarily unavailable (Code: 502).", false},
        AnswerCase{"ServerError", fake::Fault::answer(kLogin, 500, "{}"),
                   "ERROR - Login fehlgeschlagen HTTP Status Code: 500", false},
        AnswerCase{"Unavailable", fake::Fault::not_json(kLogin, 503),
                   "ERROR - Login fehlgeschlagen HTTP Status Code: 503", false},
        AnswerCase{"Unauthorized", fake::Fault::answer(kLogin, 401, "{}"),
                   "ERROR - Login fehlgeschlagen HTTP Status Code: 401", true},
        AnswerCase{"Forbidden", fake::Fault::not_json(kLogin, 403),
                   "ERROR - Login fehlgeschlagen HTTP Status Code: 403", true},
        AnswerCase{"Redirect", fake::Fault::answer(kLogin, 302, "{}"),
                   "ERROR - Login fehlgeschlagen HTTP Status Code: 302", false},
        AnswerCase{"NotFound", fake::Fault::not_json(kLogin, 404),
                   "ERROR - Login fehlgeschlagen HTTP Status Code: 404", false},
        AnswerCase{"BadRequestWithRefusalBody", fake::Fault::answer(kLogin, 400, R"({"login":false,"errorCode":403})"),
                   "ERROR - Login fehlgeschlagen HTTP Status Code: 400", false},
        AnswerCase{"TooManyRequests", fake::Fault::answer(kLogin, 429, R"({"message":"slow down"})"),
                   "ERROR - Login fehlgeschlagen HTTP Status Code: 429", false}),
    [](const auto& info) { return std::string(info.param.name); });

const std::string kFlushed = "INFO - \u2705 DNS cache was deleted.";

// The error text after the prefix comes from the transport and varies, so it is only required to
// be there: "WARNING - " alone does not pass.
bool is_failure_text(const std::string& line, const std::string& prefix) {
  return line.starts_with(prefix) && line.size() > prefix.size();
}

// Renders each pause as its kind and whole seconds, for example "wait 30". The cast drops
// fractions, so 1.9 s would show as 1.
std::vector<std::string> wait_seconds(const FakeClock& c) {
  std::vector<std::string> out;
  for (const auto& p : c.pauses()) out.push_back((p.kind == Pause::Wait ? "wait " : "sleep ") + std::to_string(int(p.seconds)));
  return out;
}

TEST_F(SignIn, ThreeTransportFailuresRepairTwiceWaitAndGiveUp) {
  save_account();
  // The service reached by its host name; the hosts file maps it beside another name, and as
  // a part of a longer name that must stay.
  settings.baseUrl = "https://app.zarvo-test.invalid:" + std::to_string(srv_.port()) + "/kuura";
  spit(hosts(), "10.1.1.1 app.zarvo-test.invalid stale\n::1 localhost\n10.1.1.2 www.app.zarvo-test.invalid\n");
  // The name does not resolve: every attempt fails before an answer.

  LoginResult r = getLogin(sign_in_);

  EXPECT_EQ(r.apiKey, std::nullopt);
  EXPECT_EQ(r.interval, "300");
  EXPECT_EQ(r.failure, "host name not resolved");
  // The waits are on sync_time, so "Sync now" and "Exit" cut them short. No wait follows the
  // last attempt: the 30 s are the driver's pause.
  EXPECT_EQ(wait_seconds(clock_), (std::vector<std::string>{"wait 1", "wait 2"}));
  EXPECT_EQ(slurp(hosts()), "10.1.1.1 stale\n::1 localhost\n10.1.1.2 www.app.zarvo-test.invalid\n");
  EXPECT_TRUE(settings_kept());

  const std::string host = "app.zarvo-test.invalid";
  auto lines = after_opening();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "INFO - \U0001F5D1\uFE0F Log for infrakit in host system file '" + host + "' was deleted.");
  EXPECT_EQ(lines[1], kFlushed);
  EXPECT_EQ(lines[2], "WARNING - Temporary problem connecting to " + host + " (Attempt 1/3). Repeat in 1 s.");
  EXPECT_TRUE(is_failure_text(lines[3], "WARNING - ")) << lines[3];
  EXPECT_EQ(lines[4], "INFO - \u2139\uFE0F Log for '" + host + "' in file hosts was not found.");
  EXPECT_EQ(lines[5], kFlushed);
  EXPECT_EQ(lines[6], "WARNING - Temporary problem connecting to " + host + " (Attempt 2/3). Repeat in 2 s.");
  EXPECT_TRUE(is_failure_text(lines[7], "WARNING - ")) << lines[7];
  EXPECT_TRUE(is_failure_text(lines[8], "ERROR - Persistent CONNECTION problem after 3 attempts: ")) << lines[8];
  EXPECT_EQ(lines[9], "ERROR - Internet Connection failed. Sleep for 30 sec.");
}

TEST_F(SignIn, ServiceAtAnAddressLeavesTheHostsFileAlone) {
  save_account();
  // The address stands here once as the mapped address and once as part of a longer name; neither
  // line may be touched.
  const std::string before = "127.0.0.1 localhost\n10.1.1.1 127.0.0.1.example\n";
  spit(hosts(), before);
  // The time stamp also reveals a rewrite with identical content, which the text comparison
  // cannot.
  const auto written = fs::last_write_time(hosts());
  // One fault for each of the three attempts; with fewer, a later attempt would get a real answer
  // and succeed.
  srv_.add_fault(fake::Fault::close(kLogin).repeat(3));

  EXPECT_EQ(getLogin(sign_in_).apiKey, std::nullopt);

  EXPECT_EQ(srv_.journal(kLogin).size(), 3u);
  EXPECT_EQ(slurp(hosts()), before);
  EXPECT_EQ(fs::last_write_time(hosts()), written);
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("host system file"), std::string::npos) << l;
}

// No flush command on the machine: its INFO comes once for the whole run of the driver, not
// at every retry of every sign-in.
TEST_F(SignIn, MissingFlushCommandIsReportedOnceAcrossSignIns) {
  save_account();
  settings.resolver_flush_command = {"zarvo-test-no-such-flush-command"};
  srv_.add_fault(fake::Fault::close(kLogin).repeat(6));

  EXPECT_EQ(getLogin(sign_in_).apiKey, std::nullopt);
  EXPECT_EQ(getLogin(sign_in_).apiKey, std::nullopt);

  EXPECT_EQ(srv_.journal(kLogin).size(), 6u);
  int missing = 0;
  for (const auto& l : log_.lines()) {
    if (l.find("DNS cache") == std::string::npos) continue;
    EXPECT_FALSE(l.starts_with("ERROR - ")) << l;
    if (l.starts_with("INFO - \u2139\uFE0F DNS cache was not deleted: the command 'zarvo-test-no-such-flush-command'"))
      ++missing;
  }
  EXPECT_EQ(missing, 1);
}

TEST_F(SignIn, ExitDuringTheRetriesEndsTheSignIn) {
  save_account();
  srv_.add_fault(fake::Fault::close(kLogin).repeat(3));
  clock_.hook = [this](const Pause&) {
    // "Exit" from the tray during the first wait.
    exiting_ = true;
    // The flag is set before the event, so whoever the event wakes already finds the exit begun.
    wake_.set();
  };

  EXPECT_EQ(getLogin(sign_in_).apiKey, std::nullopt);

  EXPECT_EQ(srv_.journal(kLogin).size(), 1u) << "no attempt after the exit began";
  auto pauses = clock_.pauses();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_TRUE(pauses[0].woken);
  // The wait was cut short at its start: no fake time passed.
  EXPECT_EQ(clock_.elapsed(), 0);
  wake_.clear();
}

TEST_F(SignIn, OneTransportFailureThenAnAnswer) {
  save_account();
  srv_.add_fault(fake::Fault::close(kLogin));

  LoginResult r = getLogin(sign_in_);

  EXPECT_EQ(r.apiKey, std::optional<std::string>(kKey));
  EXPECT_EQ(srv_.journal(kLogin).size(), 2u);
  EXPECT_EQ(wait_seconds(clock_), std::vector<std::string>{"wait 1"});
  auto lines = after_opening();
  // lines[3], the varying transport error text, is not compared here.
  ASSERT_EQ(lines.size(), 5u);
  // The service is at an address: the hosts file is left alone, the cache still flushed.
  EXPECT_EQ(lines[0], "DEBUG - hosts file left alone for 127.0.0.1: not a host name to repair");
  EXPECT_EQ(lines[1], kFlushed);
  EXPECT_EQ(lines[2], "WARNING - Temporary problem connecting to 127.0.0.1 (Attempt 1/3). Repeat in 1 s.");
  EXPECT_EQ(lines[4], "INFO - Login erfolgreich");
}

TEST_F(SignIn, UnreachableServiceIsATransportFailure) {
  save_account();
  fs::copy_file(srv_.ca_pem_path(), tmp_.path() / "ca.pem");
  settings.ca_bundle = tmp_.path() / "ca.pem";
  srv_.stop();  // the port is closed now: every connection is refused
  const LoginResult r = getLogin(sign_in_);
  EXPECT_EQ(r.apiKey, std::nullopt);
  EXPECT_EQ(r.failure, "connection refused");
  EXPECT_EQ(wait_seconds(clock_), (std::vector<std::string>{"wait 1", "wait 2"}));
  EXPECT_TRUE(settings_kept());
}

// Settings that sign in to nothing: no request, no change to the file, an empty key and the
// driver's notice.
struct UnusableCase {
  const char* name;
  std::string content;
  std::string notice;
  std::string line_prefix;
};
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableSettings : public SignIn, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableSettings, SendNothingAndKeepTheFile) {
  const UnusableCase& c = GetParam();
  spit(config(), c.content);

  LoginResult r = getLogin(sign_in_);

  EXPECT_EQ(r.apiKey, std::optional<std::string>(""));
  EXPECT_EQ(r.notice, std::optional<std::string>(c.notice));
  // The whole journal is checked, not just the login, so no other request may go out either.
  EXPECT_TRUE(srv_.journal().empty());
  EXPECT_EQ(slurp(config()), c.content);
  auto lines = log_.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(c.line_prefix); }))
      << testing::PrintToString(lines);
}

// "2O" ends in a letter; a parser that stops at the first non-digit would accept it as 2. The
// twenty nines exceed the largest unsigned 64-bit number, 18446744073709551615. With two fields
// the interval is reported as empty text.
INSTANTIATE_TEST_SUITE_P(
    Intervals, UnusableSettings,
    ::testing::Values(
        UnusableCase{"Zero", kUser + ";" + kPassword + ";0", "Sync time must be filled in",
                     "WARNING - The sync interval in config.txt (\"0\") is not a whole number of seconds"},
        UnusableCase{"LetterForADigit", kUser + ";" + kPassword + ";2O", "Sync time must be filled in",
                     "WARNING - The sync interval in config.txt (\"2O\")"},
        UnusableCase{"Overflow", kUser + ";" + kPassword + ";99999999999999999999", "Sync time must be filled in",
                     "WARNING - The sync interval in config.txt (\"99999999999999999999\")"},
        UnusableCase{"TwoFields", kUser + ";" + kPassword, "Sync time must be filled in",
                     "WARNING - The sync interval in config.txt (\"\")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignIn, UnreadableSettingsSendNothingAndStayAsTheyAre) {
  save_account();
  fs::permissions(config(), fs::perms::none);
  LoginResult r;
  {
    ObeyFileModes obey;
    r = getLogin(sign_in_);
  }
  // Access has to be restored before settings_kept() reads the file.
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(r.apiKey, std::optional<std::string>(""));
  EXPECT_EQ(r.notice, std::optional<std::string>("Error: open config.txt!"));
  EXPECT_TRUE(srv_.journal().empty());
  EXPECT_TRUE(settings_kept());
  auto lines = log_.lines();
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        "ERROR - config.txt cannot be read, going on as without settings: cannot open '" +
                            config().string() + "': Permission denied") != lines.end())
      << testing::PrintToString(lines);
}

// A refused sign-in whose settings cannot be emptied (a read-only config.txt) waits as any
// refusal does, and says so once: over ten minutes of the driver's own clock that is one
// sign-in per 30 s, not one every few seconds.
TEST_F(SignIn, RefusalWithAReadOnlyFileSignsInTwiceAMinute) {
  ASSERT_TRUE(save_config(settings.workdir, kUser, "wrong", "300"));
  log_.notifications();
  const std::string before = slurp(config());
  fs::permissions(config(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Driver driver(settings);
  driver.hooks().syncInfrakit = [](Pass&) {
    ADD_FAILURE() << "no iteration without a key";
    return PassOutcome::Failed;
  };
  // The login loop gets no key and so never reaches an iteration; the exit flag raised here is
  // what ends it.
  clock_.hook = [&](const Pause&) {
    if (clock_.elapsed() >= 600) driver.exiting = true;  // ends the login step
  };
  {
    ObeyFileModes obey;  // the driver loop runs on this thread
    driver.getStarted();
  }
  clock_.hook = nullptr;  // it refers to the driver, which ends with this test
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write);

  const auto logins = srv_.journal(kLogin).size();
  // 600 s at one sign-in per 30 s gives 20. A retry every 5 s would give about 120 and fail the
  // upper bound.
  EXPECT_GE(logins, 19u);
  EXPECT_LE(logins, 21u);  // 600 s / 30 s, give or take the edges
  EXPECT_EQ(slurp(config()), before);
  auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) {
                            return l.starts_with("ERROR - config.txt cannot be emptied after the refused sign-in: ");
                          }),
            1);
  // The refusal is logged at every sign-in, unlike the message about the file, which appears once
  // in the whole run.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO - Login fehlgeschlagen: Anmeldedaten sind ungueltig."),
            static_cast<long>(logins));
}

// after_opening() does not fit here, because the user name is empty and the interval is 0.
TEST_F(SignIn, WithoutSettingsNothingIsSent) {
  LoginResult r = getLogin(sign_in_);

  EXPECT_EQ(r.apiKey, std::optional<std::string>(""));
  EXPECT_EQ(r.interval, "0");
  EXPECT_TRUE(srv_.journal().empty());
  EXPECT_TRUE(settings_emptied());
  // The warning goes straight to the file, the other two through the window's queue, so
  // their order in the file depends on when the queue is drained.
  EXPECT_THAT(log_.lines(), ::testing::UnorderedElementsAre(
                                "INFO - Username: ", "INFO - Sync interval: 0 s",
                                "WARNING - Login fehlgeschlagen, Benutzername oder Passwort falsch eingegeben"));
  // That warning went to the file only, not to the window's store.
  for (const auto& rec : stored_records()) EXPECT_EQ(rec.message.find("Login fehlgeschlagen"), std::string::npos);
}

TEST_F(SignIn, PasswordThatDoesNotOpenKeepsTheSettingsAndSendsNothing) {
  save_account();
  // Without the key file the protected password cannot be opened. This counts as a failed sign-in,
  // not as missing settings: the key has no value, and the file stays because the service refused
  // nothing.
  fs::remove(key_file());

  LoginResult r = getLogin(sign_in_);

  EXPECT_EQ(r.apiKey, std::nullopt);
  EXPECT_TRUE(srv_.journal().empty());
  EXPECT_TRUE(settings_kept());
  auto lines = after_opening();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR - The saved password cannot be read (")) << lines[0];
}

// While the service is down the driver makes one sign-in (its three connection attempts)
// per cycle and waits once: 1 s and 2 s between the attempts, then the driver's 30 s. Its
// line says what happened.
TEST_F(SignIn, OutageGivesOneSignInAndOneWaitPerCycle) {
  save_account();
  fs::copy_file(srv_.ca_pem_path(), tmp_.path() / "ca.pem");
  settings.ca_bundle = tmp_.path() / "ca.pem";
  srv_.stop();  // every connection is refused
  Driver driver(settings);
  driver.hooks().syncInfrakit = [](Pass&) {
    ADD_FAILURE() << "no iteration without a key";
    return PassOutcome::Failed;
  };
  clock_.hook = [&](const Pause&) {
    // The fourth cycle's pause: the login step ends after it.
    if (clock_.elapsed() >= 3 * 33 + 3) driver.exiting = true;
  };
  driver.getStarted();
  clock_.hook = nullptr;

  std::vector<std::string> want;
  for (int cycle = 0; cycle < 4; ++cycle) want.insert(want.end(), {"wait 1", "wait 2", "wait 30"});
  EXPECT_EQ(wait_seconds(clock_), want);
  const auto lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR - Login failed! Network permanent error or bad credentials. Sleep for 30 sec. "
                       "(connection refused)"),
            4);
}

// A busy sign-in is not sent again at once: its Retry-After lengthens the driver's one pause
// (at most ZARVO_RETRY_AFTER_MAX), and the line says so.
TEST_F(SignIn, RetryAfterOfABusySignInLengthensTheDriversPause) {
  save_account();
  settings.retry_after_max = 100;
  for (const char* retry_after : {"90", "500"}) {
    auto f = fake::Fault::answer(kLogin, 503, R"({"message":"maintenance"})");
    f.headers.emplace_back("Retry-After", retry_after);
    srv_.add_fault(f);
  }
  Driver driver(settings);
  driver.hooks().syncInfrakit = [&](Pass&) {
    driver.condition.set();
    return PassOutcome::EndedEarly;
  };
  driver.getStarted();

  EXPECT_EQ(srv_.journal(kLogin).size(), 3u);  // two busy answers, then the key
  EXPECT_EQ(wait_seconds(clock_), (std::vector<std::string>{"wait 90", "wait 100", "wait 1"}));
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR - Login failed! Network permanent error or bad credentials. Sleep for 30 sec. "
                      "(HTTP status 503; the service asked to wait, next try in 90 s)"),
            lines.end());
}

TEST_F(SignIn, DriverSignsInAndHandsTheKeyToTheIteration) {
  save_account();
  std::vector<std::string> intervals;
  Driver driver(settings);
  // Stands in for the sync iteration and records the interval it is handed; the single entry
  // expected below also proves that it ran once.
  driver.hooks().syncInfrakit = [&](Pass& pass) {
    intervals.push_back(pass.session.sync);
    driver.condition.set();
    return PassOutcome::EndedEarly;
  };
  driver.getStarted();

  EXPECT_EQ(intervals, std::vector<std::string>{"300"});
  EXPECT_EQ(driver.session().apiKey, std::optional<std::string>(kKey));
  // The session keeps both forms of the name: the part before the '@' and the full one.
  EXPECT_EQ(driver.session().username, "op1");
  EXPECT_EQ(driver.session().username_full, kUser);
  EXPECT_EQ(srv_.journal(kLogin).size(), 1u);
}

}  // namespace
}  // namespace zarvo::test
