// The settings file config.txt and the sign-in to the service.
//
// config.txt holds one line "user;protected password;interval" without a line break. Every
// read is fresh (nothing is cached); every write replaces the whole file in one step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zarvo {

inline constexpr int MAX_CONNECTION_ATTEMPTS = 3;

// What getConfig() gives. `interval` is the third field's text, or nothing for the marker -1
// (no usable settings: file missing, or without any ";").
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
};

// config.txt of the working folder (shared.workdir).
std::filesystem::path config_path();

// Reads config.txt; logs nothing, touches no network. Missing file or no ";": user and
// password "", interval absent (the marker -1). Two fields: user and password, interval
// absent. Three or more: fields 1 to 3. A protected password that does not open with this
// user's key gives an empty password. Throws std::system_error when the file exists but
// cannot be read.
Config getConfig();

// Reads config.txt and signs in at shared.baseUrl + "/apilogin.json", with up to
// MAX_CONNECTION_ATTEMPTS connection attempts; between them it removes the service host from
// the hosts file and flushes the DNS cache, and waits 1 s, then 2 s. After the last failed
// attempt it sleeps 30 s. All pauses go through clock(). Blocks the calling thread (the
// driver's). config.txt is emptied when the file lacks a user name or a password (then the
// key is empty text), when a 200 answer is not JSON or carries "errorCode" 403, and on a
// status below 500 other than 200. Transport failures, 5xx answers and other refusals keep
// the file. Throws what getConfig throws, and std::system_error when emptying fails.
LoginResult getLogin();

// Empties config.txt in one step (creating it when missing); returns an empty user name and
// password. Throws std::system_error when the file cannot be written.
LoginData resetLogin();

// The save rules of the settings form, checked in this order: a user name that is empty or
// holds ";" gives "Username is not valid.", an empty password "The password must be filled
// in", an interval that is empty or "-1" "Sync time must be filled in". Then the file is
// replaced in one step by user;protected password;interval and "Saved!" is notified; when
// it cannot be written, "error open config.txt" goes to standard output, "Error: open
// config.txt!" is notified and the old file stays. Returns true when the file was written.
bool save_config(const std::string& username, const std::string& password, const std::string& interval);

}  // namespace zarvo
