#include "account/login.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/host.h"
#include "client/http.h"
#include "platform/clock.h"
#include "platform/replace_file.h"
#include "platform/secret.h"
#include "log/logger.h"

namespace zarvo {

namespace {

// What config.txt holds, before the callers apply their own markers.
struct StoredSettings {
  bool present = false;  // the file holds at least one ";"
  std::string username;
  std::string password;  // unprotected
  std::optional<std::string> interval;
  // The third field when it is there but not a usable number of seconds.
  std::optional<std::string> bad_interval;
  // A protected field that does not open (key file lost or replaced): the password is
  // unknown, the file itself is fine and is kept so the user only retypes the password.
  std::optional<std::string> password_fault;
};

StoredSettings read_settings(const std::filesystem::path& workdir) {
  StoredSettings s;
  std::string text;
  try {
    text = read_file(config_path(workdir));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return s;
    throw;
  }
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = text.find(';', start);
    fields.push_back(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (fields.size() < 2) return s;

  s.present = true;
  s.username = fields[0];
  if (is_protected_secret(fields[1])) {
    try {
      s.password = unprotect_secret(fields[1]);
    } catch (const SecretError& e) {
      s.password_fault = e.what();
    }
  } else {
    s.password = fields[1];
  }
  // A file of two fields (no interval) is not what a save writes: user and password are
  // used, the interval counts as not configured.
  if (fields.size() >= 3) {
    if (sync_interval_seconds(fields[2]))
      s.interval = fields[2];
    else
      s.bad_interval = fields[2];
  }
  return s;
}

// Empties config.txt after a refusal. A file that cannot be written (read-only, a folder
// without write rights) is logged, and the refusal stands: the caller waits as for any.
void reset_after_refusal(SignIn& sign_in) {
  try {
    resetLogin(sign_in.settings.workdir);
    sign_in.last_reset_failure.clear();
  } catch (const std::system_error& e) {
    const bool repeated = sign_in.last_reset_failure == e.what();
    sign_in.last_reset_failure = e.what();
    log_window(repeated ? Level::Debug : Level::Error,
               std::string("config.txt cannot be emptied after the refused sign-in: ") + e.what());
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  return t;
}

// "app.infrakit.com" for "https://App.Infrakit.com/kuura": the URL's host in lower case.
std::string lower_host(const std::string& url) {
  std::string host = http::url_host(url);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool json_is_403(const nlohmann::json& v) { return v.is_number() && v.get<double>() == 403.0; }

// Waits `seconds` unless "Sync now" or "Exit" wakes the sign-in first.
void pause(SignIn& sign_in, double seconds) { sign_in.settings.clock->wait(sign_in.wake, seconds); }

}  // namespace

std::optional<long> sync_interval_seconds(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;  // overflow
  if (value < 1 || value > kMaxSyncInterval) return std::nullopt;
  return value;
}

LoginVerdict judge_login_answer(long status, const std::string& body) {
  LoginVerdict v;
  if (status == 200) {
    nlohmann::json json;
    try {
      json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
      // A page of a captive portal or a proxy: it says nothing about the credentials.
      v.line = "Login fehlgeschlagen";
      return v;
    }
    const bool is_object = json.is_object();
    if (is_object && json.contains("login") && json["login"].is_boolean() && json["login"].get<bool>()) {
      v.kind = LoginVerdict::Kind::Success;
      v.error_level = false;
      v.line = "Login erfolgreich";
      // A key that is missing, not text or empty is no key: the driver reads an empty key
      // as "no credentials configured".
      if (json.contains("apiKey") && json["apiKey"].is_string() && !json["apiKey"].get<std::string>().empty())
        v.apiKey = json["apiKey"].get<std::string>();
      return v;
    }
    if (is_object && json.contains("errorCode") && json_is_403(json["errorCode"])) {
      v.kind = LoginVerdict::Kind::Refused;
      v.error_level = false;
      v.line = "Login fehlgeschlagen: Anmeldedaten sind ungueltig.";
      return v;
    }
    v.line = "Login failed. Status: " + std::to_string(status);
    return v;
  }
  if (status == 502) {
    v.line = "Server temporarily unavailable (Code: 502).";
    return v;
  }
  v.line = "Login fehlgeschlagen HTTP Status Code: " + std::to_string(status);
  // Only these two statuses speak about the credentials; a redirect, a missing page, a rate
  // limit or a server fault leaves the account as it is.
  if (status == 401 || status == 403) v.kind = LoginVerdict::Kind::Refused;
  return v;
}

std::filesystem::path config_path(const std::filesystem::path& workdir) {
  return workdir.empty() ? std::filesystem::path("config.txt") : workdir / "config.txt";
}

Config getConfig(const std::filesystem::path& workdir) {
  StoredSettings s = read_settings(workdir);
  if (!s.present) return Config{};
  return Config{s.username, s.password, s.interval};
}

Config getConfigOrNone(const std::filesystem::path& workdir) {
  try {
    return getConfig(workdir);
  } catch (const std::system_error& e) {
    log_window(Level::Error, std::string("config.txt cannot be read, going on as without settings: ") + e.what());
    return Config{};
  }
}

LoginData resetLogin(const std::filesystem::path& workdir) {
  replace_private_file(config_path(workdir), "");
  return LoginData{};
}

bool save_config(const std::filesystem::path& workdir, const std::string& username, const std::string& password,
                 const std::string& interval) {
  // A ";" would shift the fields on the next read: the password would be taken for the user
  // name's tail and the protected password for the interval.
  if (username.empty() || username.find(';') != std::string::npos) {
    showNotification("Username is not valid.");
    return false;
  }
  if (password.empty()) {
    showNotification("The password must be filled in");
    return false;
  }
  if (interval.empty() || interval == "-1") {
    showNotification("Sync time must be filled in");
    return false;
  }
  // "2O" or "0" would be saved and the agent would sync every second.
  const auto seconds = sync_interval_seconds(interval);
  if (!seconds) {
    showNotification("Sync time must be a whole number of seconds from 1 to " + std::to_string(kMaxSyncInterval));
    return false;
  }

  std::string protected_password;
  try {
    protected_password = protect_secret(password);
  } catch (const SecretError& e) {
    log_window(Level::Error, std::string("The password cannot be protected, config.txt stays as it was: ") + e.what());
    showNotification("Error: open config.txt!");
    return false;
  }
  try {
    replace_private_file(config_path(workdir), username + ";" + protected_password + ";" + std::to_string(*seconds));
  } catch (const std::system_error& e) {
    std::cout << "error open config.txt" << std::endl;
    log_window(Level::Error, std::string("config.txt stays as it was: ") + e.what());
    showNotification("Error: open config.txt!");
    return false;
  }
  showNotification("Saved!");
  return true;
}

LoginResult getLogin(SignIn& sign_in) {
  const Settings& settings = sign_in.settings;
  LoginResult result;
  StoredSettings s;
  try {
    s = read_settings(settings.workdir);
  } catch (const std::system_error& e) {
    // Nothing is known about the account; the file stays as it is for the user to mend.
    log_window(Level::Info, "Username: ");
    log_window(Level::Info, "Sync interval: 0 s");
    log_window(Level::Error, std::string("config.txt cannot be read, going on as without settings: ") + e.what());
    result.apiKey = std::string();
    result.notice = "Error: open config.txt!";
    return result;
  }
  result.interval = s.interval.value_or("0");

  log_window(Level::Info, "Username: " + s.username);
  log_window(Level::Info, "Sync interval: " + result.interval + " s");

  result.login = LoginData{s.username, s.password};

  if (s.password_fault) {
    log_window(Level::Error, "The saved password cannot be read (" + *s.password_fault +
                                 "). Enter the password again and save the settings.");
    result.apiKey = std::nullopt;
    result.failure = "the saved password cannot be read";
    return result;
  }

  if (s.username.empty() || s.password.empty()) {
    log_file_only(Level::Warning, "Login fehlgeschlagen, Benutzername oder Passwort falsch eingegeben");
    reset_after_refusal(sign_in);
    result.apiKey = std::string();
    return result;
  }

  if (!s.interval) {
    // An interval of "0", "2O" or an overflow would sync every second (or never again); the
    // account itself is fine and stays.
    log_window(Level::Warning, "The sync interval in config.txt (\"" + printable(s.bad_interval.value_or("")) +
                                   "\") is not a whole number of seconds from 1 to " +
                                   std::to_string(kMaxSyncInterval) + ": set it in the settings window.");
    result.apiKey = std::string();
    result.notice = "Sync time must be filled in";
    return result;
  }

  result.apiKey = std::nullopt;
  const std::string host = lower_host(settings.baseUrl);
  const http::Config net = settings.http(nullptr);
  http::Request request = http::post_form(settings.baseUrl + "/apilogin.json",
                                          {{"username", s.username}, {"password", s.password}});
  http::Timeouts timeouts;
  timeouts.connect = 15;
  timeouts.total = 15;  // the whole answer, however slowly it trickles
  request.timeouts = timeouts;
  request.wait_retry_after = false;  // the driver paces the sign-ins

  std::optional<http::Response> answer;
  for (int k = 0; k < MAX_CONNECTION_ATTEMPTS; ++k) {
    if (sign_in.exiting) return result;
    try {
      answer = http::request(net, request);
      break;
    } catch (const http::TransportError& e) {
      if (k == MAX_CONNECTION_ATTEMPTS - 1) {
        log_window(Level::Error, "Persistent CONNECTION problem after " + std::to_string(MAX_CONNECTION_ATTEMPTS) +
                                     " attempts: " + e.what());
        log_window(Level::Error, "Internet Connection failed. Sleep for 30 sec.");
        if (sign_in.on_unreachable) sign_in.on_unreachable();  // shown now, not only after the pause
        // The 30 s are the driver's pause after the failed sign-in; waiting here as well
        // would stack two pauses per cycle.
        result.failure = http::failure_kind(e);
        return result;
      }
      remove_hosts_entry(host, get_hosts_path(settings.hosts_file));
      flush_dns_cache(settings.resolver_flush_command, sign_in.dns_flush);
      const int delay = 1 << k;
      log_window(Level::Warning, "Temporary problem connecting to " + host + " (Attempt " + std::to_string(k + 1) +
                                     "/" + std::to_string(MAX_CONNECTION_ATTEMPTS) + "). Repeat in " +
                                     std::to_string(delay) + " s.");
      log_window(Level::Warning, e.what());
      pause(sign_in, delay);
    }
  }

  const LoginVerdict verdict = judge_login_answer(answer->status, answer->body);
  log_window(verdict.error_level ? Level::Error : Level::Info, verdict.line);
  switch (verdict.kind) {
    case LoginVerdict::Kind::Success:
      result.apiKey = verdict.apiKey;
      if (!result.apiKey) result.failure = "the answer holds no API key";
      break;
    case LoginVerdict::Kind::Refused:
      reset_after_refusal(sign_in);
      result.refused = true;
      result.failure = "credentials refused (HTTP status " + std::to_string(answer->status) + ")";
      break;
    case LoginVerdict::Kind::Kept:
      if (answer->status != 200)
        result.failure = "HTTP status " + std::to_string(answer->status);
      else if (verdict.line == "Login fehlgeschlagen")
        result.failure = "answer not understood (HTTP status 200, not JSON)";
      else
        result.failure = "login not granted (HTTP status 200)";
      break;
  }
  return result;
}

}  // namespace zarvo
