// Answers of any nesting depth, as the readers of the service's JSON meet them: the project
// list, a folder listing, a documents listing, the equipment list, the download address, the
// document and image upload tickets and document infos. The fuzzer's bytes are wrapped in
// as many levels of arrays or objects as their first three bytes say (up to 262,143), so the
// inputs reach far past any stack while staying small. Every reader must give its result or
// its documented failure; nothing may overflow the stack.
#include <cstdlib>
#include <string>

#include "client/download.h"
#include "client/getProject.h"
#include "client/upload.h"
#include "support.h"

using namespace zarvo;

namespace {

std::string base;
std::filesystem::path upload_file;
const http::Headers hed{{"Authorization", "Bearer key"}};

// The body: the rest of the input inside `levels` arrays, or objects whose one key is
// "documents" (so that the listings meet the depth at the field they read).
std::string nested_body(std::string_view input) {
  if (input.size() < 3) return std::string(input);
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
  const std::size_t levels = (b(0) & 0x03) << 16 | b(1) << 8 | b(2);
  const bool objects = b(0) & 0x80;
  const std::string_view inner = input.substr(3);
  std::string body;
  body.reserve(levels * (objects ? 14 : 2) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) body += objects ? "{\"documents\":" : "[";
  body += inner;
  for (std::size_t i = 0; i < levels; ++i) body += objects ? '}' : ']';
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  upload_file = fuzz::setup_upload();
  base = fuzz::service_url();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body = nested_body(fuzz::text(data, size));
  fuzz::AnswerServer::instance().respond([&](const std::string&, const std::string&) {
    return fuzz::Answer{200, body};
  });
  const Folders one{Record{{"uuid", "f-1"}, {"name", "F"}}};
  const Record document{{"uuid", "d-1"}, {"name", "d.txt"}, {"filesize", 3}};

  getProjectUUID(fuzz::net(), base, "key", "Site");  // logs every failure itself
  try {
    getFolders(fuzz::net(), "p-uuid", base, hed, "project", "admin_SN42", false);
  } catch (const http::BodyError&) {
  }
  try {
    download_infrakit_documents(fuzz::net(), base, hed, one, "Project");
  } catch (const http::BodyError&) {
  }
  try {
    getEquipmentByProject(fuzz::net(), "p-uuid", base + "/v1/equipment/by-project/", hed);
  } catch (const http::BodyError&) {
  }
  {
    http::Pool pool(http::Options::service_pool(fuzz::net(), hed, 1, {5, 5, 0}));
    download_file_async(pool, base, document, fuzz::setup(), hed, 0, false);  // logs and gives false
  }
  const int r = async_PUT_toInfrakit(fuzz::upload_target(), upload_file, "f-1", "key", {"plan.xml"});
  if (r != 200 && r != -1) std::abort();
  async_PUT_IMG_toInfrakit(fuzz::upload_target(), upload_file, "f-1", "key", {"plan.xml"});
  fuzz::drain_logs();
  return 0;
}
