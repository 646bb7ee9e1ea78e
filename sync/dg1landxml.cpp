#include "sync/dg1landxml.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "platform/process.h"
#include "platform/long_fs.h"
#include "platform/temp_name.h"
#include "sync/backup.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "Road.DG1" -> ("Road", ".DG1"); leading dots belong to the name (".dg1" has no extension).
std::pair<std::string, std::string> split_extension(const std::string& name) {
  // `first` guards the leading dots: ".dg1" has its last dot at 0, before `first` at 1, so nothing
  // is split off, while "..a.DG1" gives "..a" and ".DG1". A name made of dots alone has no
  // extension either.
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return {name, ""};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < first) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string program_name() { return fs::path(kConverterProgram).filename().string(); }

// The one log line of a failed conversion.
void log_failed(const std::string& dg1, const std::string& why) {
  log_window(Level::Error, "DG1 Converter failed for " + dg1 + ". Check the 'convert' folder and its contents within " +
                               program_name() + " program. Error: " + why);
}

// Moves `from` to `to`, replacing `to`. Across file systems the bytes go to a temporary
// name beside `to` first, so `to` is never left holding part of the file.
void move_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  lfs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move the converter output", from, to, ec);
  const fs::path tmp = to.parent_path() / agent_temp_name();
  try {
    lfs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    lfs::rename(tmp, to);
  } catch (...) {
    lfs::remove(tmp, ec);
    throw;
  }
  lfs::remove(from, ec);
}

// Puts the converter output beside the DG1 file. A target that appeared while the converter
// ran is replaced only once a copy of it is in the backup area.
void place_output(const Settings& settings, const fs::path& output, const fs::path& target,
                  const PathSegments& segments) {
  std::error_code ec;
  const fs::file_status there = lfs::symlink_status(target, ec);
  if (lfs::exists(there)) {
    if (!lfs::is_regular_file(there))
      throw std::runtime_error("the target " + target.string() + " appeared meanwhile and is not a file");
    std::optional<fs::path> kept;
    if (segments.size() > 5) {
      const PathSegments project(segments.begin(), segments.begin() + 5);
      kept = backup_area(settings).keep(target, segments[4], join_segments(project), BackupArea::How::Copy);
    }
    if (!kept)
      throw std::runtime_error("the target " + target.string() +
                               " appeared meanwhile and could not be kept in the backup area");
  }
  move_replacing(output, target);
}

}  // namespace

ConverterOutput converter_output_at(const fs::path& output) {
  ConverterOutput o;
  std::error_code ec;
  const fs::file_status st = lfs::symlink_status(output, ec);
  if (ec || !lfs::exists(st)) return o;
  o.exists = true;
  o.regular = lfs::is_regular_file(st);
  if (o.regular) {
    o.size = lfs::file_size(output, ec);
    o.written = lfs::last_write_time(output, ec);
  }
  return o;
}

OutputVerdict judge_converter_output(const ConverterOutput& before, const ConverterOutput& after) {
  if (!after.exists) return OutputVerdict::Missing;
  if (!after.regular) return OutputVerdict::NotAFile;
  // Existence, kind, size and write time are compared together. A file of 1200 bytes before and
  // after is taken if its write time changed, and is a leftover if that is equal too. With no file
  // before, `exists` differs and the new one is taken.
  if (before == after) return OutputVerdict::Leftover;
  return OutputVerdict::Take;
}

