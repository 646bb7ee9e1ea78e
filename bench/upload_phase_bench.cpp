// The upload phase: new local files (1,000 of 64 KiB unless told otherwise, in 10 folders of
// the project folder whose cloud folders exist and are empty) go up through the agent's upload phase, and
// the same bytes go up with curl --parallel --parallel-max 100 PUTting each file to a storage
// address of its own, alternately, in one run.
//
// The phase's document uploads pause on purpose: a stability check of at least 1 s before
// each read and a 2 s wait before each processing poll. Those waits are the protocol's, not
// transfer cost; a clock that returns at once stands in for them, and the time they add up
// to is printed beside the figures. curl is handed tickets asked for beforehand (untimed),
// so it is the floor: the PUTs alone.
//
//   bench_upload_phase [--files N] [--folders N] [--size BYTES] [--rounds N]
//                      [--concurrency N] [--fake PATH] [--curl PATH] [--keep]
//
// Exit code 0 when every round uploaded every file, 1 otherwise, 2 for bad arguments.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "account/session.h"
#include "bench/support.h"
#include "client/getProject.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "settings/settings.h"
#include "sync/context.h"
#include "sync/phases.h"
#include "sync/scan.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace zarvo;

namespace {

const std::string kProject = "Bench Site";
const std::string kDeviceFolder = "/00 ZARVO-PILOT-DATA/bench_SN1";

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

// Every round has folders of its own, so each starts from the same empty cloud folders.
std::string folder_name(int round, long i) { return "R" + std::to_string(round) + "U" + std::to_string(100 + i).substr(1); }

int usage(const std::string& why) {
  std::cerr << "bench_upload_phase: " << why << "\n"
            << "usage: bench_upload_phase [--files N] [--folders N] [--size BYTES] [--rounds N] [--concurrency N]\n"
               "                          [--fake PATH] [--curl PATH] [--keep]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 1000, folders = 10, size = 65536;
  int rounds = 3, concurrency = 0;
  bool keep = false;
  std::string curl = "curl", fake_binary = bench::default_fake_binary();
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--files") files = std::stol(value());
      else if (a == "--folders") folders = std::stol(value());
      else if (a == "--size") size = std::stol(value());
      else if (a == "--rounds") rounds = std::stoi(value());
      else if (a == "--concurrency") concurrency = std::stoi(value());
      else if (a == "--fake") fake_binary = value();
      else if (a == "--curl") curl = value();
      else if (a == "--keep") keep = true;
      else return usage("unknown argument " + a);
    }
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  if (files < 1 || folders < 1 || folders > 99 || size < 0 || rounds < 1 || concurrency < 0)
    return usage("bad numbers (at most 99 folders)");

