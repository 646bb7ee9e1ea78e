// The settings file config.txt and the sign-in to the service.
//
// config.txt holds one line "user;protected password;interval" without a line break. Every
// read is fresh (nothing is cached); every write replaces the whole file in one step.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/host.h"
#include "platform/event.h"
#include "settings/settings.h"

namespace zarvo {

inline constexpr int MAX_CONNECTION_ATTEMPTS = 3;

// The longest sync interval taken: one year. A longer one (an overflow typed by mistake)
// would never sync again.
inline constexpr long kMaxSyncInterval = 365L * 24 * 60 * 60;

// The seconds of an interval text: decimal digits, blanks and line breaks around them
// allowed, from 1 to kMaxSyncInterval. Nothing for any other text ("", "0", "-5", "2O",
// "+5", an overflow).
std::optional<long> sync_interval_seconds(std::string_view text);

// What getConfig() gives. `interval` is the third field's text, or nothing for the marker -1
// (no usable settings: file missing, without any ";", or an interval that is not a usable
// number of seconds; user and password are still given then).
struct Config {
  std::string username;
  std::string password;  // unprotected
  std::optional<std::string> interval;
};

// The form fields "username" and "password" of the sign-in.
struct LoginData {
  std::string username;
  std::string password;
};

struct LoginResult {
  LoginData login;
  // Non-empty after a successful sign-in; empty when no credentials are configured; absent
  // after any other outcome (and when a successful answer carries no "apiKey").
  std::optional<std::string> apiKey;
  std::string interval = "0";  // the third field's text, "0" when the file gives none
  // The notification the driver shows instead of "Login failed! Wrong username or
  // password." when the key is empty because of the settings file itself (no usable
  // interval, file unreadable).
  std::optional<std::string> notice = std::nullopt;
  // What kept the sign-in from a key, in a few words for the driver's log line ("connection
  // refused", "timed out", "HTTP status 503", ...); empty when there is nothing to add.
  std::string failure = std::string();
  // The service answered that the user name or the password is wrong (config.txt was
  // emptied); the key is absent then, as after a failure, but no network fault is to blame.
  bool refused = false;
};

// How the sign-in judges one answer of the login endpoint.
struct LoginVerdict {
  enum class Kind {
    Success,  // "login" true; `apiKey` holds the key when the answer gave one
    Refused,  // the service says the credentials are wrong: config.txt is emptied
    Kept,     // anything else: the settings stay for the next try
  };
  Kind kind = Kind::Kept;
  bool error_level = true;  // the log line's level: ERROR, else INFO
  std::string line;         // the log line
  std::optional<std::string> apiKey;
};

// The decision table of an answer, by status and body:
//   200, JSON object, "login" JSON true      -> Success, INFO "Login erfolgreich"
//   200, JSON, "login" not true, "errorCode" the number 403
//                                            -> Refused, INFO "Login fehlgeschlagen: Anmeldedaten sind ungueltig."
//   200, JSON, anything else                 -> Kept, ERROR "Login failed. Status: 200"
//   200, body not JSON (a captive portal)    -> Kept, ERROR "Login fehlgeschlagen"
//   502                                      -> Kept, ERROR "Server temporarily unavailable (Code: 502)."
//   401, 403                                 -> Refused, ERROR "Login fehlgeschlagen HTTP Status Code: " + status
//   any other status (3xx, 404, 429, 5xx...) -> Kept, the same ERROR line
LoginVerdict judge_login_answer(long status, const std::string& body);

// config.txt of the working folder `workdir` (the current folder when empty).
std::filesystem::path config_path(const std::filesystem::path& workdir);

// Reads config.txt; logs nothing, touches no network. Missing file or no ";": user and
// password "", interval absent (the marker -1). Two fields: user and password, interval
// absent. Three or more: fields 1 to 3, the interval absent when it is not a usable number
// of seconds (sync_interval_seconds). A protected password that does not open with this
// user's key gives an empty password. Throws std::system_error when the file exists but
// cannot be read.
Config getConfig(const std::filesystem::path& workdir);

// getConfig() for callers that go on without settings: a file that cannot be read logs
// ERROR "config.txt cannot be read, going on as without settings: " + the reason (which
// names the file) and gives the no-settings values.
Config getConfigOrNone(const std::filesystem::path& workdir);

// What the sign-in needs of its caller, the driver.
struct SignIn {
  const Settings& settings;
  Event& wake;                       // "Sync now" and "Exit" set it: a pause ends at once
  const std::atomic<bool>& exiting;  // once set, no further attempt is made
  // The service could not be reached after the last attempt (shown before the 30 s pause).
  std::function<void()> on_unreachable;
  // The last failure of emptying config.txt that was logged: the same failure again (the
  // driver retries every 30 s) goes to DEBUG only.
  std::string last_reset_failure;
  // Between the DNS flushes of all sign-ins of this driver: a missing flush command is logged once.
  DnsFlushMemory dns_flush{};
};

// Reads config.txt and signs in at baseUrl + "/apilogin.json", with up to
// MAX_CONNECTION_ATTEMPTS connection attempts; between them it removes the service host from
// the hosts file and flushes the DNS cache, and waits 1 s, then 2 s. After the last failed
// attempt it does not wait: the driver's one pause after a failed sign-in follows. Every wait
// goes through the settings' clock on `wake`, so "Sync now" and "Exit" cut it short; once
// `exiting` is set no further attempt is made. A busy answer (429, 503) is not sent again
// here: its Retry-After goes to the settings' service_busy, which the driver's pause honours.
// Blocks the calling thread (the driver's).
//
// config.txt is emptied when the file lacks a user name or a password (then the key is empty
// text) and when the service says the credentials are wrong (judge_login_answer). A file that
// cannot be emptied is logged at ERROR (once for as long as the same failure lasts) and
// counts as refused all the same. A file that cannot be read, or an interval that is not a
// usable number of seconds, sends nothing and gives an empty key with a `notice`. Never
// throws for the settings file.
LoginResult getLogin(SignIn& sign_in);

// Empties config.txt in one step (creating it when missing); returns an empty user name and
// password. Throws std::system_error when the file cannot be written.
LoginData resetLogin(const std::filesystem::path& workdir);

// The save rules of the settings form, checked in this order: a user name that is empty or
// holds ";" gives "Username is not valid.", an empty password "The password must be filled
// in", an interval that is empty or "-1" "Sync time must be filled in", any other interval
// that is not a whole number of seconds from 1 to kMaxSyncInterval "Sync time must be a
// whole number of seconds from 1 to 31536000". The interval is written without the blanks
// around its digits. Then the file is
// replaced in one step by user;protected password;interval and "Saved!" is notified; when
// it cannot be written, "error open config.txt" goes to standard output, "Error: open
// config.txt!" is notified and the old file stays. Returns true when the file was written.
bool save_config(const std::filesystem::path& workdir, const std::string& username, const std::string& password,
                 const std::string& interval);

}  // namespace zarvo
