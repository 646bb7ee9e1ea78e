// The user's proxy settings of Windows, as the per-user registry holds them (ProxyEnable,
// ProxyServer, ProxyOverride): the agent's client takes its route from them when no proxy
// variable is set. Windows only.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "client/fixture.h"
#include "platform/proxy.h"
#include "support/connect_proxy.h"

namespace zarvo {
namespace {

// The proxy variables unset for the test's life, so the system settings decide.
class NoVariables {
 public:
  // Each value is saved before its variable is removed; names that were not set are kept as
  // nullopt, so the destructor leaves them unset.
  NoVariables() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // Copied into a string at once, because the pointer from getenv need not stay valid after
      // the environment changes.
      old_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~NoVariables() {
    for (std::size_t i = 0; i < old_.size(); ++i)
      if (old_[i]) ::setenv(kNames[i], old_[i]->c_str(), 1);
  }

 private:
  // old_ is filled in this order and read back by the same index, so old_[i] belongs to kNames[i].
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                                           "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> old_;
};

// Per-user proxy settings written into the registry for this process alone: HKEY_CURRENT_USER
// is mapped onto a key of its own while the object lives, so that the other programs of the
// same Wine prefix (run at the same time) keep their settings.
class UserProxySettings {
 public:
  UserProxySettings(DWORD enable, const std::wstring& server, const std::wstring& bypass) {
    // The process id keeps test processes running side by side on separate keys.
    path_ = L"Software\\zarvo-infrakit-tests\\proxy-" + std::to_wstring(::GetCurrentProcessId());
    // The key is created under the real HKEY_CURRENT_USER first; once the override succeeds, paths
    // below HKEY_CURRENT_USER resolve beneath root_.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_, nullptr) !=
            ERROR_SUCCESS ||
        ::RegOverridePredefKey(HKEY_CURRENT_USER, root_) != ERROR_SUCCESS)
      throw std::runtime_error("cannot map HKEY_CURRENT_USER");
    HKEY key = nullptr;
    // The mapping is already in force, so this creates the key beneath root_ and not among the
    // user's own settings.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                          nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
      throw std::runtime_error("cannot write the Internet Settings key");
    ::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    // The registry wants the size in bytes with the closing null: "<local>" has 7 characters, so
    // (7 + 1) * 2 = 16 bytes.
    auto text = [key](const wchar_t* name, const std::wstring& v) {
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    };
    text(L"ProxyServer", server);
    text(L"ProxyOverride", bypass);
    ::RegCloseKey(key);
    proxy::reread_system_settings();
  }
  // The mapping must go first: path_ was created under the real HKEY_CURRENT_USER and would
  // otherwise be looked up beneath root_ itself. The reread comes last, when the test's key is
  // gone.
  ~UserProxySettings() {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegCloseKey(root_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    proxy::reread_system_settings();
  }
  // A copy would close root_ and delete the tree a second time.
  UserProxySettings(const UserProxySettings&) = delete;
  UserProxySettings& operator=(const UserProxySettings&) = delete;

 private:
  std::wstring path_;
  HKEY root_ = nullptr;
};

// Widens char by char, which is right for ASCII only; the callers pass just host, port and scheme
// text.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class WindowsProxy : public test::ServiceTest {
 protected:
  NoVariables clean;
};

TEST_F(WindowsProxy, TheUserSettingsRouteTheCalls) {
  test::ConnectProxy proxy;
  const std::string hostport = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string by_address = "https://127.0.0.1:" + std::to_string(srv.port()) + "/kuura/v1/projects";
  // Same service and port as by_address; only the spelling of the host differs, which is what
  // "<local>" decides on.
  const std::string by_name = "https://localhost:" + std::to_string(srv.port()) + "/kuura/v1/projects";
  struct Case {
    const char* what;
    DWORD enable;
    std::string server;
    std::wstring bypass;
    std::string url;
    bool through_proxy;
  } cases[] = {
      {"one proxy for all", 1, hostport, L"", by_address, true},
      {"the https entry", 1, "http=127.0.0.1:9;https=" + hostport, L"", by_address, true},
      {"only an http entry", 1, "http=" + hostport, L"", by_address, false},
      {"<local> bypasses a plain name", 1, hostport, L"<local>", by_name, false},
      {"<local> keeps an address", 1, hostport, L"<local>", by_address, true},
      {"a listed address", 1, hostport, L"intranet;127.0.0.*", by_address, false},
      {"proxy switched off", 0, hostport, L"", by_address, false},
  };
  for (const auto& c : cases) {
    // Lives for one round, so the mapping is undone before the next case creates its key.
    UserProxySettings set(c.enable, wide(c.server), c.bypass);
    // The proxy counts over all cases, so each case compares the difference.
    const int before = proxy.tunnels();
    const auto route = proxy::route_for_url(c.url);
    EXPECT_EQ(route.proxy.empty(), !c.through_proxy) << c.what << ": " << route.proxy << " " << route.source;
    EXPECT_EQ(http::request(net, http::get(c.url, hed)).status, 200) << c.what;
    EXPECT_EQ(proxy.tunnels() - before, c.through_proxy ? 1 : 0) << c.what;
  }
  for (const auto& h : proxy.hosts()) EXPECT_EQ(h.substr(h.rfind(':')), ":" + std::to_string(srv.port()));
  EXPECT_TRUE(log.contains("INFO - Proxy: http://" + hostport + " (from Windows proxy settings)"));
}

TEST_F(WindowsProxy, ARefusingSystemProxyIsNamedInTheError) {
  test::ConnectProxy proxy(test::ConnectProxy::Mode::Refuse);
  UserProxySettings set(1, wide("127.0.0.1:" + std::to_string(proxy.port())), L"");
  try {
    http::request(net, http::get(srv.base_url() + "/v1/projects", hed));
    // Reached when the request returns normally, as it would after falling back to a direct
    // connection.
    ADD_FAILURE() << "no error through a refusing proxy";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(http::failure_kind(e), "proxy refused") << e.what();
  }
  // One host asked for and no tunnel opened: the request did reach the proxy, and was not tried
  // there again.
  EXPECT_EQ(proxy.tunnels(), 0);
  EXPECT_EQ(proxy.hosts().size(), 1u);
}

}  // namespace
}  // namespace zarvo
#endif
