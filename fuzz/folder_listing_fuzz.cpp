// A folder listing (GET .../folders?depth=-1) as the three listing operations read it: the
// device filter, the plans filter and the pilot-data folders. Any body gives folders, the
// marker of an empty listing, or http::BodyError.
#include <cstdlib>
#include <string>

#include "client/getProject.h"
#include "support.h"

using namespace zarvo;

namespace {

std::string base;
const http::Headers hed{{"Authorization", "Bearer key"}};

// Records are kept whole as received, so a kept record need not hold every field, but each
// is an object. (Reading a missing key with operator[] of a const object is undefined
// behaviour; lookups here would go through find().)
void check(const std::optional<Folders>& folders) {
  if (!folders) return;
  for (const auto& f : *folders)
    if (!f.is_object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup();
  base = fuzz::service_url();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::text(data, size));
  fuzz::AnswerServer::instance().respond([&](const std::string&, const std::string&) {
    return fuzz::Answer{200, body};
  });
  try {
    check(getFolders(fuzz::net(), "p-uuid", base, hed, "project", "admin_SN42", false));
  } catch (const http::BodyError&) {
  }
  try {
    check(getFolders(fuzz::net(), "p-uuid", base, hed, "project", "admin_SN42", true));
  } catch (const http::BodyError&) {
  }
  try {
    check(getAllFolders(fuzz::net(), "p-uuid", base, hed, "project"));
  } catch (const http::BodyError&) {
  }
  return 0;
}
