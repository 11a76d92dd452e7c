/*
 * Reads, edits and writes the Reticulum config file of a directory, and sums up its interfaces as
 * JSON. Reading refuses text that is not UTF-8, and write_rns_config_text keeps the old file as a
 * backup before it puts the new one in place; only the seeding of an identity's directory writes
 * without a backup, as it acts when no file is there yet. An edit splits the text into lines,
 * finds the range of a section, changes or inserts a line and joins the lines again. Nothing is
 * remembered between calls, so each one works from the file or text it is given.
 */
#include "corvanta-runtime/rns_config/store.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-runtime/log_targets.hpp"

namespace corvanta::runtime {
namespace {


// A section header: "[name]" longer than two characters, not a "[[subsection]]".
std::optional<std::string_view> header_name(std::string_view line) {
  // The name returned is a view into `line`. "[ ]" passes with an empty name and therefore still
  // ends the section before it.
  const auto t = trim_config_text(line);
  if (t.size() < 3 || t.front() != '[' || t.back() != ']' || t.starts_with("[[")) return std::nullopt;
  return trim_config_text(t.substr(1, t.size() - 2));
}

// Whether the file at `path` is one this program wrote: a regular file of this user, owner-only,
// under no other name. Those are synced when written, so a second name gives a durable backup.
bool own_private_file(const std::filesystem::path& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the test for a regular file. The mask
  // 07777 takes in the set-id and sticky bits, so the mode must be 0600 and nothing more.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
         st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Keeps the file at `path` as the backup. An own file becomes the backup by a second name, with
// no copy to sync, and the directory sync of the write that follows makes that name durable;
// anything else, or a file system without links, is copied.
std::expected<void, std::string> keep_backup(const std::filesystem::path& path, const std::filesystem::path& backup) {
  // A link that cannot be made is no error: control falls through to the copy.
  if (own_private_file(path) && base::replace_with_link(path, backup)) return {};
  // If the old content cannot be read or copied, the error goes up and the caller stops before it
  // replaces the file.
  auto old = base::read_file(path);
  if (!old) return std::unexpected(old.error().message());
  if (auto kept = base::write_private_file(backup, *old, base::FileSync::Data); !kept)
    return std::unexpected(kept.error().message());
  return {};
}

// A failure to create the directory is dropped here and the path is returned all the same, so
// callers meet the problem when they first use it.
std::filesystem::path made_dir(std::filesystem::path path) {
  (void)base::create_private_directories(path);
  return path;
}

// Not the opposite of reads_true: an empty text or a word such as "maybe" is neither, and
// section_enabled depends on that third outcome.
bool reads_false(std::string_view text) {
  const auto v = lower_ascii(trim_config_text(text));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

bool reads_true(std::string_view text) {
  const auto v = lower_ascii(trim_config_text(text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string unicode_lower(std::string_view text) {
  // Plain ASCII skips GLib, which saves an allocation and keeps the result free of the locale, on
  // which g_utf8_strdown depends. Other text must be valid UTF-8, and the string GLib returns has
  // to be released with g_free.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; })) return lower_ascii(text);
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

// Whether the body lines [first, last) hold nothing but a default automatic interface.
bool only_default_auto_interface(const std::vector<std::string_view>& lines, size_t first, size_t last) {
  // Stays false unless a type line is found, so a body of comments and "enabled" lines alone does
  // not count as the default interface.
  bool typed = false;
  for (size_t i = first; i < last; ++i) {
    const auto t = trim_config_text(lines[i]);
    if (t.empty() || t.front() == '#') continue;
    const auto kv = split_config_key_value(t);
    // Anything beyond a type and an enabled line, even a line without "=", means the subsection
    // holds something of its own and must be kept.
    if (!kv) return false;
    if (kv->first == "type" || kv->first == "interface_type") {
      // Quotes are taken off first, so `type = "AutoInterface"` counts as well. The view points
      // into kv, which lives to the end of this turn of the loop.
      std::string_view value = trim_config_text(kv->second);
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      if (lower_ascii(value) != "autointerface") return false;
      typed = true;
    } else if (kv->first != "enabled" && kv->first != "interface_enabled") {
      return false;
    }
  }
  return typed;
}

// Copies the text line by line and leaves out each "Default Interface" subsection whose body is
// still the default. One with other settings is kept whole, header included.
std::string without_default_interface(const std::string& text) {
  const auto lines = config_line_views(text);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (size_t i = 0; i < lines.size();) {
    const auto inside = config_subsection_name(trim_config_text(lines[i]));
    if (!inside || *inside != "Default Interface") {
      kept.push_back(lines[i++]);
      continue;
    }
    // The body runs up to the next header of either kind. That header is not consumed: the loop
    // goes on from it, so it is examined in its turn.
    size_t end = i + 1;
    while (end < lines.size() && !is_config_header(trim_config_text(lines[end]))) ++end;
    if (!only_default_auto_interface(lines, i + 1, end)) kept.insert(kept.end(), lines.begin() + i, lines.begin() + end);
    i = end;
  }
  std::string out;
  // The line break goes between lines, so the last one has none yet.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  // Gives back the final line break the join left out, but only where it is needed: if the last
  // line kept is a blank one, the text already ends in "\n".
  if (text.ends_with('\n') && !out.ends_with('\n')) out += '\n';
  return out;
}

// The type is matched with its exact case, and a type not listed gives null, which keeps the entry
// out of the summary. Each name returned must also be a key of empty_summary.
const char* summary_kind(std::string_view type, const nlohmann::json& entry) {
  if (type == "AutoInterface") return "auto";
  if (type == "RNodeInterface") return "rnode";
  if (type == "TCPClientInterface") return "tcp_client";
  if (type == "TCPServerInterface") return "tcp_server";
  // Keys are stored in lower case, so this one lookup finds target_host however it was written in
  // the file.
  if (type == "BackboneInterface") return entry.contains("target_host") ? "backbone_client" : "backbone_server";
  return nullptr;
}

// All the kinds are present even when empty, so whoever reads the summary finds an array under
// each key whether or not a file could be read.
nlohmann::json empty_summary() {
  return {{"rnode", nlohmann::json::array()},           {"auto", nlohmann::json::array()},
          {"tcp_client", nlohmann::json::array()},      {"tcp_server", nlohmann::json::array()},
          {"backbone_client", nlohmann::json::array()}, {"backbone_server", nlohmann::json::array()}};
}

}  // namespace

// Expects trimmed text and accepts both "[x]" and "[[x]]", so it marks the end of a subsection
// whatever follows.
bool is_config_header(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
}

// Expects trimmed text. "[[]]" gives an empty name, which is not the same as the nullopt for a
// line that is no subsection header.
std::optional<std::string_view> config_subsection_name(std::string_view trimmed) {
  if (trimmed.size() < 4 || !trimmed.starts_with("[[") || !trimmed.ends_with("]]")) return std::nullopt;
  return trim_config_text(trimmed.substr(2, trimmed.size() - 4));
}

std::string_view trim_config_text(std::string_view text) {
  // The range from "\t" to "\r" takes in line feed, vertical tab and form feed as well.
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  // Other white space is never ASCII: only a non-ASCII end needs the full test.
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80))
    return base::trim_white_space(text);
  return text;
}

// Leaves white space outside ASCII in place, such as U+00A0, which is where it differs from
// trim_config_text.
std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole: "ÄB" becomes "Äb".
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

// Asking for the path also creates the directory, as it does in identity_rns_config_dir.
std::filesystem::path identity_dir(const std::filesystem::path& base, std::string_view identity_hash) {
  return made_dir(base / "identities" / std::string(identity_hash));
}

std::filesystem::path identity_rns_config_dir(const std::filesystem::path& base, std::string_view identity_hash) {
  return made_dir(base / "identities" / std::string(identity_hash) / "reticulum");
}

// "[interfaces]" has to stay the last line, because a new interface is appended at the end of the
// text and would otherwise land in another section.
std::string default_rns_config_text() {
  return "# This is the default Corvanta Reticulum config file.\n"
         "\n"
         "[reticulum]\n"
         "enable_transport = False\n"
         "share_instance = Yes\n"
         "instance_name = default\n"
         "shared_instance_port = 37430\n"
         "instance_control_port = 37431\n"
         "\n"
         "[logging]\n"
         "loglevel = 4\n"
         "\n"
         "[interfaces]\n";
}

void prepare_identity_rns_config(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ec;
  const auto target_file = target / kRnsConfigFile;
  const auto source_file = source / kRnsConfigFile;
  // A config the identity already has is never overwritten, so calling this again after the first
  // seeding does nothing.
  if (std::filesystem::exists(target_file, ec) || !std::filesystem::exists(source_file, ec)) return;
  // The first test compares the paths as text only, the second asks the file system and so also
  // recognises one directory reached by two paths.
  if (source.lexically_normal() == target.lexically_normal() || std::filesystem::equivalent(source, target, ec)) return;
  if (auto made = base::create_private_directories(target); !made) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to prepare identity Reticulum config directory",
             {"path", target.string()}, {"error", made.error().message()});
    return;
  }
  // The function returns nothing: a failure from here on is only logged, and the identity is left
  // without a seeded file.
  const auto text = read_rns_config_text(source);
  if (!text) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to read app-private Reticulum config for identity seed",
             {"source", source_file.string()}, {"error", "unreadable or not UTF-8"});
    return;
  }
  // Text that lacks the header is passed on byte for byte. Going through without_default_interface
  // would turn each "\r\n" into "\n".
  const std::string seeded =
      text->find("[[Default Interface]]") == std::string::npos ? *text : without_default_interface(*text);
  // Owner-only like every other write of this file: it may hold passphrases and the rpc key.
  if (auto written = base::write_private_file(target_file, base::as_span(seeded)); !written) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to seed identity Reticulum config from app-private config",
             {"source", source_file.string()}, {"target", target_file.string()}, {"error", written.error().message()});
  }
}

