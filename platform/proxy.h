// Which proxy an HTTP(S) request takes: the platform's proxy settings for one address.
//
// Linux: the usual variables, as libcurl and most tools read them: `https_proxy`/`HTTPS_PROXY`
// for https://, `http_proxy` for http:// (the upper-case form is not read: a CGI-style
// environment can set it from a request header), then `all_proxy`/`ALL_PROXY`; the lower-case
// form wins. `no_proxy`/`NO_PROXY` lists hosts reached directly. (Windows' variable names have
// no case: there the two spellings are one variable.)
//
// Windows: the same variables when any of them is set (an explicit choice for this process),
// else the user's system proxy settings (WinHTTP's view of them: a fixed proxy with its bypass
// list, an auto-config script or auto-detection).
#pragma once

#include <string>
#include <string_view>

namespace zarvo::proxy {

struct Route {
  // The proxy as a URL for libcurl ("http://user:pass@host:port"); empty: direct.
  std::string proxy;
  // The bypass list in libcurl's form (comma-separated hosts and domain suffixes, "*" for all),
  // which the redirects of a call that started through `proxy` keep to. Empty: none.
  std::string no_proxy;
  // Where the choice came from, for the log: "https_proxy", "Windows proxy settings", ...
  std::string source;
};

// The route for `url` (an http:// or https:// address). Reads the environment (and on Windows
// the system settings) at every call; cheap on Linux, cached for a minute on Windows.
Route route_for_url(const std::string& url);

// The next route_for_url() reads the system settings anew (Windows; nothing to do on Linux).
void reread_system_settings();

// The platform-independent rules, exposed for tests.

// The route the proxy variables give for `url`, as they stand in the environment.
Route route_from_environment(const std::string& url);

// True when `host` (no port, no brackets) is named by the no_proxy list `list`: "*" names
// every host; an entry names the host itself and, as a domain, every host below it (a
// leading "." or "*." is allowed); an IP address entry with "/bits" names that network; an
// entry's ":port" is ignored. Case-insensitive. Separators: commas and blanks.
bool no_proxy_matches(std::string_view host, std::string_view list);

// True when `host` is named by a Windows bypass list (ProxyOverride, entries separated by ";"
// or blanks): "*"-wildcards over the whole host ("*.example.com", "192.168.*"), and "<local>"
// for every host name without a dot. Case-insensitive. An entry with a scheme or port
// ("https://x", "x:8080") is matched on its host part.
bool windows_bypass_matches(std::string_view host, std::string_view list);

// The proxy a Windows proxy list (ProxyServer) names for `scheme` ("http" or "https"): the
// list is either one "host:port" for every scheme or per-scheme entries "http=h:p;https=h:p"
// (then the scheme's own entry, else none; a "socks=" entry is taken when nothing else is
// given). The result is a URL for libcurl ("http://h:p", "socks4://h:p"); empty: none.
std::string proxy_from_windows_list(std::string_view list, std::string_view scheme);

// `proxy` as it may be logged: scheme, host and port, without user or password.
std::string shown(std::string_view proxy);

// For the platform files: whether any proxy variable is set, and a URL's host and scheme in
// lower case.
bool any_proxy_variable();
std::string url_host_of(std::string_view url);
std::string url_scheme_of(std::string_view url);

}  // namespace zarvo::proxy
