// The agent's side of the download-phase benchmark: one run of the download phase over the
// device tree of a project on a running fake service, into an empty project folder.
//
//   bench_download_phase phase  BASE_URL KEY PROJECT_UUID PROJECT_NAME USER SERIAL WORKDIR DATA_ROOT
//   bench_download_phase list   BASE_URL KEY PROJECT_UUID SERIAL WORKDIR
//
// WORKDIR holds "AmazonRootCA1.pem" (the fake's CA). "phase" prints one line
//   files=N bytes=B seconds=S errors=E
// and exits 0 when no document failed; "list" prints the uuid of every document of the
// device tree, one per line, for the comparison tool to fetch the same files.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "account/session.h"
#include "client/getProject.h"
#include "log/logger.h"
#include "platform/memory.h"
#include "settings/settings.h"
#include "sync/context.h"
#include "sync/device_tree.h"
#include "sync/download_phase.h"
#include "sync/scan.h"

namespace fs = std::filesystem;
using namespace zarvo;

namespace {

int usage() {
  std::cerr << "usage: bench_download_phase phase BASE_URL KEY PROJECT_UUID PROJECT_NAME USER SERIAL WORKDIR "
               "DATA_ROOT\n       bench_download_phase list BASE_URL KEY PROJECT_UUID SERIAL WORKDIR\n";
  return 2;
}

// Settings that reach the fake: its address, the working folder with its CA as the agent's
// bundle, and the call limits of the environment as the agent takes them.
Settings settings_of(const std::string& base_url, const fs::path& workdir) {
  Settings s;
  s.baseUrl = base_url;
  s.workdir = workdir;
  s.ca_bundle = workdir / "AmazonRootCA1.pem";
  s.http_limits = http::limits_from_environment();
  return s;
}

Folders tree_of(const http::Config& net, const std::string& base_url, const http::Headers& hed,
                const std::string& project_uuid, const std::string& serial) {
  auto listing = getFolders(net, project_uuid, base_url, hed, "project", serial, false);
  if (!listing) throw std::runtime_error("folder listing: empty");
  return device_tree_listing(*listing, serial);
}

}  // namespace

int main(int argc, char** argv) {
  limit_heap_arenas();  // as the agent does at its start
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty() || (a[0] == "phase" && a.size() != 9) || (a[0] == "list" && a.size() != 6) ||
      (a[0] != "phase" && a[0] != "list"))
    return usage();
  try {
    const std::string project_uuid = a[3];
    Session session;
    session.hed = service_header(a[2]);
    if (a[0] == "list") {
      session.sn = a[4];
      const Settings settings = settings_of(a[1], a[5]);
      const http::Config net = settings.http(nullptr);
      for (const auto& e : download_infrakit_documents(net, settings.baseUrl, session.hed,
                                                       tree_of(net, settings.baseUrl, session.hed, project_uuid, a[4]), ""))
        std::cout << e.record["uuid"].get<std::string>() << "\n";
      return 0;
    }
    session.username = a[5];
    session.sn = a[6];
    Settings settings = settings_of(a[1], a[7]);
    settings.data_root = a[8];
    Memory memory;
    Pass pass(settings, session, memory);
    pass.project = a[4];
    const Folders tree = tree_of(pass.net, settings.baseUrl, session.hed, project_uuid, session.sn);
    const fs::path project_dir = project_folder(settings.data_root, pass.project);
    fs::create_directories(project_dir);

    std::vector<PathSegments> local_files;
    const auto start = std::chrono::steady_clock::now();
    download_folder_content_async(pass, tree, local_files);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Nothing drains the log here: the drain hands every line the log window would show to
    // the view, where the ERROR and CRITICAL ones are counted.
    std::size_t errors = 0;
    QueueHandler::attach([&errors](const LogRecord& r) {
      if (r.level < Level::Error) return;
      if (errors++ < 5) std::cerr << r.message << "\n";
    });
    poll_messages();
    QueueHandler::detach();
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(project_dir))
      if (e.is_regular_file()) {
        ++files;
        bytes += e.file_size();
      }
    std::cout << "files=" << files << " bytes=" << bytes << " seconds=" << seconds << " errors=" << errors << "\n";
    return errors == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_download_phase: " << e.what() << "\n";
    return 1;
  }
}