// Copies each line, so the result can be edited and outlive `text`, which the views from
// config_line_views must not do.
std::vector<std::string> split_config_lines(std::string_view text) {
  const auto views = config_line_views(text);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::string_view> config_line_views(std::string_view text) {
  std::vector<std::string_view> lines;
  // One line for each "\n" and perhaps one after the last, so the vector never has to grow.
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Takes off a single "\r", and only in front of a "\n": "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Only a last line without "\n" gets here. A text that ends in "\n" leaves the loop by its
    // condition, so "a\n" is one line and not a second, empty one.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void append_config_line(std::string& out, std::string_view line) {
  out += line;
  // The reader drops one "\r" before each "\n": a line that ends in one of its own keeps it.
  out += line.ends_with('\r') ? "\r\n" : "\n";
}

// Each line gets an ending, so a text without a final line break gains one, and lines that came in
// with "\r\n" go out with "\n".
std::string join_config_lines(const std::vector<std::string>& lines) {
  size_t size = 0;
  // The 2 leaves room for the longer ending, "\r\n".
  for (const auto& line : lines) size += line.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& line : lines) append_config_line(out, line);
  return out;
}

// Reads one "key = value" line with comment and quotes removed: `Enable_Transport = "yes" # on`
// gives "enable_transport" and "yes". Blank lines, comments, and lines without "=" or without a
// key give nullopt.
std::optional<std::pair<std::string, std::string>> parse_config_line(std::string_view line) {
  const auto t = trim_config_text(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto key = lower_ascii(trim_config_text(t.substr(0, eq)));
  if (key.empty()) return std::nullopt;
  std::string_view rest = t.substr(eq + 1);
  // Holds the quote character that is open, or 0. A "#" inside quotes belongs to the value, so
  // `"x#y" # z` is cut before the second "#". A quote that is never closed keeps the rest of the
  // line.
  char quote = 0;
  size_t end = rest.size();
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      end = i;
      break;
    }
  }
  std::string_view value = trim_config_text(rest.substr(0, end));
  // One matching pair is taken off. The size test keeps a value that is a lone quote character
  // from being seen as its own pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::pair{std::move(key), std::string(value)};
}

