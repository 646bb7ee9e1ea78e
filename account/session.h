// What a sign-in gives the passes that follow it: the key and its service header, the user's
// names, the interval text, and the serial number read at the start of the pass. Owned by the
// driver object; written by the driver thread only (the sign-in, then each pass's start).
#pragma once

#include <optional>
#include <string>

#include "client/http.h"

namespace zarvo {

struct Session {
  std::optional<std::string> apiKey = std::string();  // absent after a failed login
  std::string username_full;  // as configured
  std::string username;       // the part before '@'
  std::string sync = "0";     // the interval text as read from config.txt
  http::Headers hed;          // the service header of apiKey
  std::string sn;             // the PC's serial number
};

}  // namespace zarvo
