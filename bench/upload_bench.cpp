// Uploads one large file (1 GiB unless --size says otherwise) to the fake service with the
// agent's document upload, and the same file with curl PUTting it to a fresh storage address
// of its own, alternately, in one run. Reports each run's throughput, the agent/curl
// throughput ratio (medians) and the agent's resident memory growth during its uploads.
//
// The document upload streams the file from disk as it sends, so its resident growth must
// not depend on the file's size: the run fails when the growth reaches 32 MiB, or when the
// agent's throughput is below 0.9 of curl's.
//
// The agent's fixed pauses (the stability check before the read, the processing polls after
// the PUT: at least 3 s per upload) are waits, not transfer cost: a clock that returns at
// once stands in for them, and the time they would have taken is printed beside the rates.
//
//   bench_upload [--size BYTES] [--rounds N] [--fake PATH] [--curl PATH] [--keep]
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/support.h"
#include "client/getProject.h"
#include "client/upload.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace zarvo;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGrowthLimitMiB = 32;
constexpr double kMinRatio = 0.9;

// Real time, pauses skipped and added up.
class NoPauseClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep(double seconds) override {
    if (seconds > 0) skipped += seconds;
  }
  bool wait(Event&, double seconds) override {
    sleep(seconds);
    return false;
  }
  double skipped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::TransferOptions options;
  if (auto bad = bench::parse_transfer_options(argc, argv, options)) return bench::transfer_usage("bench_upload", *bad);
  const auto& [size, rounds, keep, curl, fake_binary] = options;

  int rc = 0;
  try {
    bench::ScratchDir dir("upload");
    if (keep) dir.keep();
    bench::write_file(dir.path() / "seed.json",
                      R"({"users":[{"uuid":"u-bench","username":"bench@example.com","password":"pw","apiKey":"bench-key"}],)"
                      R"("projects":[{"uuid":"p-bench","name":"Bench","folders":[{"path":"/Plaene","uuid":"f-up"}]}]})");
    std::cout << "writing a file of " << size << " bytes and starting the fake service..." << std::endl;
    const fs::path file = dir.path() / "local" / "big.bin";
    bench::write_sized_file(file, size);
    bench::FakeService fake(fake_binary, dir.path() / "seed.json", dir.path());
    fs::create_directories(dir.path() / "work");
    NoPauseClock pauses;
    Settings settings;
    settings.clock = &pauses;
    bench::trust_fake(fake, dir.path() / "work", settings);
    const http::Config net = settings.http(nullptr);
    const UploadTarget target{net, settings.baseUrl, *settings.clock};
    const http::Headers hed = service_header("bench-key");
    std::vector<std::string> val;
    for (const auto& part : file) val.push_back(part.string());

    const long base_rss = bench::status_kib("VmRSS");
    std::vector<double> agent_rate, curl_rate;
    double worst_growth = 0;
    for (int r = 1; r <= rounds; ++r) {
      pauses.skipped = 0;
      bench::reset_peak();
      const long before = bench::status_kib("VmRSS");
      double t0 = bench::now_seconds();
      const int result = async_PUT_toInfrakit(target, file, "f-up", "bench-key", val);
      double secs = bench::now_seconds() - t0;
      const double growth = (bench::status_kib("VmHWM") - std::min(before, base_rss)) / 1024.0;
      const int errors = bench::drain_log();
      if (result != 200 || errors) {
        std::cerr << "agent upload failed (result " << result << ")\n";
        rc = 1;
        break;
      }
      worst_growth = std::max(worst_growth, growth);
      agent_rate.push_back(size / kMiB / secs);
      std::printf("agent run %d: %7.2f s  %8.1f MiB/s  resident growth %7.1f MiB  (pauses skipped: %.0f s)\n", r, secs,
                  agent_rate.back(), growth, pauses.skipped);

      // curl on a ticket of its own, for a document of the same name.
      const ordered_json body = {{"folderUuid", "f-up"}, {"size", size},           {"originalTimestamp", "0"},
                                 {"description", "0"},   {"filename", "big.bin"},  {"contentType", "application/octet-stream"}};
      auto ticket = http::request(net, http::post_json(fake.base_url() + "/v1/document/async-upload", body, hed));
      const std::string url = ticket.raise_for_status().json().at("uploadUrl");
      t0 = bench::now_seconds();
      const int st = bench::run({curl, "-sS", "--fail", "--cacert", fake.ca_pem().string(), "-T", file.string(), "-H",
                                 "Content-Type: application/octet-stream", "-H", "Expect:", "-o", "/dev/null", url});
      secs = bench::now_seconds() - t0;
      if (st != 0) {
        std::cerr << "curl upload failed with status " << st << "\n";
        rc = 1;
        break;
      }
      curl_rate.push_back(size / kMiB / secs);
      std::printf("curl  run %d: %7.2f s  %8.1f MiB/s\n", r, secs, curl_rate.back());
    }
    if (rc == 0) {
      const double ratio = bench::median(agent_rate) / bench::median(curl_rate);
      const double file_mib = size / kMiB;
      const bool fast = ratio >= kMinRatio;
      const bool small = worst_growth < kGrowthLimitMiB;
      const bool ok = fast && small;
      std::printf("throughput agent/curl (medians): %.2f  (agent %.1f MiB/s, curl %.1f MiB/s; at least %.1f): %s\n",
                  ratio, bench::median(agent_rate), bench::median(curl_rate), kMinRatio, fast ? "PASS" : "FAIL");
      std::printf("largest resident growth of the agent: %.1f MiB for a file of %.1f MiB (under %.0f MiB): %s\n",
                  worst_growth, file_mib, kGrowthLimitMiB, small ? "PASS" : "FAIL");
      std::printf("RESULT upload bytes=%llu ratio=%.2f growth_mib=%.1f %s\n", static_cast<unsigned long long>(size),
                  ratio, worst_growth, ok ? "PASS" : "FAIL");
      if (!ok) rc = 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_upload: " << e.what() << "\n";
    rc = 1;
  }
  return rc;
}