// Unlike parse_config_line, keeps quotes and trailing comments in the value and does not skip
// comment lines, so the caller has to. Only the first "=" splits: "a = b=c" gives "a" and "b=c".
std::optional<std::pair<std::string, std::string>> split_config_key_value(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{unicode_lower(trim_config_text(line.substr(0, eq))), std::string(trim_config_text(line.substr(eq + 1)))};
}

std::string config_kv_line(std::string_view existing, std::string_view key, std::string_view value) {
  const auto body = trim_config_text(existing);
  // The pointer difference is the length of the indentation, which works because trimming returns
  // a view into `existing`. A blank line is taken as indentation altogether. Whatever followed the
  // old value, a comment included, is not carried over.
  std::string out(body.empty() ? existing : existing.substr(0, static_cast<size_t>(body.data() - existing.data())));
  out += key;
  out += " = ";
  out += value;
  return out;
}

std::string config_kv_line(std::string_view existing, std::string_view key, uint16_t value) {
  // The string from to_string is a temporary, but it lasts until the call has returned a string of
  // its own.
  return config_kv_line(existing, key, std::string_view(std::to_string(value)));
}

std::optional<ConfigSectionRange> find_reticulum_section(const std::vector<std::string>& lines) {
  // The first section of that name is the one used, in any letter case.
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto name = header_name(lines[i]);
    if (!name || lower_ascii(*name) != "reticulum") continue;
    size_t end = i + 1;
    while (end < lines.size() && !header_name(lines[end])) ++end;
    // The range leaves out the header and the line that ends it, so an empty section has first
    // equal to last. A "[[subsection]]" does not end it.
    return ConfigSectionRange{i + 1, end};
  }
  return std::nullopt;
}


