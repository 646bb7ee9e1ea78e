/*
 * Picks a serial number from three sources in a fixed order: the override value, the product
 * serial file, the machine id file. The first one with text left after trimming wins, and `source`
 * records where it came from. If none has any, `error` joins the reasons for both files.
 */
#include "platform/serial.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zarvo {

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  // For a blank string the substr() below would start at npos and throw.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The trimmed first line of `path`, or nothing with the reason in `why`.
std::optional<std::string> read_first_line(const std::filesystem::path& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  if (in.bad()) {
    why = path.string() + ": read failed";
    return std::nullopt;
  }
  line = trim(line);
  // An empty file ends up here too, since getline() then leaves the line empty without setting
  // badbit.
  if (line.empty()) {
    why = path.string() + ": empty";
    return std::nullopt;
  }
  return line;
}

}  // namespace

SerialNumber get_serial_number(const SerialSources& sources) {
  SerialNumber out;
  // An override of only white space counts as not set and falls through to the files.
  if (const std::string v = trim(sources.override_value); !v.empty()) {
    out.value = v;
    out.source = "ZARVO_SERIAL";
    return out;
  }
  std::string why_serial, why_id;
  if (auto v = read_first_line(sources.product_serial, why_serial)) {
    out.value = *v;
    out.source = sources.product_serial.string();
    return out;
  }
  if (auto v = read_first_line(sources.machine_id, why_id)) {
    out.value = *v;
    out.source = sources.machine_id.string();
    return out;
  }
  out.error = "no serial number: " + why_serial + "; " + why_id;
  return out;
}

}  // namespace zarvo
