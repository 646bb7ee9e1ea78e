#include "account/host.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/dns.h"
#include "platform/hosts.h"
#include "platform/replace_file.h"
#include "log/logger.h"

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

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool is_repairable_host(std::string_view hostname) {
  std::string_view h = hostname;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  // Every IPv6 literal holds a ":", which no host name does; a name of digits and dots alone
  // is an IPv4 literal (or a shortened one such as "10.1"), as no top-level domain is numeric.
  if (h.find(':') != std::string_view::npos) return false;
  bool numeric = true;
  for (char c : h) numeric = numeric && ((c >= '0' && c <= '9') || c == '.');
  if (numeric) return false;
  std::string_view name = h;
  if (name.back() == '.') name.remove_suffix(1);
  if (ascii_iequals(name, "localhost")) return false;
  if (name.size() > 10 && ascii_iequals(name.substr(name.size() - 10), ".localhost")) return false;
  return true;
}

bool same_host_name(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return !a.empty() && ascii_iequals(a, b);
}

std::optional<std::string> line_without_host(std::string_view line, std::string_view hostname) {
  if (is_comment(line)) return std::nullopt;
  const std::string_view mapping = line.substr(0, line.find('#'));
  struct Word {
    std::size_t start, end;
  };
  std::vector<Word> words;  // the address, then the host names
  for (std::size_t i = 0; i < mapping.size();) {
    while (i < mapping.size() && is_blank(mapping[i])) ++i;
    const std::size_t start = i;
    while (i < mapping.size() && !is_blank(mapping[i])) ++i;
    if (start < i) words.push_back({start, i});
  }
  std::vector<std::size_t> kept;  // indices into words
  bool named = false;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const bool host = w > 0 && same_host_name(mapping.substr(words[w].start, words[w].end - words[w].start), hostname);
    named = named || host;
    if (!host) kept.push_back(w);
  }
  if (!named) return std::nullopt;
  if (kept.size() < 2) return std::string();  // the address alone is no mapping

  // Each kept word with the blanks that followed it, the last one with everything after the
  // line's last word (blanks, comment, line end).
  std::string out(line.substr(0, words.front().start));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Word& w = words[kept[k]];
    out += line.substr(w.start, w.end - w.start);
    if (k + 1 < kept.size()) {
      out += line.substr(w.end, words[kept[k] + 1].start - w.end);
    }
  }
  out += line.substr(words.back().end);
  return out;
}

HostsEdit remove_host_name(std::string_view text, std::string_view hostname) {
  HostsEdit edit;
  edit.text.reserve(text.size());
  for (std::string_view line : split_lines(text)) {
    if (std::optional<std::string> changed = line_without_host(line, hostname)) {
      ++edit.lines;
      edit.text += *changed;
    } else {
      edit.text += line;
    }
  }
  return edit;
}

std::filesystem::path get_hosts_path(const std::filesystem::path& configured) {
  if (!configured.empty()) return configured;
  return system_hosts_file();
}

void remove_hosts_entry(const std::string& hostname, const std::filesystem::path& hosts) {
  if (!is_repairable_host(hostname)) {
    // The lines of an address or of localhost keep the system itself working.
    log_window(Level::Debug, "hosts file left alone for " + printable(hostname) + ": not a host name to repair");
    return;
  }
  const std::filesystem::path& path = hosts;
  try {
    const HostsEdit edit = remove_host_name(read_file(path), hostname);
    // Nothing to take off: the file is not touched at all.
    if (edit.lines > 0) replace_file(path, edit.text, 0644);
    for (int i = 0; i < edit.lines; ++i)
      log_window(Level::Info, "\U0001F5D1\uFE0F Log for infrakit in host system file '" + hostname + "' was deleted.");
    if (edit.lines == 0)
      log_window(Level::Info, "\u2139\uFE0F Log for '" + hostname + "' in file hosts was not found.");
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

void flush_dns_cache(const std::vector<std::string>& command, DnsFlushMemory& memory) {
  try {
    flush_resolver_cache(command);
    log_window(Level::Info, "\u2705 DNS cache was deleted.");
  } catch (const CommandMissing& e) {
    // Not an error of this run: the system has no such resolver (or no cache to flush), and
    // saying so at every retry of the sign-in would bury the lines that matter.
    if (memory.missing_command_reported) {
      log_window(Level::Debug, std::string("DNS cache not deleted: ") + e.what());
      return;
    }
    memory.missing_command_reported = true;
    const std::vector<std::string> argv = resolver_flush_command(command);
    log_window(Level::Info, "\u2139\uFE0F DNS cache was not deleted: the command '" + printable(argv.front()) +
                                "' is not on this system (" + e.what() +
                                "). The sign-in goes on without it; this is logged once.");
  } catch (const CommandFailed& e) {
    log_window(Level::Error, std::string("\U0001F6D1 Error: Process failed. Admin rights missing? Error: ") + e.what());
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("Unexpected error occured: ") + e.what());
  }
}

}  // namespace zarvo
