// The cost of a sync iteration in which nothing changed, at several site sizes.
//
// For every size N: a site of N documents in N / per-folder folders below this PC's device
// folder, the same files already on the PC (same names and sizes, cloud times older than the
// local ones, so neither side has anything to send). After one warm-up iteration (which
// writes the state files), every round runs one whole iteration in this process and then
// sends the very requests the agent sent (from the fake's journal, same order, same
// headers and bodies) with one curl process over one kept-alive connection: the floor for
// that traffic. Reported per size: the agent's wall and CPU time, requests per file and per
// folder, body bytes moved, and the agent/curl ratios (medians); then how the cost grows
// from one size to the next (1.0 = linear). The requests of an idle pass must stay within
// 1.5 per folder plus 25, whatever the number of files per folder.
//
//   bench_idle [--files 500,5000,20000] [--per-folder 10] [--size BYTES] [--rounds N]
//              [--fake PATH] [--curl PATH] [--keep]
//
// Exit code 0 when every measured iteration was idle and reached its end step, its requests
// stayed within that bound and the growth stays linear (exponent at most 1.15 between
// sizes), 1 otherwise, 2 for bad arguments.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support.h"
#include "driver/driver.h"
#include "log/logger.h"
#include "settings/settings.h"
#include "sync/context.h"
#include "sync/synch.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace zarvo;

namespace {

const std::string kProject = "Bench Site";
const std::string kDevice = "bench_SN1";
const std::string kPilot = "/00 ZARVO-PILOT-DATA";

struct Args {
  std::vector<long> sizes = {500, 5000, 20000};
  long per_folder = 10;
  long file_size = 1024;
  int rounds = 3;
  std::string fake = bench::default_fake_binary();
  std::string curl = "curl";
  bool keep = false;
};

struct Figures {
  long files = 0, folders = 0;
  double agent_wall = 0, agent_cpu = 0, curl_wall = 0, curl_cpu = 0;
  double requests = 0, bytes = 0;
  std::map<std::string, int> by_endpoint;
  bool ok = true;
};

// A port on loopback that nobody listens on: the GNSS feed is absent.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string folder_name(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "F%04ld", i);
  return b;
}

std::string file_name(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "d%06ld.bin", i);
  return b;
}

void write_seed(const fs::path& seed, const Args& a, long files) {
  ordered_json docs = ordered_json::array(), folders = ordered_json::array();
  const long nfolders = (files + a.per_folder - 1) / a.per_folder;
  for (long f = 0; f < nfolders; ++f) folders.push_back(kPilot + "/" + kDevice + "/" + folder_name(f));
  for (long i = 0; i < files; ++i)
    docs.push_back({{"folderPath", kPilot + "/" + kDevice + "/" + folder_name(i / a.per_folder)},
                    {"name", file_name(i)},
                    {"size", a.file_size},
                    {"timestamp", "2024-01-01T00:00:00Z"}});
  ordered_json j = {
      {"users", {{{"uuid", "u-bench"}, {"username", "bench@example.com"}, {"password", "pw"}, {"apiKey", "bench-key"}}}},
      {"projects", {{{"uuid", "p-bench"}, {"name", kProject}, {"folders", folders}, {"documents", docs}}}}};
  bench::write_file(seed, j.dump());
}

// The PC side: the machine-control files (GEO on the bench site) and the same files locally.
void prepare_pc(const fs::path& root, const Args& a, long files, Settings& settings) {
  settings.data_root = root / "zarvo-pilot-data";
  settings.pathActiveProjectNavi = settings.data_root / "ZARVO-Navi" / "UserConfig.xml";
  settings.pathActiveMaschine = settings.data_root / "ZARVO-Navi" / "UserConfigMachine.xml";
  settings.pathActiveProjectGeo = settings.data_root / "ZARVO-Geo" / "UserConfig.xml";
  bench::write_file(settings.pathActiveProjectGeo,
                    "<UserConfig><Baustelle><Name>" + kProject +
                        "</Name><Created>2024-03-01T07:30:00.5</Created></Baustelle><Rover><Name>Rover1</Name></Rover>"
                        "</UserConfig>");
  fs::create_directories(settings.data_root / "current" / "Maschine" / "Bagger");
  fs::create_directories(settings.data_root / "current" / "Maschine" / "Rover");
  const fs::path project = settings.data_root / "current" / "Baustelle" / kProject;
  fs::create_directories(project);
  for (long i = 0; i < files; ++i)
    bench::write_sized_file(project / folder_name(i / a.per_folder) / file_name(i), static_cast<std::uint64_t>(a.file_size));
}

