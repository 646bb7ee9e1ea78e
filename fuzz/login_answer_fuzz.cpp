// The sign-in answer as getLogin() reads it. The first byte picks the status, the rest is
// the body. Whatever the service says, the sign-in ends with a key, an empty key or none,
// and config.txt is either kept whole or emptied.
#include <atomic>
#include <cstdlib>
#include <string>

#include "account/login.h"
#include "platform/replace_file.h"
#include "support.h"

using namespace zarvo;

namespace {

constexpr int kStatuses[] = {200, 200, 200, 200, 401, 403, 404, 500, 502, 503};
constexpr const char* kSettings = "fuzzuser;fuzzpassword;60";

// The driver's side of the sign-in: its wake event and exit flag, never set here.
Event wake;
std::atomic<bool> exiting{false};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(fuzz::text(data + 1, size - 1));
  fuzz::AnswerServer::instance().respond([&](const std::string&, const std::string&) {
    return fuzz::Answer{status, body};
  });
  const std::filesystem::path config = config_path(fuzz::settings().workdir);
  fuzz::write_file(config, kSettings);

  SignIn sign_in{fuzz::settings(), wake, exiting, {}, {}};
  const LoginResult r = getLogin(sign_in);
  fuzz::drain_logs();

  const std::string after = read_file(config);
  if (after != kSettings && !after.empty()) std::abort();  // half a file
  if (r.apiKey && r.apiKey->empty()) std::abort();  // an empty key means "no credentials"
  if (r.apiKey && status != 200) std::abort();
  return 0;
}
