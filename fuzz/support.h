// What the fuzz targets share: a private working folder with the agent's settings pointed
// into it, and a local HTTP server that gives the agent's service calls the fuzzer's bytes
// as their answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.h"
#include "client/upload.h"
#include "settings/settings.h"

namespace zarvo::fuzz {

// Prepares the process once and returns its working folder (a fresh temporary folder). The
// settings of the process (settings()) have their working folder, CA bundle files, hosts
// file, data root and DNS flush command pointed at harmless local things, their service
// address on the answer server, and a clock whose every pause returns at once; logging goes
// nowhere.
const std::filesystem::path& setup();

// The agent's settings of the process, as setup() leaves them (it runs first).
const Settings& settings();
// The clients' configuration of those settings (one for the process).
const http::Config& net();
// Where the uploads of the upload targets go: net(), the service address on the answer
// server and the settings' clock.
UploadTarget upload_target();

// Writes the bytes as the whole content of `path` (a plain write: fuzz inputs need no
// durability).
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Drops the log lines and notifications the last input produced.
void drain_logs();

// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of `input` between the separator lines "\n----\n" (a way to give one input
// several answers; seeds use the same layout).
std::vector<std::string> split_answers(std::string_view input);

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The one local HTTP server of the process, on 127.0.0.1 and an ephemeral port. Every
// request of the agent lands here, whatever address it names: the proxy settings of the
// process point at it, so an address taken from fuzzed input never leaves the machine.
class AnswerServer {
 public:
  // (method, target) -> answer. `target` is the request line's target as received.
  using Responder = std::function<Answer(const std::string& method, const std::string& target)>;

  static AnswerServer& instance();
  // Replaces the responder; the next request sees the new one.
  void respond(Responder responder);
  // "http://127.0.0.1:port": the base of the service addresses the targets use.
  std::string url() const;
  // Requests answered since the process started.
  std::uint64_t requests() const;

 private:
  AnswerServer();
};

// The service's base address on the answer server: url() + "/kuura".
std::string service_url();

// The set-up of the upload targets: setup() and one small file to upload, "plan.xml" in the
// working folder, whose path is returned.
std::filesystem::path setup_upload();

// The machine-control files of the machine-control targets below the working folder, with
// their folders made (the files themselves are left to the target).
struct MachineFiles {
  std::filesystem::path navi;     // navi/UserConfig.xml
  std::filesystem::path geo;      // geo/UserConfig.xml
  std::filesystem::path machine;  // UserConfigMachine.xml
};
MachineFiles setup_machine_files();

// Aborts unless the error's text names `file` (the callers rely on that).
void require_named(const std::exception& e, const std::filesystem::path& file);

}  // namespace zarvo::fuzz
