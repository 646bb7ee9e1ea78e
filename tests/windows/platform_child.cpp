// A child program for the process tests, the same on both systems.
//
//   platform_child exit N            ends with exit code N
//   platform_child sleep S           sleeps S seconds, then ends with 0
//   platform_child args FILE A...    writes its arguments A... to FILE, one per line
//   platform_child cwd FILE          writes its current folder to FILE
//   platform_child touch-later FILE S  sleeps S seconds, then creates FILE
//   platform_child tree FILE         starts "touch-later FILE 1" as its own child, writes
//                                    FILE.started, then sleeps
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


namespace {

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Starts argv[0] with these arguments and does not wait for it.
void start_plainly(const std::vector<std::string>& argv);

// Arguments as UTF-8 on both systems (the narrow argv of Windows is in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
namespace {
// Started the ordinary way: the grandchild is in whatever job its parent is in.
void start_plainly(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) line += L"\"" + std::filesystem::path(std::u8string(a.begin(), a.end())).wstring() + L"\" ";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

std::vector<std::string> arguments(int, char**) {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::filesystem::path(w[i]).string());
  ::LocalFree(w);
  return out;
}
}  // namespace
#else
#include <spawn.h>
extern char** environ;
namespace {
// Started the ordinary way: the grandchild stays in its parent's process group.
void start_plainly(const std::vector<std::string>& argv) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
}
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
}  // namespace
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> a = arguments(argc, argv);
  if (a.size() < 3) return 100;
  const std::string& mode = a[1];
  if (mode == "exit") return std::atoi(a[2].c_str());
  if (mode == "sleep") {
    sleep_seconds(std::atof(a[2].c_str()));
    return 0;
  }
  const std::filesystem::path file = std::filesystem::path(std::u8string(a[2].begin(), a[2].end()));
  if (mode == "args") {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 3; i < a.size(); ++i) out << a[i] << '\n';
    return 0;
  }
  if (mode == "cwd") {
    std::ofstream out(file, std::ios::binary);
    out << std::filesystem::current_path().string();
    return 0;
  }
  if (mode == "touch-later" && a.size() >= 4) {
    sleep_seconds(std::atof(a[3].c_str()));
    std::ofstream out(file, std::ios::binary);
    out << "late";
    return 0;
  }
  if (mode == "tree") {
    const std::string self = std::filesystem::absolute(a[0]).string();
    start_plainly({self, "touch-later", a[2], "1"});
    std::filesystem::path started = file;
    started += ".started";
    std::ofstream(started, std::ios::binary) << "started";
    sleep_seconds(60);
    return 0;
  }
  return 101;
}