// A file that cannot be read and one that is not UTF-8 both give nullopt.
std::optional<std::string> read_rns_config_text(const std::filesystem::path& dir) {
  auto bytes = base::read_file(dir / kRnsConfigFile);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<void, std::string> write_rns_config_text(const std::filesystem::path& dir, std::string_view text) {
  if (auto made = base::create_private_directories(dir); !made) return std::unexpected(made.error().message());
  const auto path = dir / kRnsConfigFile;
  std::error_code ec;
  // The backup may be a second name for the very same file, so the write below has to put a new
  // file at `path`. Changing the old one in place would change the backup too. A failed backup
  // ends the call with the current file untouched.
  if (std::filesystem::exists(path, ec))
    if (auto kept = keep_backup(path, dir / kRnsConfigBackupFile); !kept) return kept;
  // The directory is left unsynced: a crash may bring back the previous file, whole.
  if (auto written = base::write_private_file(path, base::as_span(text), base::FileSync::Data); !written)
    return std::unexpected(written.error().message());
  return {};
}

bool config_enable_transport(const std::filesystem::path& dir) {
  const auto text = read_rns_config_text(dir);
  return text && config_enable_transport_of(*text);
}

bool config_enable_transport_of(std::string_view text) {
  const auto lines = split_config_lines(text);
  const auto section = find_reticulum_section(lines);
  if (!section) return false;
  // The first enable_transport line decides, and a later one is not looked at. A value that is not
  // a yes word reads as false.
  for (size_t i = section->first; i < section->last; ++i) {
    auto kv = parse_config_line(lines[i]);
    if (kv && kv->first == "enable_transport") return reads_true(kv->second);
  }
  return false;
}

bool set_config_enable_transport(const std::filesystem::path& dir, bool enabled) {
  const auto read = read_rns_config_text(dir);
  // With nothing to read, the edit is made to the default text, so the file written is a complete
  // config.
  const std::string text = read.value_or(default_rns_config_text());
  auto lines = split_config_lines(text);
  const std::string_view value = enabled ? "True" : "False";
  const std::string wanted = "enable_transport = " + std::string(value);
  // Only the first matching line is changed, which is the same one that config_enable_transport_of
  // reads.
  if (auto section = find_reticulum_section(lines)) {
    bool found = false;
    for (size_t i = section->first; i < section->last && !found; ++i) {
      auto kv = parse_config_line(lines[i]);
      if (!kv || kv->first != "enable_transport") continue;
      lines[i] = config_kv_line(lines[i], "enable_transport", value);
      found = true;
    }
    // Inserting at `last` puts the line at the end of the section, just in front of the next
    // header if there is one.
    if (!found) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section->last), wanted);
  } else {
    // At the top, the new section comes before each existing header and cannot cut another section
    // in two.
    lines.insert(lines.begin(), {"[reticulum]", wanted, ""});
  }
  // Joining evens out the line endings, so a file with "\r\n" or without a final line break
  // differs from its text here and is rewritten even if the value was already right.
  const std::string updated = join_config_lines(lines);
  // An unchanged file is not rewritten, so its backup keeps the last real edit.
  if (read && updated == *read) return true;
  return write_rns_config_text(dir, updated).has_value();
}

