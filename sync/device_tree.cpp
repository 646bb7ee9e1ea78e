#include "sync/device_tree.h"

#include "sync/pilot_data.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string_view>
#include <stdexcept>
#include <unordered_set>

namespace zarvo {

namespace {

// Possessive form of the pattern in the header. [\w.-]+_\w+/ and [\w\s.-]++/? cannot give
// back characters they took, so a failing match costs linear time instead of trying every
// way of splitting the path into segments.
constexpr const char* kNestedPattern = R"(^/00 ZARVO-PILOT-DATA/(?:[\w.-]+_\w+/){2,}+(?:[\w\s.-]++/?)*+$)";
constexpr uint32_t kMatchLimit = 1'000'000;

struct Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  Code() {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kNestedPattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    if (!code) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw std::logic_error(std::string("device path pattern: ") + reinterpret_cast<const char*>(msg));
    }
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
  }
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

const Code& nested_code() {
  static const Code code;  // compiled once; pcre2 code is read-only and shareable
  return code;
}


constexpr std::string_view kPilotPath = "/00 ZARVO-PILOT-DATA";

bool in_pilot_tree(std::string_view folderPath) {
  if (!folderPath.starts_with(kPilotPath)) return false;
  return folderPath.size() == kPilotPath.size() || folderPath[kPilotPath.size()] == '/';
}

}  // namespace

PathMatch match_nested_device_path(const std::string& folderPath) {
  const Code& c = nested_code();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(c.code, nullptr), &pcre2_match_data_free);
  if (!md) return PathMatch::Error;
  const int rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(folderPath.data()), folderPath.size(), 0, 0,
                             md.get(), c.context);
  if (rc >= 0) return PathMatch::Match;
  return rc == PCRE2_ERROR_NOMATCH ? PathMatch::NoMatch : PathMatch::Error;  // limit, bad UTF-8
}

bool is_nested_device_path(const std::string& folderPath) {
  return match_nested_device_path(folderPath) == PathMatch::Match;
}

Folders device_tree_listing(const Folders& listing, const std::string& sn) {
  // With two or more pilot-data folders below the root, whose device folders share their
  // paths, the tree of the one pilot_data_in() chooses alone.
  const PilotData pilot = pilot_data_in(listing, sn);
  const Folders scoped = pilot.count > 1 ? in_pilot_data_tree(listing, pilot) : Folders{};
  const Folders& source = pilot.count > 1 ? scoped : listing;
  Folders out;
  // The device filter lists a folder once per test it passes; the same uuid may also come
  // twice when the listing holds it twice. Each folder is taken once.
  std::unordered_set<std::string> seen;
  for (const auto& r : source) {
    const std::string* path = text_at(r, "folderPath");
    const std::string* name = text_at(r, "name");
    if (!path || !name) continue;
    if (path->find(sn) == std::string::npos && name->find(sn) == std::string::npos) continue;
    if (!in_pilot_tree(*path)) continue;
    if (is_nested_device_path(*path)) continue;
    const std::string* uuid = text_at(r, "uuid");
    const std::string key = uuid ? *uuid : r.dump();
    if (!seen.insert(key).second) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace zarvo
