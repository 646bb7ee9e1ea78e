#include "platform/cert_store.h"

namespace zarvo {

// The roots of a Linux system are files, read by the client itself.
bool system_has_root_store() { return false; }

RootCertificates system_root_certificates() { return {}; }

}  // namespace zarvo