// One iteration as the driver runs it: a pass of its own over the driver's settings, session
// and memory, then the end step when the pass completed (the driver's loop is not running,
// so the end step returns at once). False when it did not reach its end step. The agent's
// own step times ("download done in: ...", "upload done in: ...") go to `steps`.
bool one_iteration(Driver& driver, std::vector<std::string>& errors, std::string* steps = nullptr) {
  {
    Pass pass(driver.settings(), driver.session(), driver.memory());
    if (syncInfrakit(pass) == PassOutcome::Completed) driver.finishing_sync("60");
  }
  bool end = false;
  for (const auto& record : bench::take_log()) {
    if (record.message == "end of sync") end = true;
    if (record.level >= Level::Error) errors.push_back(record.message);
    if (steps && record.message.find(" done in: ") != std::string::npos) *steps += "; " + record.message;
  }
  return end;
}

// The journal as one curl configuration: every request with its method, headers and body.
std::string curl_config(const ordered_json& journal, const std::string& origin, const fs::path& ca) {
  std::ostringstream cfg;
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  bool first = true;
  for (const auto& e : journal) {
    if (!first) cfg << "next\n";
    first = false;
    std::string url = origin + e.value("path", "");
    const std::string query = e.value("query", "");
    if (!query.empty()) url += "?" + query;
    cfg << "url = " << quoted(url) << "\n";
    cfg << "cacert = " << quoted(ca.string()) << "\n";
    cfg << "output = \"/dev/null\"\nsilent\n";
    cfg << "write-out = \"%{size_download} %{size_upload}\\n\"\n";
    const std::string method = e.value("method", "GET");
    if (method != "GET") cfg << "request = " << quoted(method) << "\n";
    if (e.contains("headers") && e["headers"].is_object())
      for (const auto& [k, v] : e["headers"].items()) {
        if (k == "Authorization" || k == "Content-Type" || k == "Accept")
          cfg << "header = " << quoted(k + ": " + (v.is_string() ? v.get<std::string>() : v.dump())) << "\n";
      }
    if (method == "POST" || method == "PUT") {
      const std::string body = e.value("body", "");
      cfg << "data-binary = " << quoted(body) << "\n";
    }
  }
  return cfg.str();
}

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Figures measure(const Args& a, long files) {
  Figures fig;
  fig.files = files;
  fig.folders = (files + a.per_folder - 1) / a.per_folder;
  bench::ScratchDir dir("idle");
  if (a.keep) dir.keep();
  write_seed(dir.path() / "seed.json", a, files);
  std::cout << "size " << files << ": starting the fake service..." << std::endl;
  bench::FakeService fake(a.fake, dir.path() / "seed.json", dir.path());
  fs::create_directories(dir.path() / "work");
  Settings settings;
  bench::trust_fake(fake, dir.path() / "work", settings);
  prepare_pc(dir.path(), a, files, settings);
  settings.serial.override_value = "SN1";
  settings.port = closed_port();

  bench::take_log();  // a fresh log for this size
  Driver driver(settings);  // its loop is not running: the end step returns at once
  driver.session().apiKey = "bench-key";
  driver.session().username_full = "bench@example.com";
  driver.session().username = "bench";

  std::vector<std::string> errors;
  if (!one_iteration(driver, errors)) {
    std::cerr << "the warm-up iteration did not reach its end step:\n";
    for (const auto& e : errors) std::cerr << "  " << e << "\n";
    fig.ok = false;
    return fig;
  }

  std::vector<double> wall, cpu, cwall, ccpu;
  for (int r = 0; r < a.rounds; ++r) {
    fake.clear_journal();
    errors.clear();
    const double c0 = bench::cpu_seconds(), t0 = bench::now_seconds();
    std::string steps;
    const bool end = one_iteration(driver, errors, &steps);
    const double t1 = bench::now_seconds(), c1 = bench::cpu_seconds();
    wall.push_back(t1 - t0);
    cpu.push_back(c1 - c0);
    const ordered_json journal = fake.journal();
    std::map<std::string, int> counts;
    for (const auto& e : journal) ++counts[e.value("endpoint", "?")];
    for (const char* busy : {"POST /v1/document/{uuid}/async-download", "POST /v1/document/async-upload",
                             "GET storage", "PUT storage", "POST /v1/folder", "POST /v1/image/async-upload"})
      if (counts.count(busy)) {
        std::cerr << "round " << r + 1 << " was not idle: " << counts[busy] << " x " << busy << "\n";
        fig.ok = false;
      }
    if (!end) {
      std::cerr << "round " << r + 1 << " did not reach its end step\n";
      fig.ok = false;
    }
    for (const auto& e : errors) std::cerr << "  agent ERROR: " << e << "\n";

    const fs::path cfg = dir.path() / "replay.curl", out = dir.path() / "replay.out";
    bench::write_file(cfg, curl_config(journal, fake.origin(), fake.ca_pem()));
    const double k0 = children_cpu(), s0 = bench::now_seconds();
    const int st = bench::run({a.curl, "-K", cfg.string()}, out);
    const double s1 = bench::now_seconds(), k1 = children_cpu();
    if (st != 0) {
      std::cerr << "curl replay failed with status " << st << "\n";
      fig.ok = false;
    }
    cwall.push_back(s1 - s0);
    ccpu.push_back(k1 - k0);
    double bytes = 0;
    std::ifstream in(out);
    for (double d, u; in >> d >> u;) bytes += d + u;
    fig.bytes = bytes;
    fig.requests = static_cast<double>(journal.size());
    fig.by_endpoint = counts;
    std::printf("  round %d: agent %.3f s wall, %.3f s CPU (%s); curl %.3f s wall, %.3f s CPU; %zu requests\n", r + 1,
                wall.back(), cpu.back(), steps.empty() ? "" : steps.substr(2).c_str(), cwall.back(), ccpu.back(),
                journal.size());
  }
  fig.agent_wall = bench::median(wall);
  fig.agent_cpu = bench::median(cpu);
  fig.curl_wall = bench::median(cwall);
  fig.curl_cpu = bench::median(ccpu);
  return fig;
}

