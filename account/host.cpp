#include "account/host.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "platform/dns.h"
#include "platform/hosts.h"
#include "platform/replace_file.h"
#include "shell/shared.h"
#include "ui/logger.h"

namespace zarvo {

namespace {

bool is_rights_error(const std::error_code& code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

// Blanks as the hosts file knows them, line ends included.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool is_comment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i < line.size() && line[i] == '#';
}

// Splits after every "\n"; each piece keeps its own line end, the last one may have none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

}  // namespace

std::filesystem::path get_hosts_path() {
  if (!shared.hosts_file.empty()) return shared.hosts_file;
  return system_hosts_file();
}

void remove_hosts_entry(const std::string& hostname) {
  const std::filesystem::path path = get_hosts_path();
  try {
    const std::string text = read_file(path);
    std::string kept;
    kept.reserve(text.size());
    int removed = 0;
    for (std::string_view line : split_lines(text)) {
      if (!hostname.empty() && line.find(hostname) != std::string_view::npos && !is_comment(line)) {
        ++removed;
        continue;
      }
      kept += line;
    }
    // The file is rewritten even when nothing goes, as the rights problem shows up then too.
    replace_file(path, kept, 0644);
    for (int i = 0; i < removed; ++i)
      log_window(Level::Info, "\U0001F5D1\uFE0F Log for infrakit in host system file '" + hostname + "' was deleted.");
    if (removed == 0) log_window(Level::Info, "\u2139\uFE0F Log for '" + hostname + "' in file hosts was not found.");
  } catch (const std::system_error& e) {
    if (is_rights_error(e.code())) {
      log_window(Level::Info, "\U0001F6D1 ERROR: You don't have admin rights to write in system file.");
      log_window(Level::Info, "Run app as administrator.");
    } else {
      log_window(Level::Info, std::string("Unexpectation error happend.: ") + e.what());
    }
  } catch (const std::exception& e) {
    log_window(Level::Info, std::string("Unexpectation error happend.: ") + e.what());
  }
}

void flush_dns_cache() {
  try {
    flush_resolver_cache();
    log_window(Level::Info, "\u2705 DNS cache was deleted.");
  } catch (const CommandFailed& e) {
    log_window(Level::Error, std::string("\U0001F6D1 Error: Process failed. Admin rights missing? Error: ") + e.what());
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("Unexpected error occured: ") + e.what());
  }
}

}  // namespace zarvo
