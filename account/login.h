// The settings file config.txt and the sign-in to the service.
//
// config.txt holds one line "user;protected password;interval" without a line break. Every
// read is fresh (nothing is cached); every write replaces the whole file in one step.
#pragma once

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

// Reads config.txt of the working folder; logs nothing. Throws std::runtime_error when the
// file exists but cannot be read.
Config getConfig();

// Reads config.txt and signs in, with up to MAX_CONNECTION_ATTEMPTS connection attempts.
LoginResult getLogin();

// Empties config.txt (creating it when missing); returns an empty user name and password.
LoginData resetLogin();

// The save rules of the settings form: checks in order, then writes the file and notifies
// "Saved!" or "Error: open config.txt!". Returns true when the file was written.
bool save_config(const std::string& username, const std::string& password, const std::string& interval);

}  // namespace zarvo
