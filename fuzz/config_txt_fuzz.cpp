// config.txt as getConfig() reads it: any bytes give settings or nothing, never a crash or an
// unexpected exception.
#include <cstdlib>
#include <string>

#include "account/login.h"
#include "platform/secret.h"
#include "support.h"

using namespace zarvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup();
  // A key must exist for a protected field to reach its decoding at all.
  protect_secret("made to create the key file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const std::filesystem::path& workdir = fuzz::setup();
  fuzz::write_file(config_path(workdir), input);

  const Config c = getConfig(workdir);
  const auto first = input.find(';');
  if (first == std::string_view::npos) {
    // No separator: the marker of "no usable settings".
    if (!c.username.empty() || !c.password.empty() || c.interval) std::abort();
    return 0;
  }
  // The user name is the text before the first separator, whatever follows.
  if (c.username != input.substr(0, first)) std::abort();
  const auto second = input.find(';', first + 1);
  const std::string_view pw = input.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
  if (!is_protected_secret(pw) && c.password != pw) std::abort();
  // The interval is the third field, and only when it is a usable number of seconds; a
  // missing, empty or bad one counts as not configured.
  if (second == std::string_view::npos) {
    if (c.interval) std::abort();
    return 0;
  }
  const auto third = input.find(';', second + 1);
  const std::string_view iv =
      input.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
  if (sync_interval_seconds(iv).has_value() != c.interval.has_value()) std::abort();
  if (c.interval && *c.interval != iv) std::abort();
  return 0;
}
