/*
 * Takes the agent from process start to a running sync: single-instance locks, CA bundle,
 * reachability probe, then the tray and driver threads. Results travel through the driver's
 * settings, where install_ca_bundle stores the bundle path. That step has to come before
 * start_agent, because the driver refuses a new bundle once its thread is alive. Lock failures
 * come back as an exit status, and a failed probe only leaves a log line.
 */
#include "driver/startup.h"

#include <exception>
#include <iostream>
#include <thread>

#include "log/logger.h"
#include "platform/thread.h"

namespace zarvo {

void probe_service(const http::Config& net, const std::string& baseUrl) {
  const std::string host = http::url_host(baseUrl);
  try {
    http::Request req = http::get(baseUrl + "/v1");
    req.timeouts = http::Timeouts{kProbeTimeout, kProbeTimeout, kProbeTimeout};
    http::Response r = http::request(net, req);
    log_window(Level::Info, host + " → OK" + std::to_string(r.status));
  } catch (const std::exception& e) {
    log_window(Level::Error, host + " → Error:" + e.what());
  }
}

std::optional<int> take_instance_locks(const Settings& settings, std::vector<std::unique_ptr<InstanceLock>>& locks) {
  std::vector<std::filesystem::path> taken;
  for (const auto& [file, folder] : instance_locks(settings)) {
    bool same = false;
    // Compares the files themselves, not their spelling, so two different paths to one file count
    // as the same. A comparison that fails yields false, and the path is then locked like any
    // other.
    for (const auto& t : taken) {
      std::error_code ec;
      same = same || std::filesystem::equivalent(t, file, ec);
    }
    if (same) continue;  // one file named twice: a second lock of it would refuse this process itself
    auto lock = std::make_unique<InstanceLock>();
    switch (folder ? lock->acquire_folder(file) : lock->acquire(file)) {
      case InstanceLock::Outcome::Acquired:
        break;
      case InstanceLock::Outcome::HeldByOther:
        std::cout << "Infrakit already running..." << std::endl;
        // Locks taken before this one stay in the caller's vector on both early returns.
        return 0;
      case InstanceLock::Outcome::Failed:
        std::cerr << "Cannot take the single-instance lock: " << lock->error() << std::endl;
        return 1;
    }
    taken.push_back(file);
    locks.push_back(std::move(lock));
  }
  return std::nullopt;
}

CaBundleResult install_ca_bundle(Driver& driver) {
  // A reference to the driver's own settings, so the path that set_ca_bundle stores below is what
  // the later reads of settings.ca_bundle see.
  const Settings& settings = driver.settings();
  const std::filesystem::path& workdir = settings.workdir;
  const SslFix fix = fix_ssl();
  const std::filesystem::path source = settings.ca_bundle_source.empty() ? system_ca_file() : settings.ca_bundle_source;
  const std::filesystem::path bundle = workdir / kCaBundleName;
  CaBundleResult built = build_ca_bundle(source, bundle, fix, workdir / "amazon_cert.pem");
  if (!built.error.empty()) log_window(Level::Error, "The CA bundle could not be built: " + built.error);
  driver.set_ca_bundle(ca_bundle_in_use(built, bundle, source));
  if (settings.ca_bundle != bundle)
    log_window(Level::Warning, "The working folder takes no " + std::string(kCaBundleName) + ": the blocking calls trust " +
                                   (source.empty() ? std::string("the system certificate store")
                                                   : "the base bundle " + source.string()) +
                                   " alone.");
  log_window(Level::Info, settings.ca_bundle.string());
  return built;
}

void start_agent(Driver& driver, const CaBundleResult& built) {
  const Settings& settings = driver.settings();
  log_window(Level::Info, "Infrakit App: [" + settings.version + "]");
  log_extra_cert(built);
  check_root_certificate(settings.workdir / "AmazonRootCA1.pem", settings.amazon_root_ca_url);
  if (settings.organization_uuid.empty())
    log_window(Level::Warning, "ZARVO_ORGANIZATION_UUID is not set: equipment the agent creates belongs to no organization.");
  // The thread is detached and holds a reference, so the driver must outlive it. The icon has to
  // be set before this point: icon_thread returns at once when it is null.
  std::thread([&driver] {
    set_thread_name("iconThread");
    driver.icon_thread();
  }).detach();
  // Call this once per process start: startIteration flips is_running, so the first call turns the
  // loop mode on and a second would turn it off.
  driver.startIteration();
}

}  // namespace zarvo
