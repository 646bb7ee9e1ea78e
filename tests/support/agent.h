// The state a signed-in agent hands its passes, for tests: settings, a session and the memory
// between passes of their own, and a pass over them. Tests set the fields they need and take
// pass() (or new_pass() for the next one).
#pragma once

#include <memory>

#include "account/session.h"
#include "client/getProject.h"
#include "settings/settings.h"
#include "sync/context.h"

namespace zarvo::test {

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
