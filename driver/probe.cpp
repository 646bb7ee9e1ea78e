/*
 * Logs whether the service answers. The host cut from the base URL labels the line, and a single
 * GET ends either in a status or in an exception, each turned into one log entry.
 */
#include "driver/probe.h"

#include <exception>

#include "log/logger.h"

namespace zarvo {

std::string url_host(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

void probe_service(const http::Config& net, const std::string& baseUrl) {
  const std::string host = url_host(baseUrl);
  try {
    http::Request req = http::get(baseUrl + "/v1");
    req.timeouts = http::Timeouts{kProbeTimeout, kProbeTimeout, kProbeTimeout};
    http::Response r = http::request(net, req);
    // The status is not tested: a returned 503 is logged as "OK503", and only an exception takes
    // the error branch.
    log_window(Level::Info, host + " → OK" + std::to_string(r.status));
  } catch (const std::exception& e) {
    log_window(Level::Error, host + " → Error:" + e.what());
  }
}

}  // namespace zarvo
