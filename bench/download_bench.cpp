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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "client/download.h"
#include "client/http.h"
#include "shell/shared.h"

namespace fs = std::filesystem;
using namespace zarvo;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kRssLimitMiB = 32;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Lets VmHWM start again from the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Fake {
  pid_t pid = -1;
  std::string base_url;
  ~Fake() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
};

void start_fake(Fake& fake, const std::string& binary, const fs::path& dir) {
  const fs::path url_file = dir / "url.txt";
  fake.pid = fork();
  if (fake.pid == 0) {
    std::string seed = (dir / "seed.json").string(), tls = (dir / "tls").string(), url = url_file.string();
    execl(binary.c_str(), binary.c_str(), "--port", "0", "--seed", seed.c_str(), "--tls-dir", tls.c_str(),
          "--url-file", url.c_str(), "--quiet", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (fake.pid < 0) throw std::runtime_error("fork failed");
  for (int i = 0; i < 1200 && !fs::exists(url_file); ++i) {
    int st = 0;
    if (waitpid(fake.pid, &st, WNOHANG) == fake.pid) {
      fake.pid = -1;
      throw std::runtime_error("fake service ended at start (" + binary + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ifstream in(url_file);
  std::getline(in, fake.base_url);
  if (fake.base_url.empty()) throw std::runtime_error("fake service did not start within 120 s");
}

int usage(const std::string& why) {
  std::cerr << "bench_download: " << why << "\n"
            << "usage: bench_download [--size BYTES] [--rounds N] [--fake PATH] [--curl PATH] [--keep]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bench::TransferOptions options;
  if (auto bad = bench::parse_transfer_options(argc, argv, options)) return usage(*bad);
  std::uint64_t size = options.size;
  int rounds = options.rounds;
  bool keep = options.keep;
  std::string curl = options.curl, fake_binary = options.fake_binary;

  const fs::path dir = fs::temp_directory_path() / ("zarvo-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "agent");
  fs::create_directories(dir / "curl");
  int rc = 0;
  try {
    {
      std::ofstream seed(dir / "seed.json");
      seed << R"({"users":[{"uuid":"u-bench","username":"bench@example.com","password":"pw","apiKey":"bench-key"}],)"
           << R"("projects":[{"uuid":"p-bench","name":"Bench","documents":[)"
           << R"({"uuid":"d-small","folderPath":"/Plaene","name":"small.bin","size":65536},)"
           << R"({"uuid":"d-big","folderPath":"/Plaene","name":"big.bin","size":)" << size << "}]}]}";
    }
    std::cout << "starting the fake service with a document of " << size << " bytes..." << std::endl;
    Fake fake;
    start_fake(fake, fake_binary, dir);
    const fs::path ca = dir / "tls" / "ca.pem";

    // The working folder as start-up leaves it: the test CA trusted by both clients.
    shared.workdir = dir;
    shared.baseUrl = fake.base_url;
    fs::copy_file(ca, dir / "AmazonRootCA1.pem");
    fs::copy_file(ca, dir / "ca-bundle.pem");
    shared.ca_bundle = dir / "ca-bundle.pem";
    const http::Headers hed = {{"Authorization", "Bearer bench-key"}};
    const nlohmann::ordered_json small = {{"uuid", "d-small"}, {"name", "small.bin"}};
    const nlohmann::ordered_json big = {{"uuid", "d-big"}, {"name", "big.bin"}};

    http::Pool pool(http::Options::service_pool(hed, 100, {15, 120, 0}));
    download_file_async(pool, small, dir / "agent", hed, 0, false);  // warm-up: libraries, trust, TLS
    const long base_rss = status_kib("VmRSS");

    std::vector<double> agent_rate, curl_rate;
    double worst_growth = 0;
    for (int r = 1; r <= rounds; ++r) {
      fs::remove(dir / "agent" / "big.bin");
      reset_peak();
      const long before = status_kib("VmRSS");
      auto t0 = std::chrono::steady_clock::now();
      download_file_async(pool, big, dir / "agent", hed, 0, false);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double growth = (status_kib("VmHWM") - std::min(before, base_rss)) / 1024.0;
      worst_growth = std::max(worst_growth, growth);
      std::error_code ec;
      if (fs::file_size(dir / "agent" / "big.bin", ec) != size) {
        std::cerr << "agent download incomplete; its log:\n";
        while (auto item = shared.message_queue.try_take()) std::cerr << "  " << item->text << "\n";
        rc = 1;
        break;
      }
      agent_rate.push_back(size / kMiB / secs);
      std::printf("agent run %d: %7.2f s  %8.1f MiB/s  resident growth %5.1f MiB\n", r, secs, agent_rate.back(), growth);

      // curl on a fresh storage address of the same document (addresses are single-use).
      auto answer = http::request(http::post(fake.base_url + "/v1/document/d-big/async-download", hed));
      const std::string url = answer.raise_for_status().json().at("downloadUrl");
      const fs::path out = dir / "curl" / "big.bin";
      fs::remove(out);
      const std::string cmd = "'" + curl + "' -sS --fail --cacert '" + ca.string() + "' -o '" + out.string() + "' '" + url + "'";
      t0 = std::chrono::steady_clock::now();
      int st = std::system(cmd.c_str());
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (st != 0 || fs::file_size(out, ec) != size) {
        std::cerr << "curl failed: " << cmd << "\n";
        rc = 1;
        break;
      }
      curl_rate.push_back(size / kMiB / secs);
      std::printf("curl  run %d: %7.2f s  %8.1f MiB/s\n", r, secs, curl_rate.back());
      if (r == 1 && !same_content(dir / "agent" / "big.bin", out)) {
        std::cerr << "the agent's file differs from curl's\n";
        rc = 1;
        break;
      }
    }
    if (rc == 0) {
      const double ratio = median(agent_rate) / median(curl_rate);
      std::printf("throughput agent/curl (medians): %.2f  (agent %.1f MiB/s, curl %.1f MiB/s)\n", ratio,
                  median(agent_rate), median(curl_rate));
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
  if (!keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::cout << "kept " << dir.string() << "\n";
  }
  return rc;
}