  int rc = 0;
  try {
    bench::ScratchDir dir("upload-phase");
    if (keep) dir.keep();
    ordered_json cloud_folders = ordered_json::array();
    for (int r = 1; r <= rounds; ++r)
      for (long f = 0; f < folders; ++f) cloud_folders.push_back(kDeviceFolder + "/" + folder_name(r, f));
    cloud_folders.push_back({{"path", "/curl"}, {"uuid", "f-curl"}});  // where curl's uploads go
    const ordered_json seed = {
        {"users", {{{"uuid", "u-bench"}, {"username", "bench@example.com"}, {"password", "pw"}, {"apiKey", "bench-key"}}}},
        {"projects", {{{"uuid", "p-bench"}, {"name", kProject}, {"folders", cloud_folders}}}}};
    bench::write_file(dir.path() / "seed.json", seed.dump());
    bench::FakeService fake(fake_binary, dir.path() / "seed.json", dir.path());
    fs::create_directories(dir.path() / "work");
    NoPauseClock pauses;
    Settings settings;
    settings.clock = &pauses;
    bench::trust_fake(fake, dir.path() / "work", settings);
    settings.data_root = dir.path() / "zarvo-pilot-data";
    if (concurrency > 0) settings.upload_concurrency = concurrency;
    Session session;
    session.apiKey = "bench-key";
    session.hed = service_header("bench-key");
    session.username_full = "bench@example.com";
    session.username = "bench";
    session.sn = "SN1";
    Memory memory;
    const http::Config tickets = settings.http(nullptr);  // curl's tickets, outside the agent's passes
    const Project project{1000, "p-bench", kProject};
    const fs::path local = project_folder(settings.data_root, kProject);

    std::vector<double> agent_s, curl_s;
    for (int r = 1; r <= rounds && rc == 0; ++r) {
      // Each round is the upload phase of a pass of its own.
      Pass pass(settings, session, memory);
      pass.project = kProject;
      // Fresh names every round: each round's files are new to the cloud.
      fs::remove_all(local);
      std::vector<fs::path> paths;
      for (long i = 0; i < files; ++i) {
        paths.push_back(local / folder_name(r, i % folders) / ("r" + std::to_string(r) + "-" + std::to_string(i) + ".bin"));
        bench::write_sized_file(paths.back(), static_cast<std::uint64_t>(size));
      }
      const auto listing = getFolders(pass.net, project.uuid, settings.baseUrl, session.hed, "project", session.sn, false);
      if (!listing) throw std::runtime_error("the folder listing failed");
      for (const auto& f : *listing)
        if (f.value("folderPath", "") == "/00 ZARVO-PILOT-DATA" && f.value("name", "") == "bench_SN1")
          pass.toughpadOrdnerUUID = f.value("uuid", "");
      const auto scan = getFilesLocal(local, &pass.warnings);
      fake.clear_journal();
      pauses.skipped = 0;

      const double t0 = bench::now_seconds();
      uploadToInfrakit(pass, scan, project, *listing);
      const double secs = bench::now_seconds() - t0;
      const int errors = bench::drain_log();
      int puts = 0;
      for (const auto& e : fake.journal())
        if (e.value("endpoint", "") == "PUT storage" && e.value("status", 0) == 200) ++puts;
      if (puts != files || errors) {
        std::cerr << "round " << r << ": " << puts << " of " << files << " files uploaded, " << errors << " errors\n";
        rc = 1;
        break;
      }
      agent_s.push_back(secs);

      // curl: one ticket per file beforehand, then every PUT at once.
      std::ostringstream cfg;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const ordered_json body = {{"folderUuid", "f-curl"},
                                   {"size", size},
                                   {"originalTimestamp", "0"},
                                   {"description", "0"},
                                   {"filename", "curl-" + paths[i].filename().string()},
                                   {"contentType", "application/octet-stream"}};
        auto ticket = http::request(tickets, http::post_json(fake.base_url() + "/v1/document/async-upload", body, session.hed));
        const std::string url = ticket.raise_for_status().json().at("uploadUrl");
        cfg << "url = \"" << url << "\"\nupload-file = \"" << paths[i].string() << "\"\noutput = \"/dev/null\"\n";
      }
      bench::write_file(dir.path() / "put.curl", cfg.str());
      const double c0 = bench::now_seconds();
      // "Expect:" as the agent sends it: no 100-continue round trip (curl would wait 1 s for it).
      const int st = bench::run({curl, "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "100",
                                 "--cacert", fake.ca_pem().string(), "-H", "Content-Type: application/octet-stream",
                                 "-H", "Expect:", "-K",
                                 (dir.path() / "put.curl").string()});
      const double csecs = bench::now_seconds() - c0;
      if (st != 0) {
        std::cerr << "curl failed with status " << st << "\n";
        rc = 1;
        break;
      }
      curl_s.push_back(csecs);
      std::printf("round %d: agent %.2f s (%.0f files/s; pauses skipped: %.0f s), curl --parallel %.2f s (%.0f files/s)\n",
                  r, secs, files / secs, pauses.skipped, csecs, files / csecs);
    }
    if (rc == 0) {
      const double a = bench::median(agent_s), c = bench::median(curl_s);
      std::printf("upload phase: %ld files of %ld bytes, %d upload workers, medians of %d rounds\n", files, size,
                  settings.upload_concurrency, rounds);
      std::printf("  agent %.2f s, curl --parallel %.2f s: wall ratio agent/curl %.2f\n", a, c, a / c);
      std::printf("RESULT upload-phase files=%ld wall_ratio=%.2f agent_s=%.2f curl_s=%.2f PASS\n", files, a / c, a, c);
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_upload_phase: " << e.what() << "\n";
    rc = 1;
  }
  return rc;
}
