// The state a signed-in agent hands its passes, for tests: settings, a session and the memory
// between passes of their own, and a pass over them. Tests set the fields they need and take
// pass() (or new_pass() for the next one).
#pragma once

#include <memory>

#include "account/session.h"
#include "client/getProject.h"
#include "settings/settings.h"
#include "support/files.h"
#include "sync/context.h"

namespace zarvo::test {

// Points `settings` at the working folder `workdir` and the service `base_url`, with the working
// folder as start-up leaves it for a service of the CA `ca_pem`: the agent's CA bundle and the
// phases' certificate files hold that CA.
inline void trust_service(Settings& settings, const std::filesystem::path& workdir, const std::string& base_url,
                          const std::string& ca_pem) {
  settings.workdir = workdir;
  settings.baseUrl = base_url;
  spit(workdir / "amazon_cert.pem", ca_pem);
  spit(workdir / "AmazonRootCA1.pem", ca_pem);
  settings.ca_bundle = workdir / "ca-bundle.pem";
  spit(settings.ca_bundle, ca_pem);
}

struct TestAgent {
  Settings settings;
  Session session;
  Memory memory;

  // The running pass; made at the first call. Its fields (project, folders found) are the
  // test's to set as well.
  Pass& pass() {
    if (!pass_) pass_ = std::make_unique<Pass>(settings, session, memory);
    return *pass_;
  }
  // Ends the running pass and begins the next one (the warnings given once per pass start anew).
  Pass& new_pass() {
    pass_.reset();
    return pass();
  }
  // The clients' configuration of the settings as they stand (a counter of its own).
  http::Config net() const { return settings.http(nullptr); }

  // A session signed in as `user` (the part before '@' as its user name) with `key`.
  void sign_in(const std::string& user, const std::string& key, const std::string& sn) {
    session.apiKey = key;
    session.username_full = user;
    session.username = user.substr(0, user.find('@'));
    session.hed = service_header(key);
    session.sn = sn;
  }

 private:
  std::unique_ptr<Pass> pass_;
};

}  // namespace zarvo::test
