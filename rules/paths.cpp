/*
 * Places cloud folders and documents relative to a device folder and compares the resulting
 * segment lists. Paths are split at slashes, checked against the fixed prefix and device name, and
 * cut down to the rest. Lists compared directly or through a key use the same normalisation, so
 * both ways agree.
 */
#include "rules/paths.h"

#include <cctype>

#include "platform/text.h"

namespace zarvo::rules {

Segments split_folder_path(const std::string& folderPath) {
  Segments parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = folderPath.find('/', start);
    // Empty parts are kept: "/a/" gives "", "a", "", and an empty path gives one empty part.
    parts.push_back(folderPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<Segments> document_folder_below_device(const std::string& folderPath, const std::string& device_name) {
  const Segments parts = split_folder_path(folderPath);
  // The size test comes first because it guards the indexing after it. The empty first part stands
  // for the leading slash.
  if (parts.size() < 3 || !parts[0].empty() || parts[1] != kPilotDataName || comparable(parts[2]) != comparable(device_name))
    return std::nullopt;
  // Exactly three parts give an empty list, meaning the device folder itself, which differs from
  // nothing.
  return Segments(parts.begin() + 3, parts.end());
}

std::optional<Segments> folder_below_device(const std::string& folderPath, const std::string& name,
                                            const std::string& device_name) {
  // This parent has only two parts, which the call below would reject, so the device folder is
  // matched here.
  if (folderPath == std::string("/") + kPilotDataName)
    return comparable(name) == comparable(device_name) ? std::optional<Segments>(Segments{}) : std::nullopt;
  auto below = document_folder_below_device(folderPath, device_name);
  if (!below) return std::nullopt;
  below->push_back(name);
  return below;
}

std::string comparable(const std::string& name) { return nfc_text(name); }

std::string cloud_name(const std::string& local_name) { return comparable(local_name); }

bool same_segments(const Segments& a, const Segments& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && comparable(a[i]) != comparable(b[i])) return false;
  return true;
}

std::string segments_key(const Segments& segments) {
  std::string key;
  for (const auto& s : segments) {
    key += comparable(s);
    key.push_back('\0');  // no name holds a NUL byte
  }
  return key;
}

std::optional<std::string> unusable_name(const std::string& name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a folder itself";
  // The explicit length 3 keeps the NUL in the set; without it the text would end after the
  // backslash.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return "it holds a path separator or NUL";
  // std::isalpha() needs a value in unsigned char range, hence the cast.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    return "it starts with a drive";
  if (name.size() > kMaxNameBytes)
    return "it is " + std::to_string(name.size()) + " bytes long, more than the file system takes (" +
           std::to_string(kMaxNameBytes) + ")";
  return std::nullopt;
}

}  // namespace zarvo::rules
