// Downloads one large document (1 GiB unless --size says otherwise) from the fake service
// with the agent's phase download, and the same document with curl, alternately, in one run.
// Reports each run's throughput, the agent/curl throughput ratio (medians) and the agent's
// resident memory growth during its downloads, which must stay under 32 MiB: the body goes
// to disk piece by piece and is never held whole.
//
//   bench_download [--size BYTES] [--rounds N] [--fake PATH] [--curl PATH] [--keep]
//
// Linux only (reads /proc/self/status). Exit code 0 when the memory bound holds and every
// downloaded file matches, 1 otherwise, 2 for bad arguments.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/support.h"
#include "client/download.h"
#include "client/http.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using namespace zarvo;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kRssLimitMiB = 32;

bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return x.eof() && y.eof();
}

}  // namespace

int main(int argc, char** argv) {
  bench::TransferOptions options;
  if (auto bad = bench::parse_transfer_options(argc, argv, options)) return bench::transfer_usage("bench_download", *bad);
  const auto& [size, rounds, keep, curl, fake_binary] = options;

  int rc = 0;
  try {
    bench::ScratchDir dir("download");
    if (keep) dir.keep();
    fs::create_directories(dir.path() / "agent");
    fs::create_directories(dir.path() / "curl");
    bench::write_file(dir.path() / "seed.json",
                      R"({"users":[{"uuid":"u-bench","username":"bench@example.com","password":"pw","apiKey":"bench-key"}],)"
                      R"("projects":[{"uuid":"p-bench","name":"Bench","documents":[)"
                      R"({"uuid":"d-small","folderPath":"/Plaene","name":"small.bin","size":65536},)"
                      R"({"uuid":"d-big","folderPath":"/Plaene","name":"big.bin","size":)" +
                          std::to_string(size) + "}]}]}");
    std::cout << "starting the fake service with a document of " << size << " bytes..." << std::endl;
    bench::FakeService fake(fake_binary, dir.path() / "seed.json", dir.path());
    // The working folder as start-up leaves it: the test CA trusted by both clients.
    fs::create_directories(dir.path() / "work");
    Settings settings;
    bench::trust_fake(fake, dir.path() / "work", settings);
    const http::Config net = settings.http(nullptr);
    const http::Headers hed = {{"Authorization", "Bearer bench-key"}};
    // The records as a listing gives them: a download is complete only with its "filesize".
    const nlohmann::ordered_json small = {{"uuid", "d-small"}, {"name", "small.bin"}, {"filesize", 65536}};
    const nlohmann::ordered_json big = {{"uuid", "d-big"}, {"name", "big.bin"}, {"filesize", size}};
    const fs::path agent_file = dir.path() / "agent" / "big.bin";

    http::Pool pool(http::Options::service_pool(net, hed, 100, {15, 120, 0}));
    download_file_async(pool, settings.baseUrl, small, dir.path() / "agent", hed, 0, false);  // warm-up: libraries, trust, TLS
    const long base_rss = bench::status_kib("VmRSS");

    std::vector<double> agent_rate, curl_rate;
    double worst_growth = 0;
    for (int r = 1; r <= rounds; ++r) {
      fs::remove(agent_file);
      bench::reset_peak();
      const long before = bench::status_kib("VmRSS");
      double t0 = bench::now_seconds();
      download_file_async(pool, settings.baseUrl, big, dir.path() / "agent", hed, 0, false);
      double secs = bench::now_seconds() - t0;
      const double growth = (bench::status_kib("VmHWM") - std::min(before, base_rss)) / 1024.0;
      worst_growth = std::max(worst_growth, growth);
      std::error_code ec;
      if (fs::file_size(agent_file, ec) != size) {
        std::cerr << "agent download incomplete; its log:\n";
        for (const auto& record : bench::take_log()) std::cerr << "  " << record.message << "\n";
        rc = 1;
        break;
      }
      agent_rate.push_back(size / kMiB / secs);
      std::printf("agent run %d: %7.2f s  %8.1f MiB/s  resident growth %5.1f MiB\n", r, secs, agent_rate.back(), growth);

      // curl on a fresh storage address of the same document (addresses are single-use).
      auto answer = http::request(net, http::post(fake.base_url() + "/v1/document/d-big/async-download", hed));
      const std::string url = answer.raise_for_status().json().at("downloadUrl");
      const fs::path out = dir.path() / "curl" / "big.bin";
      fs::remove(out);
      t0 = bench::now_seconds();
      const int st = bench::run({curl, "-sS", "--fail", "--cacert", fake.ca_pem().string(), "-o", out.string(), url});
      secs = bench::now_seconds() - t0;
      if (st != 0 || fs::file_size(out, ec) != size) {
        std::cerr << "curl failed with status " << st << "\n";
        rc = 1;
        break;
      }
      curl_rate.push_back(size / kMiB / secs);
      std::printf("curl  run %d: %7.2f s  %8.1f MiB/s\n", r, secs, curl_rate.back());
      if (r == 1 && !same_content(agent_file, out)) {
        std::cerr << "the agent's file differs from curl's\n";
        rc = 1;
        break;
      }
    }
    if (rc == 0) {
      const double ratio = bench::median(agent_rate) / bench::median(curl_rate);
      std::printf("throughput agent/curl (medians): %.2f  (agent %.1f MiB/s, curl %.1f MiB/s)\n", ratio,
                  bench::median(agent_rate), bench::median(curl_rate));
      const bool ok = worst_growth < kRssLimitMiB;
      std::printf("largest resident growth of the agent: %.1f MiB (limit %.0f MiB): %s\n", worst_growth, kRssLimitMiB,
                  ok ? "PASS" : "FAIL");
      std::printf("RESULT download bytes=%llu ratio=%.2f growth_mib=%.1f %s\n", static_cast<unsigned long long>(size),
                  ratio, worst_growth, ok ? "PASS" : "FAIL");
      if (!ok) rc = 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_download: " << e.what() << "\n";
    rc = 1;
  }
  return rc;
}
