// The upload tickets: the document ticket as async_PUT_toInfrakit reads it and the image
// ticket as async_PUT_IMG_toInfrakit reads it. The input is the ticket's body; the rest of
// the service behaves (the document waits for its bytes, then is available). An upload ends
// with 200 or -1 and never throws.
#include <cstdlib>
#include <string>

#include "client/upload.h"
#include "support.h"

using namespace zarvo;
namespace fs = std::filesystem;

namespace {

fs::path file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  file = fuzz::setup_upload();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string ticket(fuzz::text(data, size));
  int info_calls = 0;
  fuzz::AnswerServer::instance().respond([&](const std::string& method, const std::string& target) {
    if (method == "POST" && target.find("/async-upload") != std::string::npos) return fuzz::Answer{200, ticket};
    if (method == "PUT") return fuzz::Answer{200, ""};
    if (method == "GET" && target.find("/v1/document/") != std::string::npos)
      return fuzz::Answer{200, info_calls++ == 0 ? R"({"document":{"state":"PENDING_UPLOAD"}})"
                                                 : R"({"document":{"state":"AVAILABLE","name":"plan.xml"}})"};
    return fuzz::Answer{404, "{}"};
  });
  const std::vector<std::string> val{"Baustelle", "P", "plan.xml"};
  const int doc = async_PUT_toInfrakit(fuzz::upload_target(), file, "folder-uuid", "key", val);
  if (doc != 200 && doc != -1) std::abort();
  const int img = async_PUT_IMG_toInfrakit(fuzz::upload_target(), file, "folder-uuid", "key", val);
  if (img < -1) std::abort();
  fuzz::drain_logs();
  return 0;
}
