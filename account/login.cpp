#include "account/login.h"

#include <cctype>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/host.h"
#include "client/http.h"
#include "platform/clock.h"
#include "platform/replace_file.h"
#include "platform/secret.h"
#include "shell/shared.h"
#include "ui/logger.h"

namespace zarvo {

namespace {

// What config.txt holds, before the callers apply their own markers.
struct StoredSettings {
  bool present = false;  // the file holds at least one ";"
  std::string username;
  std::string password;  // unprotected
  std::optional<std::string> interval;
  // A protected field that does not open (key file lost or replaced): the password is
  // unknown, the file itself is fine and is kept so the user only retypes the password.
  std::optional<std::string> password_fault;
};

StoredSettings read_settings() {
  StoredSettings s;
  std::string text;
  try {
    text = read_file(config_path());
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
  if (fields.size() >= 3) s.interval = fields[2];
  return s;
}

// "app.infrakit.com" for "https://app.infrakit.com/kuura"; lower case, without port or
// credentials, brackets dropped from an IPv6 literal.
std::string url_host(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool json_is_403(const nlohmann::json& v) { return v.is_number() && v.get<double>() == 403.0; }

}  // namespace

std::filesystem::path config_path() {
  return shared.workdir.empty() ? std::filesystem::path("config.txt") : shared.workdir / "config.txt";
}

Config getConfig() {
  StoredSettings s = read_settings();
  if (!s.present) return Config{};
  return Config{s.username, s.password, s.interval};
}

LoginData resetLogin() {
  replace_file(config_path(), "");
  return LoginData{};
}

bool save_config(const std::string& username, const std::string& password, const std::string& interval) {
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

  std::string protected_password;
  try {
    protected_password = protect_secret(password);
  } catch (const SecretError& e) {
    log_window(Level::Error, std::string("The password cannot be protected, config.txt stays as it was: ") + e.what());
    showNotification("Error: open config.txt!");
    return false;
  }
  try {
    replace_file(config_path(), username + ";" + protected_password + ";" + interval);
  } catch (const std::system_error& e) {
    std::cout << "error open config.txt" << std::endl;
    log_window(Level::Error, std::string("config.txt stays as it was: ") + e.what());
    showNotification("Error: open config.txt!");
    return false;
  }
  showNotification("Saved!");
  return true;
}

LoginResult getLogin() {
  StoredSettings s = read_settings();
  LoginResult result;
  result.interval = s.interval.value_or("0");

  log_window(Level::Info, "Username: " + s.username);
  log_window(Level::Info, "Sync interval: " + result.interval + " s");

  result.login = LoginData{s.username, s.password};

  if (s.password_fault) {
    log_window(Level::Error, "The saved password cannot be read (" + *s.password_fault +
                                 "). Enter the password again and save the settings.");
    result.apiKey = std::nullopt;
    return result;
  }

  if (s.username.empty() || s.password.empty()) {
    log_file_only(Level::Warning, "Login fehlgeschlagen, Benutzername oder Passwort falsch eingegeben");
    resetLogin();
    result.apiKey = std::string();
    return result;
  }

  result.apiKey = std::nullopt;
  const std::string host = url_host(shared.baseUrl);
  http::Request request = http::post_form(shared.baseUrl + "/apilogin.json",
                                          {{"username", s.username}, {"password", s.password}});
  http::Timeouts timeouts;
  timeouts.connect = 15;
  timeouts.total = 15;  // the whole answer, however slowly it trickles
  request.timeouts = timeouts;

  std::optional<http::Response> answer;
  for (int k = 0; k < MAX_CONNECTION_ATTEMPTS; ++k) {
    try {
      answer = http::request(request);
      break;
    } catch (const http::TransportError& e) {
      if (k == MAX_CONNECTION_ATTEMPTS - 1) {
        log_window(Level::Error, "Persistent CONNECTION problem after " + std::to_string(MAX_CONNECTION_ATTEMPTS) +
                                     " attempts: " + e.what());
        log_window(Level::Error, "Internet Connection failed. Sleep for 30 sec.");
        clock().sleep(30);
        return result;
      }
      remove_hosts_entry(host);
      flush_dns_cache();
      const int delay = 1 << k;
      log_window(Level::Warning, "Temporary problem connecting to " + host + " (Attempt " + std::to_string(k + 1) +
                                     "/" + std::to_string(MAX_CONNECTION_ATTEMPTS) + "). Repeat in " +
                                     std::to_string(delay) + " s.");
      log_window(Level::Warning, e.what());
      clock().sleep(delay);
    }
  }

  const long status = answer->status;
  if (status == 200) {
    nlohmann::json body;
    try {
      body = nlohmann::json::parse(answer->body);
    } catch (const nlohmann::json::exception&) {
      log_window(Level::Error, "Login fehlgeschlagen");
      resetLogin();
      return result;
    }
    const bool is_object = body.is_object();
    if (is_object && body.contains("login") && body["login"].is_boolean() && body["login"].get<bool>()) {
      log_window(Level::Info, "Login erfolgreich");
      // A key that is missing, not text or empty is no key: the driver reads an empty key
      // as "no credentials configured".
      if (body.contains("apiKey") && body["apiKey"].is_string() && !body["apiKey"].get<std::string>().empty())
        result.apiKey = body["apiKey"].get<std::string>();
      return result;
    }
    if (is_object && body.contains("errorCode") && json_is_403(body["errorCode"])) {
      log_window(Level::Info, "Login fehlgeschlagen: Anmeldedaten sind ungueltig.");
      resetLogin();
      return result;
    }
    log_window(Level::Error, "Login failed. Status: " + std::to_string(status));
    return result;
  }
  if (status == 502) {
    log_window(Level::Error, "Server temporarily unavailable (Code: 502).");
    return result;
  }
  log_window(Level::Error, "Login fehlgeschlagen HTTP Status Code: " + std::to_string(status));
  // A server fault says nothing about the account: the settings stay for the next try.
  if (status < 500) resetLogin();
  return result;
}

}  // namespace zarvo
