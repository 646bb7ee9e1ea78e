// Interim sign-in: reports that no credentials are configured, so the driver loop keeps
// its honest "login failed" path until the real sign-in lands.
#include "account/login.h"

#include "ui/logger.h"

namespace zarvo {

Config getConfig() { return Config{}; }

LoginResult getLogin() { return LoginResult{}; }

LoginData resetLogin() { return LoginData{}; }

bool save_config(const std::string&, const std::string&, const std::string&) {
  showNotification("Error: open config.txt!");
  return false;
}

}  // namespace zarvo
