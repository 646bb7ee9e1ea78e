#include "platform/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zarvo::proxy {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The scheme of `url` in lower case ("https"), empty when it has none.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : lower(url.substr(0, colon));
}

// The host of `url`: without scheme, credentials, port and brackets.
std::string host_of(std::string_view url) {
  if (const auto s = url.find("://"); s != std::string_view::npos) url.remove_prefix(s + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    const auto close = url.find(']');
    return lower(url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return lower(url.substr(0, url.find(':')));
}

// An IPv4 address as a number; nothing for anything else.
std::optional<std::uint32_t> ipv4(std::string_view s) {
  const auto parts = split(s, ".");
  if (parts.size() != 4 || std::count(s.begin(), s.end(), '.') != 3) return std::nullopt;
  std::uint32_t v = 0;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int n = std::stoi(std::string(p));
    if (n > 255) return std::nullopt;
    v = (v << 8) | static_cast<std::uint32_t>(n);
  }
  return v;
}

// "*" and "?" over the whole text; both sides in lower case already.
bool wildcard(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The host part of a list entry: scheme and port taken away (an IPv6 entry keeps its colons).
std::string entry_host(std::string_view entry) {
  if (const auto s = entry.find("://"); s != std::string_view::npos) entry.remove_prefix(s + 3);
  entry = entry.substr(0, entry.find('/'));
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    return lower(entry.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (std::count(entry.begin(), entry.end(), ':') == 1) entry = entry.substr(0, entry.find(':'));
  return lower(entry);
}

}  // namespace

bool no_proxy_matches(std::string_view host_in, std::string_view list) {
  const std::string host = lower(host_in);
  if (host.empty()) return false;
  for (auto raw : split(list, ", \t")) {
    std::string entry(raw);
    if (entry == "*") return true;
    // A network in CIDR form: "10.0.0.0/8".
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto net = ipv4(std::string_view(entry).substr(0, slash));
      const auto addr = ipv4(host);
      const std::string bits_text = entry.substr(slash + 1);
      if (net && addr && !bits_text.empty() && bits_text.size() <= 2 &&
          std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int bits = std::stoi(bits_text);
        if (bits > 32) continue;
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        if ((*net & mask) == (*addr & mask)) return true;
      }
      continue;
    }
    entry = entry_host(entry);
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (!entry.empty() && entry.front() == '.') {
      // ".example.com": the domain itself and everything below it.
      const std::string_view bare = std::string_view(entry).substr(1);
      if (host == bare) return true;
      if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0) return true;
      continue;
    }
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

bool windows_bypass_matches(std::string_view host_in, std::string_view list) {
  const std::string host = lower(host_in);
  if (host.empty()) return false;
  for (auto raw : split(list, "; \t\r\n")) {
    const std::string entry = lower(raw);
    if (entry == "<local>") {
      // A plain host name ("fileserver", "localhost"); an address has dots or colons.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    const std::string h = entry_host(entry);
    if (!h.empty() && wildcard(h, host)) return true;
  }
  return false;
}

std::string proxy_from_windows_list(std::string_view list, std::string_view scheme) {
  const auto entries = split(list, "; \t\r\n");
  std::string generic, own, socks;
  for (auto e : entries) {
    const auto eq = e.find('=');
    if (eq == std::string_view::npos) {
      if (generic.empty()) generic = std::string(e);
      continue;
    }
    const std::string key = lower(e.substr(0, eq));
    const std::string value(e.substr(eq + 1));
    if (value.empty()) continue;
    if (key == scheme && own.empty()) own = value;
    if (key == "socks" && socks.empty()) socks = value;
  }
  auto as_url = [](const std::string& v, const char* default_scheme) {
    return v.find("://") == std::string::npos ? std::string(default_scheme) + "://" + v : v;
  };
  if (!generic.empty()) return as_url(generic, "http");
  if (!own.empty()) return as_url(own, "http");
  if (!socks.empty()) return as_url(socks, "socks4");
  return {};
}

std::string shown(std::string_view proxy) {
  std::string scheme = "http";
  if (const auto s = proxy.find("://"); s != std::string_view::npos) {
    scheme = lower(proxy.substr(0, s));
    proxy.remove_prefix(s + 3);
  }
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  if (const auto at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  return scheme + "://" + std::string(proxy);
}

Route route_from_environment(const std::string& url) {
  const std::string scheme = scheme_of(url);
  // The lower-case form first, as libcurl reads them; no upper-case HTTP_PROXY (see the header).
  std::vector<const char*> names;
  if (scheme == "https") names = {"https_proxy", "HTTPS_PROXY"};
  else if (scheme == "http") names = {"http_proxy"};
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  Route r;
  for (const char* name : names) {
    std::string v = env(name);
    if (v.empty()) continue;
    r.proxy = v.find("://") == std::string::npos ? "http://" + v : v;
    r.source = name;
    break;
  }
  if (r.proxy.empty()) return r;
  std::string bypass = env("no_proxy");
  if (bypass.empty()) bypass = env("NO_PROXY");
  if (!bypass.empty() && no_proxy_matches(host_of(url), bypass)) {
    r.proxy.clear();
    r.source = env("no_proxy").empty() ? "NO_PROXY" : "no_proxy";
    return r;
  }
  r.no_proxy = bypass;
  return r;
}

bool any_proxy_variable() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
    if (!env(name).empty()) return true;
  return false;
}

std::string url_host_of(std::string_view url) { return host_of(url); }
std::string url_scheme_of(std::string_view url) { return scheme_of(url); }

}  // namespace zarvo::proxy
