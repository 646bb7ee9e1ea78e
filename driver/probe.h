// The reachability probe of the start-up: one plain request to the service that only logs.
#pragma once

#include <string>

#include "client/http.h"

namespace zarvo {

// The probe's time-out in seconds.
inline constexpr double kProbeTimeout = 8.0;

// The host name of a URL: "app.example.com" for "https://app.example.com:8443/kuura", without
// port or brackets; the URL itself when it has no "scheme://".
std::string url_host(const std::string& url);

// The reachability probe: GET baseUrl + "/v1" with a kProbeTimeout time-out and no service
// header. Logs INFO host + " → OK" + status for any answer, ERROR host + " → Error:" + failure;
// its outcome changes nothing.
void probe_service(const http::Config& net, const std::string& baseUrl);

}  // namespace zarvo
