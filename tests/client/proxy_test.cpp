// Proxies: the rules that pick one for an address, and the agent's calls through a CONNECT
// proxy on loopback (the blocking client, the pools, a whole pass), a bypassed host, a proxy
// that wants a login and one that refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "client/fixture.h"
#include "driver/driver.h"
#include "fielddata/add_equipment.h"
#include "platform/proxy.h"
#include "support/connect_proxy.h"
#include "support/fake_clock.h"
#include "sync/sync_fixture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nothing, removes) one environment variable for the test's life.
class ScopedVar {
 public:
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every proxy variable unset, so that the machine running the tests decides nothing.
struct NoProxyVariables {
  ScopedVar a{"https_proxy", std::nullopt}, b{"HTTPS_PROXY", std::nullopt}, c{"http_proxy", std::nullopt},
      d{"HTTP_PROXY", std::nullopt}, e{"all_proxy", std::nullopt}, f{"ALL_PROXY", std::nullopt},
      g{"no_proxy", std::nullopt}, h{"NO_PROXY", std::nullopt};
};

TEST(ProxyRules, NoProxyList) {
  struct Case {
    const char* host;
    const char* list;
    bool bypassed;
  } cases[] = {
      {"app.example.com", "example.com", true},       // a domain names the hosts below it
      {"example.com", "example.com", true},
      {"badexample.com", "example.com", false},       // ... but not a longer name ending alike
      {"app.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"app.example.com", "*.example.com", true},
      {"APP.Example.COM", "example.com", true},       // case-insensitive
      {"app.example.com", "other.org, example.com", true},
      {"app.example.com", "other.org example.com", true},
      {"app.example.com", "example.com:443", true},   // a port in the entry is ignored
      {"anything.org", "*", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.10", "127.0.0.1", false},
      {"::1", "::1", true},
      {"app.example.com", "", false},
      {"app.example.com", "*.org", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy::no_proxy_matches(c.host, c.list), c.bypassed) << c.host << " / " << c.list;
}

TEST(ProxyRules, WindowsBypassList) {
  struct Case {
    const char* host;
    const char* list;
    bool bypassed;
  } cases[] = {
      {"fileserver", "<local>", true},                 // a name without a dot
      {"fileserver.corp", "<local>", false},
      {"127.0.0.1", "<local>", false},                 // an address is no plain name
      {"app.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"192.168.1.20", "192.168.*", true},
      {"192.169.1.20", "192.168.*", false},
      {"App.Example.com", "*.example.COM", true},
      {"app.example.com", "intranet;*.example.com;<local>", true},
      {"app.example.com", "https://app.example.com", true},  // scheme and port are left aside
      {"app.example.com", "app.example.com:8443", true},
      {"app.example.com", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy::windows_bypass_matches(c.host, c.list), c.bypassed) << c.host << " / " << c.list;
}

TEST(ProxyRules, WindowsProxyListAndShownForm) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* proxy;
  } cases[] = {
      {"proxy:3128", "https", "http://proxy:3128"},
      {"proxy:3128", "http", "http://proxy:3128"},
      {"http=h1:80;https=h2:8443", "https", "http://h2:8443"},
      {"http=h1:80;https=h2:8443", "http", "http://h1:80"},
      {"http=h1:80", "https", ""},                  // no entry of the scheme: direct
      {"socks=s:1080", "https", "socks4://s:1080"},
      {"https=h2:8443;socks=s:1080", "https", "http://h2:8443"},
      {"", "https", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy::proxy_from_windows_list(c.list, c.scheme), c.proxy) << c.list << " / " << c.scheme;

  EXPECT_EQ(proxy::shown("http://op:s3cret@proxy.corp:3128"), "http://proxy.corp:3128");
  EXPECT_EQ(proxy::shown("op:s3cret@proxy.corp:3128"), "http://proxy.corp:3128");
  EXPECT_EQ(proxy::shown("HTTP://proxy.corp:3128/"), "http://proxy.corp:3128");
}

TEST(ProxyRules, VariablesByScheme) {
  NoProxyVariables clean;
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* url;
    const char* proxy;   // "" direct
    const char* source;
    bool by_case = false;  // tells the two spellings apart: Windows' variables have no case
  } cases[] = {
      {{}, "https://app.example.com/kuura", "", ""},
      {{{"https_proxy", "http://p1:3128"}}, "https://app.example.com/kuura", "http://p1:3128", "https_proxy"},
      {{{"HTTPS_PROXY", "p2:3128"}}, "https://app.example.com/kuura", "http://p2:3128", "HTTPS_PROXY", true},
      {{{"https_proxy", "http://p1:1"}, {"HTTPS_PROXY", "http://p2:2"}}, "https://a.example.com/", "http://p1:1",
       "https_proxy", true},
      {{{"http_proxy", "http://p3:3128"}}, "https://app.example.com/kuura", "", ""},  // not for https
      {{{"http_proxy", "http://p3:3128"}}, "http://127.0.0.1:8080/kuura", "http://p3:3128", "http_proxy"},
      {{{"HTTP_PROXY", "http://p3:3128"}}, "http://127.0.0.1:8080/kuura", "", "", true},  // never the upper-case form
      {{{"all_proxy", "http://p4:3128"}}, "https://app.example.com/kuura", "http://p4:3128", "all_proxy"},
      {{{"https_proxy", "http://p1:1"}, {"all_proxy", "http://p4:4"}}, "https://a.example.com/", "http://p1:1",
       "https_proxy"},
      {{{"https_proxy", "http://p1:1"}, {"no_proxy", "example.com"}}, "https://app.example.com/", "", "no_proxy"},
      {{{"https_proxy", "http://p1:1"}, {"NO_PROXY", "example.com"}}, "https://app.example.com/", "", "NO_PROXY", true},
      {{{"https_proxy", "http://p1:1"}, {"no_proxy", "other.org"}}, "https://app.example.com/", "http://p1:1",
       "https_proxy"},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.by_case) continue;
#endif
    std::vector<std::unique_ptr<ScopedVar>> set;
    for (const auto& [k, v] : c.vars) set.push_back(std::make_unique<ScopedVar>(k, v));
    const auto r = proxy::route_from_environment(c.url);
    EXPECT_EQ(r.proxy, c.proxy) << c.url << " " << (c.vars.empty() ? "" : c.vars[0].first);
    EXPECT_EQ(r.source, c.source) << c.url << " " << (c.vars.empty() ? "" : c.vars[0].first);
    while (!set.empty()) set.pop_back();  // restored in reverse
  }
}

// ---------------------------------------------------------------------------------------
// Calls through a proxy on loopback, the fake service behind it.

class ThroughProxy : public test::ServiceTest {
 protected:
  NoProxyVariables clean;
  std::string service_hostport() const { return "127.0.0.1:" + std::to_string(srv.port()); }
  std::vector<std::string> proxy_lines() {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.find("Proxy: ") != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(ThroughProxy, BlockingCallsAndPoolsTunnelThroughTheVariablesProxy) {
  test::ConnectProxy proxy;
  ScopedVar https("https_proxy", proxy.url());

  // The blocking client, twice on one connection, and the one-call form.
  http::Client client(http::Options::agent(net));
  EXPECT_EQ(client.perform(http::get(srv.base_url() + "/v1/projects", hed)).status, 200);
  EXPECT_EQ(client.perform(http::get(srv.base_url() + "/v1/projects", hed)).status, 200);
  EXPECT_EQ(http::request(net, http::get(srv.base_url() + "/v1/projects", hed)).status, 200);

  // A phase pool and its storage pool: an upload ticket, then the bytes to the storage address.
  const std::string project = srv.add_project({nullptr, "", "Site P", {}});
  const std::string folder = srv.ensure_folder_path(srv.project_by_name("Site P")->uuid, "/Plans");
  const std::string doc = srv.add_document(folder, "plan.txt", "plan bytes");
  EXPECT_EQ(proxy.tunnels(), 2) << "the client keeps its tunnel between calls";
  http::Pool pool(http::Options::service_pool(net, hed, 2, {}));
  const auto ticket = pool.perform(http::post(srv.base_url() + "/v1/document/" + doc + "/async-download", hed));
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  const std::string address = ticket.json()["downloadUrl"];
  const fs::path target = work.path() / "plan.txt";
  pool.storage().download(http::get(address), target);
  EXPECT_EQ(test::slurp(target), "plan bytes");
  EXPECT_GE(proxy.tunnels(), 3) << "the pools tunnel as well";

  for (const auto& h : proxy.hosts()) EXPECT_EQ(h, service_hostport());
  EXPECT_EQ(srv.journal("GET storage").size(), 1u);
  // One line for the proxy, however many calls took it.
  const auto lines = proxy_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO - Proxy: " + proxy.url() + " (from https_proxy)");
}

TEST_F(ThroughProxy, ALoginFromTheProxyUrlIsSentAndNeverLogged) {
  test::ConnectProxy proxy(test::ConnectProxy::Mode::Tunnel, "op:s3cr%t");
  // Reserved characters of the password are percent-encoded in the URL.
  ScopedVar https("https_proxy", "http://op:s3cr%25t@127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(http::request(net, http::get(srv.base_url() + "/v1/projects", hed)).status, 200);
  EXPECT_EQ(proxy.tunnels(), 1);
  ASSERT_FALSE(proxy.authorizations().empty());
  EXPECT_EQ(proxy.authorizations().back(), "Basic b3A6czNjciV0");  // "op:s3cr%t"
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("s3cr"), std::string::npos) << l;
  EXPECT_TRUE(log.contains("INFO - Proxy: " + proxy.url() + " (from https_proxy)"));
}

TEST_F(ThroughProxy, ABypassedHostGoesDirect) {
  test::ConnectProxy proxy;
  ScopedVar https("https_proxy", proxy.url());
  ScopedVar bypass("no_proxy", "localhost,127.0.0.1");
  EXPECT_EQ(http::request(net, http::get(srv.base_url() + "/v1/projects", hed)).status, 200);
  http::Pool pool(http::Options::service_pool(net, hed, 1, {}));
  EXPECT_EQ(pool.perform(http::get(srv.base_url() + "/v1/projects", hed)).status, 200);
  EXPECT_EQ(proxy.tunnels(), 0);
  EXPECT_TRUE(proxy.hosts().empty());
  EXPECT_TRUE(log.contains("INFO - Proxy: none for this address (no_proxy)"));
}

TEST_F(ThroughProxy, ARefusedOrMissingProxyIsAClearTransportError) {
  test::ConnectProxy refusing(test::ConnectProxy::Mode::Refuse);
  // A port with nothing behind it: the listener is closed again at once.
  int dead_port = 0;
  {
    test::ConnectProxy gone;
    dead_port = gone.port();
  }
  struct Case {
    std::string proxy;
    const char* kind;
  } cases[] = {
      {refusing.url(), "proxy refused"},
      {"http://127.0.0.1:" + std::to_string(dead_port), "proxy not reachable"},
  };
  for (const auto& c : cases) {
    ScopedVar https("https_proxy", c.proxy);
    try {
      http::request(net, http::get(srv.base_url() + "/v1/projects", hed));
      ADD_FAILURE() << "no error through " << c.proxy;
    } catch (const http::TransportError& e) {
      EXPECT_EQ(http::failure_kind(e), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find("(through proxy " + c.proxy + ")"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(refusing.hosts(), std::vector<std::string>{service_hostport()});
  EXPECT_EQ(refusing.tunnels(), 0);
  EXPECT_TRUE(srv.journal().empty()) << "nothing reached the service";
}

// ---------------------------------------------------------------------------------------
// A whole pass through the proxy: listings, folder creation, position, downloads, uploads.

class PassThroughProxy : public test::SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    agent.settings.serial.override_value = "4711";
    test::spit(agent.settings.pathActiveProjectNavi,
               "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-03-01T07:30:00.5</Created></Baustelle>"
               "</UserConfig>");
    test::spit(agent.settings.pathActiveMaschine,
               "<UserConfigMachine><ActualEntity>Excavator</ActualEntity><Machine><Name>Bagger1</Name>"
               "</Machine></UserConfigMachine>");
    fs::create_directories(add_equipment::excavator_folder(agent.settings.data_root) / "Bagger1");
    fs::create_directories(add_equipment::rover_folder(agent.settings.data_root));
    site_a = add_project("Site A");
    device = srv.ensure_folder_path(site_a, "/00 ZARVO-PILOT-DATA/op1_4711");
    plans = srv.ensure_folder_path(site_a, "/00 ZARVO-PILOT-DATA/op1_4711/Plans");
    srv.add_equipment(site_a, {{"name", "Bagger1"}, {"type", "EXCAVATOR"}});
    srv.add_document(plans, "plan.txt", "from the office");
    test::spit(site_root() / "Site A" / "Trench" / "a.txt", "from the field");
    agent.settings.clock = &clk;
  }

  PassOutcome iterate() {
    driver.reset();
    driver = std::make_unique<Driver>(agent.settings);
    driver->is_running = true;
    Pass& pass = new_pass();
    const PassOutcome outcome = driver->hooks().syncInfrakit(pass);
    if (outcome == PassOutcome::Completed) driver->finishing_sync("60");
    return outcome;
  }

  NoProxyVariables clean;
  test::FakeClock clk;
  std::string site_a, device, plans;
  std::unique_ptr<Driver> driver;
};

TEST_F(PassThroughProxy, AWholePassGoesThroughTheProxy) {
  test::ConnectProxy proxy;
  ScopedVar https("https_proxy", proxy.url());

  EXPECT_EQ(iterate(), PassOutcome::Completed);

  EXPECT_EQ(test::slurp(site_root() / "Site A" / "Plans" / "plan.txt"), "from the office");
  EXPECT_TRUE(srv.document_by_path(site_a, "/00 ZARVO-PILOT-DATA/op1_4711/Trench", "a.txt"));
  EXPECT_FALSE(srv.journal("GET storage").empty());
  EXPECT_FALSE(srv.journal("PUT storage").empty());
  EXPECT_GT(proxy.tunnels(), 0);
  const auto hosts = proxy.hosts();
  EXPECT_EQ(static_cast<int>(hosts.size()), proxy.tunnels());
  for (const auto& h : hosts) EXPECT_EQ(h, "127.0.0.1:" + std::to_string(srv.port()));
  // No GNSS feed runs here: its one ERROR is the only one.
  for (const auto& l : lines_from("ERROR - "))
    if (l.rfind("ERROR - Unable to obtain ZARVO-NAVI GNSS position", 0) != 0) ADD_FAILURE() << l;
  EXPECT_TRUE(log.contains("INFO - end of sync"));
}

TEST_F(PassThroughProxy, ARefusingProxyFailsThePassLikeAnOutage) {
  test::ConnectProxy proxy(test::ConnectProxy::Mode::Refuse);
  ScopedVar https("https_proxy", proxy.url());

  // The pass ends at its first call as in an outage: the driver logs the error and pauses.
  try {
    iterate();
    ADD_FAILURE() << "the pass went through a refusing proxy";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(http::failure_kind(e), "proxy refused");
    EXPECT_NE(std::string(e.what()).find("(through proxy " + proxy.url() + ")"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(proxy.hosts().empty());
  EXPECT_TRUE(srv.journal().empty());
  EXPECT_FALSE(fs::exists(site_root() / "Site A" / "Plans" / "plan.txt"));

  // Once the proxy lets the tunnels through, the next pass syncs.
  test::ConnectProxy working;
  ScopedVar again("https_proxy", working.url());
  EXPECT_EQ(iterate(), PassOutcome::Completed);
  EXPECT_EQ(test::slurp(site_root() / "Site A" / "Plans" / "plan.txt"), "from the office");
}

}  // namespace
}  // namespace zarvo
