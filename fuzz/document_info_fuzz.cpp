// Document infos (GET /v1/document/{uuid}) as a document upload reads them: the state check
// before the bytes go and the processing polls after. The input holds the answers to the
// info calls in order (separated by lines "----"; the last one repeats). An upload ends with
// 200 or -1 and never throws.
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
  const auto infos = fuzz::split_answers(fuzz::text(data, size));
  const std::string ticket = R"({"uploadUrl":")" + fuzz::AnswerServer::instance().url() +
                             R"(/storage/plan.xml?sig=1","document":{"uuid":"doc-1"}})";
  std::size_t info_calls = 0;
  fuzz::AnswerServer::instance().respond([&](const std::string& method, const std::string& target) {
    if (method == "POST") return fuzz::Answer{200, ticket};
    if (method == "PUT") return fuzz::Answer{200, ""};
    if (method == "GET" && target.find("/v1/document/doc-1") != std::string::npos) {
      const std::size_t k = std::min(info_calls++, infos.size() - 1);
      return fuzz::Answer{200, infos[k]};
    }
    return fuzz::Answer{404, "{}"};
  });
  const int result = async_PUT_toInfrakit(fuzz::upload_target(), file, "folder-uuid", "key", {"Baustelle", "P", "plan.xml"});
  if (result != 200 && result != -1) std::abort();
  fuzz::drain_logs();
  return 0;
}