nlohmann::json config_interfaces_json(const std::filesystem::path& dir) {
  const auto text = read_rns_config_text(dir);
  return text ? config_interfaces_json_of(*text) : empty_summary();
}

nlohmann::json config_interfaces_json_of(std::string_view text) {
  nlohmann::json out = empty_summary();
  std::optional<std::string> name;  // the subsection being read; none outside any
  std::optional<nlohmann::json> pending;  // its entry once a type line has come
  std::string type;
  // Files the entry under its kind, or drops it when the kind is unknown. The reset is needed
  // because an optional stays engaged after its content is moved out, and the next call would file
  // an emptied entry.
  const auto complete = [&] {
    if (!pending) return;
    if (const char* kind = summary_kind(type, *pending)) out[kind].push_back(std::move(*pending));
    pending.reset();
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // The "\r" of a "\r\n" ending goes away with the trimming.
    const std::string_view line = trim_config_text(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    // Has to come before the single bracket test, which "[[x]]" would pass as well.
    if (line.size() >= 4 && line.starts_with("[[") && line.ends_with("]]")) {
      complete();
      std::string_view inside = line;
      while (inside.starts_with("[[")) inside.remove_prefix(2);
      while (inside.ends_with("]]")) inside.remove_suffix(2);
      name = std::string(trim_config_text(inside));
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      // A later section ends the subsection: its keys are not the interface's.
      complete();
      name.reset();
      continue;
    }
    // Keys outside a subsection belong to no interface.
    if (!name) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The key is put in lower case for the comparisons here and for later lookups. The value stays
    // as written, with any quotes or trailing comment.
    auto key = unicode_lower(trim_config_text(line.substr(0, eq)));
    const auto value = trim_config_text(line.substr(eq + 1));
    if (key == "type" || key == "interface_type") {
      // A second type line starts the entry afresh.
      type = std::string(value);
      pending = nlohmann::json::object();
      (*pending)["name"] = *name;
      (*pending)["type"] = type;
    } else if (pending) {
      (*pending)[std::move(key)] = std::string(value);
    }
  }
  // No header follows the last subsection, so its entry is filed here.
  complete();
  return out;
}

// Enabled is the default: an entry that is no object, has neither key or holds only words that are
// not a yes or no counts as enabled. With "enabled" as "maybe" and "interface_enabled" as "no",
// the first is passed over and the second gives false.
bool section_enabled(const nlohmann::json& entry) {
  if (!entry.is_object()) return true;
  // As the instance reads it: "enabled" decides when it is a yes or no word, else
  // "interface_enabled" does.
  for (const char* key : {"enabled", "interface_enabled"}) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (reads_false(text)) return false;
    if (reads_true(text)) return true;
  }
  return true;
}

}  // namespace corvanta::runtime
