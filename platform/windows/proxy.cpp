#include "platform/proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <map>
#include <mutex>

#include "platform/windows/win_util.h"

namespace zarvo::proxy {
namespace {

constexpr auto kCacheFor = std::chrono::minutes(1);

struct Owned {
  LPWSTR p = nullptr;
  ~Owned() {
    if (p) ::GlobalFree(p);
  }
  std::string text() const { return p ? win::narrow(p) : std::string(); }
};

// The user's fixed proxy and its bypass list as the registry holds them (the values the
// settings dialog writes), for when WinHTTP gives no view of its own.
struct Fixed {
  bool enabled = false;
  std::string server;
  std::string bypass;
};

Fixed fixed_from_registry() {
  Fixed f;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
    return f;
  DWORD enable = 0, size = sizeof enable, type = 0;
  if (::RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size) == ERROR_SUCCESS &&
      type == REG_DWORD)
    f.enabled = enable != 0;
  auto text = [key](const wchar_t* name) {
    wchar_t buf[4096];
    DWORD bytes = sizeof buf - sizeof(wchar_t), kind = 0;
    if (::RegQueryValueExW(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(buf), &bytes) != ERROR_SUCCESS ||
        (kind != REG_SZ && kind != REG_EXPAND_SZ))
      return std::string();
    buf[bytes / sizeof(wchar_t)] = L'\0';
    return win::narrow(buf);
  };
  f.server = text(L"ProxyServer");
  f.bypass = text(L"ProxyOverride");
  ::RegCloseKey(key);
  return f;
}

// A proxy list and bypass list for `url`: direct when the host is bypassed or the list names
// no proxy for the scheme.
Route route_from_lists(const std::string& url, const std::string& list, const std::string& bypass,
                       const std::string& source) {
  Route r;
  const std::string host = url_host_of(url);
  if (windows_bypass_matches(host, bypass)) {
    r.source = source + ", bypassed";
    return r;
  }
  r.proxy = proxy_from_windows_list(list, url_scheme_of(url));
  r.source = source;
  return r;
}

// What an auto-config script (or auto-detection, when `url_of_script` is empty) says for `url`;
// nothing when it cannot say.
//
// One WinHTTP session for the process, so that WinHTTP keeps a script it fetched. A network
// without auto-detection (the usual case, though Windows has it switched on by default) is
// not asked again for five minutes: each attempt can take seconds.
bool route_from_script(const std::string& url, const std::string& url_of_script, bool detect, Route& out) {
  static std::mutex m;
  static HINTERNET session = nullptr;
  static std::chrono::steady_clock::time_point detection_failed{};
  static bool detection_ever_failed = false;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(m);
    if (url_of_script.empty() && detection_ever_failed && now - detection_failed < std::chrono::minutes(5))
      return false;
    if (!session)
      session = ::WinHttpOpen(L"zarvo-infrakit", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return false;
  }
  const std::wstring wurl = win::widen(url);
  const std::wstring wscript = win::widen(url_of_script);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (!url_of_script.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = wscript.c_str();
  } else if (detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    return false;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const bool ok = ::WinHttpGetProxyForUrl(session, wurl.c_str(), &options, &info) != FALSE;
  const DWORD error = ok ? 0 : ::GetLastError();
  Owned proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  if (!ok) {
    if (url_of_script.empty() && error == ERROR_WINHTTP_AUTODETECTION_FAILED) {
      std::lock_guard<std::mutex> lock(m);
      detection_ever_failed = true;
      detection_failed = now;
    }
    return false;
  }
  const std::string source = url_of_script.empty() ? "Windows proxy auto-detection" : "Windows proxy script";
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.text().empty()) {
    out = Route{{}, {}, source + ", direct"};
    return true;
  }
  out = route_from_lists(url, proxy.text(), bypass.text(), source);
  return true;
}

Route system_route(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  const bool have = ::WinHttpGetIEProxyConfigForCurrentUser(&ie) != FALSE;
  Owned script{ie.lpszAutoConfigUrl}, list{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
  if (have && (ie.fAutoDetect || !script.text().empty())) {
    Route r;
    if (route_from_script(url, script.text(), ie.fAutoDetect != FALSE, r)) return r;
    // A script that cannot be had or run: the fixed settings, as Windows' own clients do.
  }
  if (have && !list.text().empty()) return route_from_lists(url, list.text(), bypass.text(), "Windows proxy settings");
  // No fixed proxy in WinHTTP's view: the settings as the registry holds them (some
  // systems keep only these).
  const Fixed f = fixed_from_registry();
  if (f.enabled && !f.server.empty()) return route_from_lists(url, f.server, f.bypass, "Windows proxy settings");
  return Route{};
}

// The system's answer per scheme and host, kept a minute: an auto-detection can take seconds,
// and the settings seldom change.
std::mutex cache_mutex;
std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Route>> cache;

}  // namespace

void reread_system_settings() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache.clear();
}

Route route_for_url(const std::string& url) {
  if (any_proxy_variable()) return route_from_environment(url);
  auto& m = cache_mutex;
  const std::string key = url_scheme_of(url) + "://" + url_host_of(url);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(m);
    if (auto it = cache.find(key); it != cache.end() && now - it->second.first < kCacheFor) return it->second.second;
  }
  // An auto-config script sees only scheme and host: the path and query of a storage address
  // carry its credentials.
  const std::string host = url_host_of(url);
  const std::string origin =
      url_scheme_of(url) + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + "/";
  Route r = system_route(origin);
  std::lock_guard<std::mutex> lock(m);
  cache[key] = {now, r};
  return r;
}

}  // namespace zarvo::proxy
