#include "platform/process.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/windows/win_util.h"

namespace zarvo {

namespace {

// What kill() gives as the exit code: the same value as a child ended by SIGKILL on Linux,
// so that callers and logs read alike on both systems.
constexpr UINT kKilledExitCode = static_cast<UINT>(-9);

// The process and job handles of every live child, by process id: the class keeps only the
// id, the handles stay here until the child is reaped.
struct Child {
  win::Handle process;
  win::Handle job;
};
std::mutex children_mutex;
std::map<long, Child> children;

HANDLE process_of(long pid) {
  std::lock_guard lock(children_mutex);
  auto it = children.find(pid);
  return it == children.end() ? nullptr : it->second.process.get();
}

void forget(long pid) {
  std::lock_guard lock(children_mutex);
  children.erase(pid);  // closing the job kills whatever of the child's tree is left
}

// The program as given, or with ".exe" added when only that name exists (the converter is
// named without the suffix in the settings of both systems).
std::filesystem::path executable(const std::filesystem::path& program) {
  std::filesystem::path absolute = std::filesystem::absolute(program);
  std::error_code ec;
  if (!absolute.has_extension() && !std::filesystem::exists(absolute, ec)) {
    std::filesystem::path with_exe = absolute;
    with_exe += L".exe";
    if (std::filesystem::exists(with_exe, ec)) return with_exe;
  }
  return absolute;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& argv,
                           const std::filesystem::path& cwd) {
  const std::string shown = argv.empty() ? program.string() : argv.front();
  auto fail = [&](DWORD err) { return ProcessError("cannot start " + shown + ": " + win::error_message(err)); };

  // Standard input reads nothing; output and error are the caller's own.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) throw fail(::GetLastError());
  std::vector<HANDLE> inherited{nul.get()};
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  // Only handles that can be inherited at all go on the list (a GUI program may have none).
  auto add_std = [&](HANDLE h) {
    DWORD flags = 0;
    if (h && h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags)) {
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
      return h;
    }
    return static_cast<HANDLE>(nullptr);
  };
  out = add_std(out);
  err = add_std(err);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_SHOWMINNOACTIVE;  // a window of the child opens minimized
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) throw fail(::GetLastError());
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { ::DeleteProcThreadAttributeList(list); }
  } attribute_guard{si.lpAttributeList};
  if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    throw fail(::GetLastError());

  // A job holds the child and all it starts: kill() and the end of the owner end them all.
  win::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw fail(::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    throw fail(::GetLastError());

  const std::filesystem::path exe = executable(program);
  std::wstring line = win::command_line(argv.empty() ? std::vector<std::string>{program.string()} : argv);
  const std::wstring dir = cwd.empty() ? std::wstring() : std::filesystem::absolute(cwd).wstring();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
    throw fail(::GetLastError());
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), kKilledExitCode);
    throw fail(e);
  }
  ::ResumeThread(thread.get());

  pid_ = static_cast<long>(pi.dwProcessId);
  std::lock_guard lock(children_mutex);
  children[pid_] = Child{std::move(process), std::move(job)};
}

ChildProcess::~ChildProcess() {
  if (running()) {
    try {
      kill();
    } catch (...) {
      // Closing the job below still ends the child's tree.
    }
  }
  forget(pid_);
}

std::optional<ExitCode> ChildProcess::wait_for(double seconds) {
  if (exit_code_) return exit_code_;
  HANDLE process = process_of(pid_);
  if (!process) throw ProcessError("cannot wait for process " + std::to_string(pid_) + ": not a child of this process");
  // Whole milliseconds, rounded up; about 46 days at most, which is below INFINITE.
  const DWORD ms = static_cast<DWORD>(std::ceil(std::clamp(seconds, 0.0, 4.0e6) * 1000.0));
  const DWORD r = ::WaitForSingleObject(process, ms);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0)
    throw ProcessError("cannot wait for process " + std::to_string(pid_) + ": " + win::error_text(::GetLastError()));
  DWORD status = 0;
  if (!::GetExitCodeProcess(process, &status))
    throw ProcessError("cannot wait for process " + std::to_string(pid_) + ": " + win::error_text(::GetLastError()));
  exit_code_ = static_cast<ExitCode>(status);
  return exit_code_;
}

ExitCode ChildProcess::kill() {
  if (exit_code_) return *exit_code_;
  HANDLE process = nullptr, job = nullptr;
  {
    std::lock_guard lock(children_mutex);
    auto it = children.find(pid_);
    if (it == children.end()) throw ProcessError("cannot reap process " + std::to_string(pid_) + ": not a child of this process");
    process = it->second.process.get();
    job = it->second.job.get();
  }
  ::TerminateJobObject(job, kKilledExitCode);
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
    throw ProcessError("cannot reap process " + std::to_string(pid_) + ": " + win::error_text(::GetLastError()));
  DWORD status = 0;
  if (!::GetExitCodeProcess(process, &status))
    throw ProcessError("cannot reap process " + std::to_string(pid_) + ": " + win::error_text(::GetLastError()));
  exit_code_ = static_cast<ExitCode>(status);
  return *exit_code_;
}

}  // namespace zarvo
