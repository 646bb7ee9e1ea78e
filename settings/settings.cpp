/*
 * Builds the Settings from the environment and derives two things from them: the http::Config for
 * service calls and the list of single-instance locks. load_settings has to run after the field
 * settings file was applied, since it sees only the process environment. A number that is unset,
 * empty or unusable silently gets its default.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <optional>

#include "platform/process_signals.h"

namespace zarvo {

namespace {
// An empty variable counts as unset, so "ZARVO_SERIAL=" overrides nothing. The text is copied
// because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path default_data_root() {
#ifdef _WIN32
  // Where the machine-control software keeps its data on a field PC.
  return std::filesystem::path(L"C:\\zarvo-pilot-data");
#else
  if (auto home = env("HOME")) return std::filesystem::path(*home) / "zarvo-pilot-data";
  // Without HOME the path is relative and so depends on the current folder.
  return std::filesystem::path("zarvo-pilot-data");
#endif
}

int env_int(const char* name, int fallback, long min = 1) {
  auto v = env(name);
  if (!v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  // A number out of range gives the default, not the nearest limit: ZARVO_UPLOAD_CONCURRENCY=0
  // gives 16. "5s" is refused for its trailing text, and the LONG_MAX that strtol returns on
  // overflow fails the upper limit.
  if (end == v->c_str() || *end != '\0' || n < min || n > 1'000'000) return fallback;
  return static_cast<int>(n);
}

double env_days(const char* name, double fallback) {
  auto v = env(name);
  if (!v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v->c_str(), &end);
  // Fractions count, so 0.5 is half a day. NaN fails d >= 0, and text without a number leaves
  // `end` at its first character; both give the fallback.
  return end && *end == '\0' && d >= 0 ? d : fallback;
}
}  // namespace

Settings load_settings(const std::filesystem::path& workdir) {
  Settings s;
#ifdef _WIN32
  // No folder given: the program's own folder, which holds its data files on a field PC.
  s.workdir = workdir.empty() ? executable_path().parent_path() : workdir;
#else
  s.workdir = workdir;
#endif
  if (auto v = env("ZARVO_BASE_URL")) s.baseUrl = *v;
  // Has to come before the three paths below, which are built from it.
  s.data_root = env("ZARVO_DATA_ROOT") ? std::filesystem::path(*env("ZARVO_DATA_ROOT")) : default_data_root();
  s.pathActiveProjectNavi = s.data_root / "ZARVO-Navi" / "UserConfig.xml";
  s.pathActiveMaschine = s.data_root / "ZARVO-Navi" / "UserConfigMachine.xml";
  s.pathActiveProjectGeo = s.data_root / "ZARVO-Geo" / "UserConfig.xml";
  s.port = env_int("ZARVO_GNSS_PORT", 10040);
  s.gnss_timeout = env_int("ZARVO_GNSS_TIMEOUT", 5);
  if (auto v = env("ZARVO_ORGANIZATION_UUID")) s.organization_uuid = *v;
  if (auto v = env("ZARVO_SERIAL")) s.serial.override_value = *v;
  if (auto v = env("ZARVO_CA_BUNDLE")) s.ca_bundle_source = *v;
  if (auto v = env("ZARVO_HOSTS_FILE")) s.hosts_file = *v;
  // An empty path stands for no further lock; instance_locks skips it.
  s.lock_file = env("ZARVO_LOCK_FILE") ? std::filesystem::path(*env("ZARVO_LOCK_FILE")) : std::filesystem::path();
  if (auto v = env("ZARVO_ROOT_CA_URL")) s.amazon_root_ca_url = *v;
  s.upload_concurrency = env_int("ZARVO_UPLOAD_CONCURRENCY", 16);
  s.stability_max_wait = env_int("ZARVO_STABILITY_MAX_WAIT", 10);
  s.converter_timeout = env_int("ZARVO_CONVERTER_TIMEOUT", 600);
  s.backup_max_age_days = env_int("ZARVO_BACKUP_MAX_AGE_DAYS", 30);
  s.backup_max_mb = env_int("ZARVO_BACKUP_MAX_MB", 1024);
  s.mass_delete_percent = env_int("ZARVO_MASS_DELETE_PERCENT", 50);
  s.mass_delete_max = env_int("ZARVO_MASS_DELETE_MAX", 100);
  // The minimum of 0 lets 0 through as a value of its own (check at every pass); with the usual
  // minimum of 1 it would turn into 3600.
  s.provision_recheck_seconds = env_int("ZARVO_PROVISION_RECHECK_SECONDS", 3600, 0);
  s.partial_max_age_days = env_days("ZARVO_PARTIAL_MAX_AGE_DAYS", 7.0);
  s.http_limits = http::limits_from_environment();
  s.retry_after_max = env_int("ZARVO_RETRY_AFTER_MAX", 120, 0);
  return s;
}

http::Config Settings::http(std::shared_ptr<http::TrafficCounter> traffic) const {
  http::Config c;
  c.service_url = baseUrl;
  c.ca_bundle = ca_bundle;
  c.system_store = ca_bundle_source;
  c.workdir = workdir;
  c.limits = http_limits;
  // Handing one counter to several configs makes them share it. Without one the config gets its
  // own, so `c.traffic` is never null.
  c.traffic = traffic ? std::move(traffic) : std::make_shared<http::TrafficCounter>();
  c.pacing = http::Pacing{clock, wake, retry_after_max, service_busy};
  c.stop_transfers = stop_transfers;
  return c;
}

std::vector<InstanceLockTarget> instance_locks(const Settings& s) {
  // Absolute paths: two starts that reach one folder by different relative paths (or
  // through a symbolic link) still open the same file, and flock() sees the same inode.
  auto absolute = [](const std::filesystem::path& p) {
    std::error_code ec;
    auto a = std::filesystem::absolute(p, ec);
    return ec ? p : a;
  };
  std::vector<InstanceLockTarget> locks;
  // Here the target is a lock file inside the folder, while the data root is passed as the folder
  // itself. `lock_file` goes in as written, so a relative one depends on the current folder.
  locks.push_back({absolute(s.workdir) / kInstanceLockName, false});
  if (!s.data_root.empty()) locks.push_back({absolute(s.data_root), true});
  if (!s.lock_file.empty()) locks.push_back({s.lock_file, false});
  return locks;
}

}  // namespace zarvo
