// Documents listings (GET /v1/folder/{uuid}/documents) as the documents walk reads them. The
// input holds one answer per folder (separated by lines "----"); any answers give entries
// or http::BodyError.
#include <cstdlib>
#include <string>

#include "client/getProject.h"
#include "support.h"

using namespace zarvo;

namespace {

std::string base;
const http::Headers hed{{"Authorization", "Bearer key"}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup();
  base = fuzz::service_url();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answers = fuzz::split_answers(fuzz::text(data, size));
  if (answers.size() > 4) answers.resize(4);
  Folders folders;
  for (std::size_t i = 0; i < answers.size(); ++i)
    folders.push_back(Record{{"uuid", "folder-" + std::to_string(i)}, {"name", "F"}});
  // Each folder's listing is the answer of the same number.
  fuzz::AnswerServer::instance().respond([&](const std::string&, const std::string& target) {
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (target.find("/folder/folder-" + std::to_string(i) + "/documents") != std::string::npos)
        return fuzz::Answer{200, answers[i]};
    return fuzz::Answer{404, "{}"};
  });
  try {
    const auto entries = download_infrakit_documents(fuzz::net(), base, hed, folders, "Project");
    for (const auto& e : entries)
      if (e.project != "Project") std::abort();
  } catch (const http::BodyError&) {
  }
  return 0;
}
