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

#include "client/getProject.h"
#include "platform/memory.h"
#include "shell/shared.h"
#include "sync/device_tree.h"
#include "sync/download_phase.h"

namespace fs = std::filesystem;
using namespace zarvo;

namespace {

int usage() {
  std::cerr << "usage: bench_download_phase phase BASE_URL KEY PROJECT_UUID PROJECT_NAME USER SERIAL WORKDIR "
               "DATA_ROOT\n       bench_download_phase list BASE_URL KEY PROJECT_UUID SERIAL WORKDIR\n";
  return 2;
}

Folders tree_of(const std::string& project_uuid, const std::string& serial) {
  auto listing = getFolders(project_uuid, shared.baseUrl, shared.hed, "project", serial, false);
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
    shared.baseUrl = a[1];
    shared.hed = service_header(a[2]);
    const std::string project_uuid = a[3];
    if (a[0] == "list") {
      shared.sn = a[4];
      shared.workdir = a[5];
      shared.ca_bundle = shared.workdir / "AmazonRootCA1.pem";
      for (const auto& e : download_infrakit_documents(shared.baseUrl, shared.hed, tree_of(project_uuid, a[4]), ""))
        std::cout << e.record["uuid"].get<std::string>() << "\n";
      return 0;
    }
    shared.project = a[4];
    shared.username = a[5];
    shared.sn = a[6];
    shared.workdir = a[7];
    shared.data_root = a[8];
    shared.ca_bundle = shared.workdir / "AmazonRootCA1.pem";
    const Folders tree = tree_of(project_uuid, shared.sn);
    fs::create_directories(site_root() / shared.project);

    std::vector<PathSegments> local_files;
    const auto start = std::chrono::steady_clock::now();
    download_folder_content_async(shared.baseUrl, shared.hed, tree, shared.project, local_files);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::size_t errors = 0;
    while (auto item = shared.message_queue.try_take())
      if (item->level >= Level::Error) {
        if (errors++ < 5) std::cerr << item->text << "\n";
      }
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(site_root() / shared.project))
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
