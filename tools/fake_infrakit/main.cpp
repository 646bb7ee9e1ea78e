// fake-infrakit: serves the fake construction cloud until SIGINT or SIGTERM (on Windows: a
// console event such as Ctrl+C).
//
//   fake-infrakit --port P --seed site.json [--tls-dir D] [--http] [--url-file F] [--list-unfinished]
//                 [--final-state S] [--processing-delay SECONDS] [--processing-polls N] [--quiet]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#endif

#include "fake_infrakit.h"

namespace {

#ifdef _WIN32
// Ctrl+C, Ctrl+Break, closing the console and the end of the session stop the service.
std::mutex stop_mutex;
std::condition_variable stop_cv;
// Guarded by stop_mutex. It stays true once set, so an event that arrives before main starts
// waiting is not lost.
bool stop_requested = false;

// Windows calls this on a thread of its own, hence the mutex. Returning TRUE marks the event as
// handled, so Ctrl+C does not end the process before main has stopped the server.
BOOL WINAPI on_console_event(DWORD) {
  {
    std::lock_guard lock(stop_mutex);
    stop_requested = true;
  }
  stop_cv.notify_all();
  return TRUE;
}
#endif

// The result is the exit code: 2 with a reason, 0 when `why` is null, as for --help.
int usage(const char* why, std::ostream& out = std::cerr) {
  if (why) out << "fake-infrakit: " << why << "\n";
  out << "usage: fake-infrakit --port P --seed site.json [--tls-dir D] [--http] [--url-file F]\n"
               "                     [--final-state S] [--processing-delay SECONDS]\n"
               "                     [--processing-polls N] [--list-unfinished] [--host ADDRESS] [--quiet]\n";
  return why ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  zarvo::fake::Options opt;
  opt.log_requests = true;
  std::string seed, url_file;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Captures `i` by reference and moves it onto the value, so the loop's ++i then steps past
      // it: for "--port 8080" at i = 1 it returns argv[2] and the next option is read at i = 3.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--port") opt.port = std::stoi(value());
      else if (a == "--seed") seed = value();
      else if (a == "--tls-dir") opt.tls_dir = value();
      else if (a == "--http") opt.tls = false;
      else if (a == "--host") opt.host = value();
      else if (a == "--url-file") url_file = value();
      else if (a == "--final-state") opt.final_state = value();
      else if (a == "--processing-delay") opt.processing_delay = std::stod(value());
      else if (a == "--processing-polls") opt.processing_polls = std::stoi(value());
      else if (a == "--list-unfinished") opt.list_unfinished = true;
      else if (a == "--quiet") opt.log_requests = false;
      else if (a == "--help" || a == "-h") return usage(nullptr, std::cout);
      else return usage(("unknown argument " + a).c_str());
    }
  } catch (const std::exception& e) {
    // Also reached when std::stoi or std::stod throws on text such as "--port abc".
    return usage(e.what());
  }

#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

  try {
    zarvo::fake::Server server(opt);
    // Seeding comes before the address is printed or written, so a script that waits for either
    // finds the seeded model.
    if (!seed.empty()) server.seed_file(seed);
    std::cout << "fake-infrakit: serving " << server.base_url();
    if (!server.ca_pem_path().empty()) std::cout << " (CA: " << server.ca_pem_path() << ")";
    std::cout << std::endl;
    if (!url_file.empty()) {
      // Written beside the target and then renamed, so a reader polling for the file does not see
      // it half written. The inner block closes the stream before the rename.
      std::string tmp = url_file + ".tmp";
      {
        std::ofstream out(tmp, std::ios::trunc);
        out << server.base_url() << "\n";
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
      }
      if (std::rename(tmp.c_str(), url_file.c_str()) != 0) throw std::runtime_error("cannot write " + url_file);
    }
#ifdef _WIN32
    {
      std::unique_lock lock(stop_mutex);
      // The predicate covers spurious wakeups and an event that came before the wait.
      stop_cv.wait(lock, [] { return stop_requested; });
    }
#else
    int sig = 0;
    // A signal that arrived during startup or seeding is still pending because it is blocked, so
    // this returns at once.
    sigwait(&stop_signals, &sig);
#endif
    std::cout << "fake-infrakit: stopping" << std::endl;
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "fake-infrakit: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
