#include "platform/proxy.h"

namespace zarvo::proxy {

Route route_for_url(const std::string& url) { return route_from_environment(url); }

void reread_system_settings() {}

}  // namespace zarvo::proxy
