// The steps of the start-up that both shells take alike: the single-instance locks, the agent's
// own CA bundle, the reachability probe, the start lines of the log, and the tray and driver
// threads. Each shell calls them in its own order around its GUI.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http.h"
#include "client/tls.h"
#include "driver/driver.h"
#include "platform/instance_lock.h"

namespace zarvo {

// The probe's time-out in seconds.
inline constexpr double kProbeTimeout = 8.0;

// The reachability probe: GET baseUrl + "/v1" with a kProbeTimeout time-out and no service
// header. Logs INFO host + " → OK" + status for any answer, ERROR host + " → Error:" + failure;
// its outcome changes nothing.
void probe_service(const http::Config& net, const std::string& baseUrl);

// Takes every single-instance lock of `settings` (the working folder's file, the data root
// itself, which needs no write access, and the ZARVO_LOCK_FILE lock when set; a file named
// twice is taken once) into `locks`, which the
// caller holds for the life of the process. Nothing when all were taken; otherwise the exit
// status, after "Infrakit already running..." (0: another agent holds one) or the failure (1).
std::optional<int> take_instance_locks(const Settings& settings, std::vector<std::unique_ptr<InstanceLock>>& locks);

// Builds the agent's own CA bundle in the working folder from the base bundle (ZARVO_CA_BUNDLE or
// the system's file; on Windows ZARVO_CA_BUNDLE or SSL_CERT_FILE when set, else none), the system
// store fix_ssl() found and "amazon_cert.pem", hands the bundle in use to the driver, and logs it.
CaBundleResult install_ca_bundle(Driver& driver);

// The start lines of the log (version, certificates, a missing organization), then the tray
// thread and the sync driver.
void start_agent(Driver& driver, const CaBundleResult& built);

}  // namespace zarvo