int usage(const std::string& why) {
  std::cerr << "bench_idle: " << why << "\n"
            << "usage: bench_idle [--files 500,5000,20000] [--per-folder 10] [--size BYTES] [--rounds N]\n"
               "                  [--fake PATH] [--curl PATH] [--keep]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--files") {
        a.sizes.clear();
        std::stringstream ss(value());
        for (std::string n; std::getline(ss, n, ',');) a.sizes.push_back(std::stol(n));
      } else if (arg == "--per-folder") a.per_folder = std::stol(value());
      else if (arg == "--size") a.file_size = std::stol(value());
      else if (arg == "--rounds") a.rounds = std::stoi(value());
      else if (arg == "--fake") a.fake = value();
      else if (arg == "--curl") a.curl = value();
      else if (arg == "--keep") a.keep = true;
      else return usage("unknown argument " + arg);
    }
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  if (a.sizes.empty() || a.per_folder < 1 || a.file_size < 0 || a.rounds < 1) return usage("bad numbers");
  for (long n : a.sizes)
    if (n < 1) return usage("--files needs positive sizes");

  std::vector<Figures> all;
  int rc = 0;
  try {
    for (long n : a.sizes) {
      all.push_back(measure(a, n));
      if (!all.back().ok) rc = 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_idle: " << e.what() << "\n";
    return 1;
  }

  std::printf("\nidle iteration, medians of %d rounds:\n", a.rounds);
  std::printf("%8s %7s %9s %9s %9s %9s %9s %9s %9s %11s\n", "files", "folders", "wall s", "CPU s", "curl s",
              "wall/curl", "requests", "req/file", "req/fold", "body bytes");
  for (const auto& f : all)
    std::printf("%8ld %7ld %9.3f %9.3f %9.3f %9.2f %9.0f %9.3f %9.2f %11.0f\n", f.files, f.folders, f.agent_wall,
                f.agent_cpu, f.curl_wall, f.curl_wall > 0 ? f.agent_wall / f.curl_wall : 0, f.requests,
                f.requests / f.files, f.requests / f.folders, f.bytes);
  bool within = true;
  for (const auto& f : all) {
    const double bound = 1.5 * static_cast<double>(f.folders) + 25;
    std::printf("requests at %ld files: %.0f, bound 1.5 x %ld folders + 25 = %.0f: %s\n", f.files, f.requests,
                f.folders, bound, f.requests <= bound ? "within" : "OVER");
    if (f.requests > bound) within = false;
  }
  if (!within) rc = 1;
  for (const auto& f : all) {
    std::printf("requests at %ld files:", f.files);
    for (const auto& [k, v] : f.by_endpoint) std::printf("  %s: %d", k.c_str(), v);
    std::printf("\n");
  }
  for (std::size_t i = 1; i < all.size(); ++i) {
    const double scale = std::log(static_cast<double>(all[i].files) / all[i - 1].files);
    auto growth = [&](double a0, double a1) { return a0 > 0 && a1 > 0 ? std::log(a1 / a0) / scale : 0.0; };
    const double gw = growth(all[i - 1].agent_wall, all[i].agent_wall);
    const double gc = growth(all[i - 1].agent_cpu, all[i].agent_cpu);
    const double gr = growth(all[i - 1].requests, all[i].requests);
    std::printf("growth %ld -> %ld files (1.0 = linear): wall %.2f, CPU %.2f, requests %.2f\n", all[i - 1].files,
                all[i].files, gw, gc, gr);
    if (gw > 1.15 || gc > 1.15 || gr > 1.15) rc = 1;
  }
  const auto& last = all.back();
  std::printf(
      "RESULT idle files=%ld wall_ratio=%.2f cpu_ratio=%.2f requests=%.0f bound=%.0f req_per_file=%.3f "
      "req_per_folder=%.2f body_bytes=%.0f %s\n",
      last.files, last.curl_wall > 0 ? last.agent_wall / last.curl_wall : 0,
      last.curl_cpu > 0 ? last.agent_cpu / last.curl_cpu : 0, last.requests, 1.5 * static_cast<double>(last.folders) + 25,
      last.requests / last.files,
      last.requests / last.folders, last.bytes, rc == 0 ? "PASS" : "FAIL");
  return rc;
}