Dg1Source dg1_source(const PathSegments& segments) {
  if (segments.empty()) throw std::invalid_argument("Arguments must be a non-empty list of path segments");
  Dg1Source s;
  // A drive without its separator ("C:") needs one before the next segment.
  const std::string& first = segments.front();
  // A single segment leaves the folder empty, so target() is a bare file name. "C:", "Data",
  // "Road.DG1" gives the folder Data on drive C:, the base "Road" and the target Road.xml in that
  // folder.
  if (segments.size() > 1) {
    s.folder = !first.empty() && first.back() == ':' ? fs::path(first + std::string(1, fs::path::preferred_separator))
                                                     : fs::path(first);
    for (std::size_t i = 1; i + 1 < segments.size(); ++i) s.folder /= segments[i];
  }
  std::tie(s.base, s.extension) = split_extension(segments.back());
  const std::string folder_name = segments.size() > 1 ? segments[segments.size() - 2] : "";
  // Looks at the file's own folder alone, whereas the launch tests the whole path. So
  // /d/x_dxf/sub/a.dg1 is a candidate here but is skipped there with an INFO line.
  s.candidate = lower_ascii(s.extension) == ".dg1" && folder_name.find("_dxf") == std::string::npos;
  return s;
}

namespace dg1landxml {

bool convertDG1toXML(const Settings& settings, const PathSegments& arguments) {
  std::string shown = "unknown file";
  try {
    if (arguments.empty()) throw std::invalid_argument("Arguments must be a non-empty list of path segments");
    const fs::path dg1 = join_segments(arguments);
    shown = dg1.string();

    const fs::path program = settings.workdir / kConverterProgram;
    std::error_code ec;
    if (!lfs::is_regular_file(program, ec))
      throw std::runtime_error(std::string("Conversion executable not found at: ") + kConverterProgram);
    if (!lfs::exists(dg1, ec)) throw std::runtime_error("Input file not found: " + shown);
    if (shown.find("_dxf") != std::string::npos) {
      log_window(Level::Info, "Skipping file " + shown + " as it contains '_dxf'");
      return false;
    }

    log_window(Level::Info, "DG1 Converter started for: " + shown);
    ChildProcess child(program, {kConverterProgram, shown}, settings.workdir);
    std::optional<ExitCode> code = child.wait_for(settings.converter_timeout);
    if (!code) {
      child.kill();
      char bound[32];
      std::snprintf(bound, sizeof bound, "%g", settings.converter_timeout);
      throw std::runtime_error(std::string("the converter did not finish within ") + bound +
                               " seconds and was stopped");
    }
    if (*code == 0) {
      log_window(Level::Info, "DG1 Converter completed successfully for: " + shown);
      return true;
    }
    log_window(Level::Warning, "DG1 Converter returned non-zero exit code " + std::to_string(*code) + " for: " + shown);
    return false;
  } catch (const std::exception& e) {
    log_failed(shown, e.what());
    return false;
  }
}

}  // namespace dg1landxml

namespace functions {

void convertDG1toXML(const Settings& settings, const std::vector<PathSegments>& allLocalFiles) {
  for (const auto& segments : allLocalFiles) {
    if (segments.empty()) continue;
    std::string shown = "unknown file";
    try {
      const Dg1Source source = dg1_source(segments);
      if (!source.candidate) continue;
      const fs::path target = source.target();
      std::error_code ec;
      if (lfs::exists(lfs::symlink_status(target, ec))) continue;
      shown = join_segments(segments).string();

      const std::string name = source.base + ".xml";
      const fs::path output = settings.workdir / name;
      const ConverterOutput before = converter_output_at(output);
      if (!dg1landxml::convertDG1toXML(settings, segments)) continue;
      switch (judge_converter_output(before, converter_output_at(output))) {
        case OutputVerdict::Missing:
          throw std::runtime_error("the converter reported success but wrote no output " + name);
        case OutputVerdict::Leftover:
          throw std::runtime_error("the converter reported success but did not write its output " + name +
                                   " (the file there is left from an earlier run)");
        case OutputVerdict::NotAFile:
          throw std::runtime_error("the converter output " + name + " is not a file");
        case OutputVerdict::Take:
          break;
      }
      place_output(settings, output, target, segments);
    } catch (const std::exception& e) {
      log_failed(shown, e.what());
    }
  }
}

}  // namespace functions

}  // namespace zarvo
