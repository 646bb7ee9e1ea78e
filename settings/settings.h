// The agent's fixed settings: the ZARVO_* environment and the working folder as read at start.
//
// One Settings value is made by load_settings() before any thread starts and is never changed
// afterwards; every part of the core that needs a setting is handed it (or the part of it it
// needs). Tests make their own values.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "client/http.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "settings/running_time.h"

namespace zarvo {

// Time-outs of the two folder creations of the provisioning (connection, answer).
struct ProvisionTimeouts {
  http::Timeouts pilot_folder{10, 0, 45};
  http::Timeouts device_folder{10, 0, 30};
};

// The program's version (shown by --version, in the menu and the toasts).
inline constexpr const char* kAgentVersion = "1.1.0.18.6";

struct Settings {
  std::string version = kAgentVersion;
  std::string baseUrl = "https://app.infrakit.com/kuura";  // ZARVO_BASE_URL
  std::string nameOrdnerZARVOPilotData = "00 ZARVO-PILOT-DATA";
  std::filesystem::path data_root;  // ZARVO_DATA_ROOT
  std::filesystem::path pathActiveProjectNavi;
  std::filesystem::path pathActiveMaschine;
  std::filesystem::path pathActiveProjectGeo;
  std::string local_ip = "127.0.0.1";
  int port = 10040;                    // ZARVO_GNSS_PORT
  double gnss_timeout = 5;             // ZARVO_GNSS_TIMEOUT: seconds for the feed's connection and read
  int duplicated = -1;
  std::string organization_uuid;       // ZARVO_ORGANIZATION_UUID
  std::filesystem::path ca_bundle_source;  // ZARVO_CA_BUNDLE: base bundle the agent's own is built from
  std::filesystem::path hosts_file;    // ZARVO_HOSTS_FILE; empty: the system's
  std::filesystem::path lock_file;     // ZARVO_LOCK_FILE: one more single-instance lock (tests); empty: none
  std::string amazon_root_ca_url = "https://www.amazontrust.com/repository/";  // ZARVO_ROOT_CA_URL
  int upload_concurrency = 16;         // ZARVO_UPLOAD_CONCURRENCY
  double stability_max_wait = 10;      // ZARVO_STABILITY_MAX_WAIT: the longest wait of an upload's stability check
  double converter_timeout = 600;      // ZARVO_CONVERTER_TIMEOUT: seconds a DG1 conversion may run
  int backup_max_age_days = 30;        // ZARVO_BACKUP_MAX_AGE_DAYS: copies in backup/ older than this go
  int backup_max_mb = 1024;            // ZARVO_BACKUP_MAX_MB: the oldest copies go beyond this total
  int mass_delete_percent = 50;        // ZARVO_MASS_DELETE_PERCENT: a pass deleting more than this share of
  int mass_delete_max = 100;           // ZARVO_MASS_DELETE_MAX: ... or more than this many synced files holds back
  int provision_recheck_seconds = 3600;  // ZARVO_PROVISION_RECHECK_SECONDS: a project whose pilot-data and device
                                         // folders were found or made is checked again after this long (0: every pass)
  double partial_max_age_days = 7;     // ZARVO_PARTIAL_MAX_AGE_DAYS: a resumable download's kept bytes live this long
  std::filesystem::path workdir;       // the working folder (the program's data files)
  std::filesystem::path ca_bundle;     // the agent's own CA bundle file, built at start-up; empty: none yet

  // Where the serial number is read from (ZARVO_SERIAL is its override_value).
  SerialSources serial;
  // The resolver flush command; empty: the platform's.
  std::vector<std::string> resolver_flush_command;
  ProvisionTimeouts provision_timeouts;
  http::Limits http_limits;            // ZARVO_CALL_TIMEOUT, ZARVO_STORAGE_MIN_RATE, ZARVO_STORAGE_STALL_TIME
  // Every pause and every wall-clock read that decides behaviour (not owned; tests hand in a
  // fake one).
  Clock* clock = &Clock::real();
  // The disk of the backup area's moves and copies (not owned; tests hand in one that fails or
  // changes a file at a chosen call).
  Env* backup_disk = &Env::system();
  // ZARVO_RETRY_AFTER_MAX: the longest wait a Retry-After of a busy answer (429, 503) gets.
  double retry_after_max = 120;
  // Ends the Retry-After waits of the calls at once ("Sync now", "Exit"); set by the driver
  // (not owned; null: such a wait cannot be cut short).
  Event* wake = nullptr;
  // Set when the agent is ending ("Exit", a stop request of the system): the running storage
  // transfers stop at once. Set by the driver (not owned; null: they run to their end).
  const std::atomic<bool>* stop_transfers = nullptr;
  // When the service last asked not to be called before; shared by every copy of these settings.
  std::shared_ptr<http::ServiceBusy> service_busy = std::make_shared<http::ServiceBusy>();
  // The agent's running time and pass count (the working folder's running_time); shared by
  // every copy of these settings.
  std::shared_ptr<RunningTime> running_time = std::make_shared<RunningTime>();

  // The clients' configuration of these settings, counting into `traffic`.
  http::Config http(std::shared_ptr<http::TrafficCounter> traffic) const;
};

// Reads the fixed settings from the environment, relative to `workdir`. On Windows an empty
// `workdir` stands for the program's own folder.
Settings load_settings(const std::filesystem::path& workdir);

// One lock of the single-instance guard: a lock file, or a folder locked as it is (without
// writing into it).
struct InstanceLockTarget {
  std::filesystem::path path;
  bool folder = false;
};

// The locks of the single-instance guard, in the order they are taken: the lock file of the
// working folder, the data root itself (so two agents on one working folder, or on one data
// root, refuse each other whatever their environment, and a read-only data root locks too),
// then the file `s.lock_file` when set.
std::vector<InstanceLockTarget> instance_locks(const Settings& s);

// Name of the lock file in the working folder.
inline constexpr const char* kInstanceLockName = ".zarvo-infrakit.lock";

}  // namespace zarvo
