/*
 * Parses configuration text into nested sections of keys and values, and reads typed values back
 * out of them. Parser takes the text line by line: a header line selects the section that later
 * entry lines fill, and a triple-quoted value consumes further lines itself. The first error ends
 * the parse and carries its line number. The getters then look up one key and convert its text;
 * the checked ones tell a missing key from a bad value, the plain ones do not. Views and pointers
 * they return refer into the configuration, which must outlive them.
 */
#include "rns-runtime/config/config.hpp"

#include "base/bytes.hpp"
#include "base/text/utf8.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace rns::runtime {
namespace {

using ParseResult = std::expected<void, ConfigError>;

std::string_view trim(std::string_view s) { return base::trim_white_space(s); }

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). The bytes C3 A9 count as one:
// C3 & C0 is C0, while A9 & C0 is 80 and is skipped.
size_t code_point_count(std::string_view s) {
  size_t count = 0;
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The line up to a `#` that stands outside quotes.
std::string_view strip_comment(std::string_view line) {
  char open = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (open) {
      // Only the quote character that opened the text closes it, so in "it's" # note the
      // apostrophe changes nothing and the comment is still cut.
      if (c == open) open = 0;
    } else if (is_quote(c)) {
      open = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// Physical lines, a carriage return before the line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the text, which must stay alive while they are used. A final line
  // feed adds no empty line: "a\n" gives one line, while "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The comma-separated items of a value, each trimmed and still quoted; nothing on a
// quoting error. `comma_seen` tells whether any comma ended an item.
std::optional<std::vector<std::string_view>> split_items(std::string_view v, bool& comma_seen) {
  std::vector<std::string_view> items;
  size_t start = 0;
  bool blank_so_far = true;
  bool after_quote = false;
  char open = 0;
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (open) {
      if (c == open) {
        // After a closing quote only white space or a comma may follow; after_quote makes any
        // other character an error, as in "a"b.
        open = 0;
        after_quote = true;
      }
      ++i;
    } else if (c == ',') {
      items.push_back(trim(v.substr(start, i - start)));
      comma_seen = true;
      // Each comma starts a new item even at the end of the value, so "a," gives "a" and an empty
      // last item, which read_value removes.
      start = ++i;
      blank_so_far = true;
      // Advances by the length of the white space, which can take more than one byte, and leaves
      // blank_so_far set so that a quote after it still opens an item.
      after_quote = false;
    } else if (size_t space = base::leading_white_space_length(v.substr(i))) {
      i += space;
    } else if (after_quote) {
      return std::nullopt;
    } else {
      // A quote opens quoted text only as the first character of an item. In "a,b", c the first
      // comma is inside quotes, so two items result; in don't the apostrophe is an ordinary
      // character.
      if (blank_so_far && is_quote(c)) open = c;
      blank_so_far = false;
      ++i;
    }
  }
  if (open) return std::nullopt;
  items.push_back(trim(v.substr(start)));
  return items;
}

// The Parser walks the physical lines once; `section_` and `path_` point into `config_`,
// whose map nodes never move.
class Parser {
 public:
  // With `roles`, the part each physical line plays is kept too.
  Parser(std::string_view text, std::vector<ConfigLine>* roles) : lines_(split_lines(text)), roles_(roles) {
    // One record for each physical line, all at their default first, so blank and comment lines
    // keep that default and note can index by line number.
    if (roles_) roles_->assign(lines_.size(), ConfigLine{});
  }

  // Call once: the result is moved out of config_. The index is advanced before the line is
  // handled, because read_multiline continues from next_.
  std::expected<ReticulumConfig, ConfigError> run() {
    while (next_ < lines_.size()) {
      size_t index = next_++;
      std::string_view line = trim(strip_comment(lines_[index]));
      if (line.empty()) continue;
      // Lines count from 1. An error inside a multiline value keeps the number of the line that
      // opened it, since only this loop sets the number.
      line_number_ = index + 1;
      ParseResult done = line.starts_with('[') && line.ends_with(']') ? header(line) : entry(line);
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return std::move(config_);
  }

 private:
  std::unexpected<ConfigError> fail(std::string message) const {
    return std::unexpected(ConfigError::parse(line_number_, std::move(message)));
  }

  void note(ConfigLine::Role role, size_t depth, const std::string& name) {
    if (roles_) (*roles_)[line_number_ - 1] = ConfigLine{role, depth, name};
  }

  // The count of brackets is the depth: 1 for a section, 2 for its subsection and so on. path_
  // holds the open subsections from depth 2 downwards, so the one at depth d is path_[d - 2].
  ParseResult header(std::string_view line) {
    size_t depth = line.find_first_not_of('[');
    // Neither search can fail here, because run passes only lines that start with an opening
    // bracket and end with a closing one.
    size_t closing = line.size() - 1 - line.find_last_not_of(']');
    if (depth != closing) return fail("mismatched section brackets");
    auto name = unquote_config_token(line.substr(depth, line.size() - 2 * depth));
    if (!name) return fail(std::move(name.error()));
    if (name->empty()) return fail(depth == 1 ? "empty section name" : "empty subsection name");
    note(ConfigLine::Role::Header, depth, *name);
    if (depth == 1) {
      if (config_.sections.contains(*name)) return fail("duplicate section name");
      config_.section_order.push_back(*name);
      section_ = &config_.sections[*name];
      // The old path belongs to the previous section; kept, it would take in the entries that
      // follow this header.
      path_.clear();
      return {};
    }
    if (!section_) return fail("subsection without parent section");
    // A header may go at most one level deeper than the open one. With only a section open, path_
    // is empty and depth 3 is refused, since 0 < 1.
    if (path_.size() < depth - 2) return fail("section too nested");
    ConfigSection* parent = depth == 2 ? section_ : path_[depth - 3];
    if (parent->subsections.contains(*name)) return fail("duplicate section name");
    parent->subsection_order.push_back(*name);
    // Closes the subsections at this depth or deeper before opening the new one. With A and B open
    // at depths 2 and 3, a header at depth 2 cuts the path to nothing and then adds its own
    // section.
    path_.resize(depth - 2);
    path_.push_back(&parent->subsections[*name]);
    return {};
  }

  ParseResult entry(std::string_view line) {
    // The first equals sign divides the line, so a = b=c gives key a and value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("unrecognized line: " + std::string(line));
    auto key = unquote_config_token(line.substr(0, eq));
    if (!key) return fail(std::move(key.error()));
    auto value = read_value(trim(line.substr(eq + 1)));
    if (!value) return std::unexpected(std::move(value.error()));
    if (key->empty()) return fail("empty key");
    ConfigSection& target = current_section();
    // A repeated key is an error rather than an override, which also keeps key_order free of
    // duplicates.
    if (target.values.contains(*key)) return fail("duplicate keyword name");
    note(ConfigLine::Role::Entry, 0, *key);
    target.key_order.push_back(*key);
    // The key is moved last, because the line record and key_order above still need its text.
    target.values.emplace(std::move(*key), std::move(*value));
    return {};
  }

  ConfigSection& current_section() {
    if (!path_.empty()) return *path_.back();
    if (section_) return *section_;
    // Entries ahead of the first header share one top-level section, created when the first of
    // them arrives and listed in section_order once.
    if (!config_.sections.contains("")) config_.section_order.emplace_back();
    return config_.sections[""];
  }

  std::expected<ConfigValue, ConfigError> read_value(std::string_view v) {
    // Must come before the item split, which would take the triple quote for an empty quoted text
    // followed by a stray character.
    if (v.size() >= 3 && (v.starts_with(R"(""")") || v.starts_with("'''"))) return read_multiline(v);
    if (v.empty()) return ConfigValue{std::string()};
    // A lone comma is the way to write an empty list. The split below would give two empty items,
    // of which only the last is dropped.
    if (v == ",") return ConfigValue{ConfigValue::List{}};
    bool comma_seen = false;
    auto items = split_items(v, comma_seen);
    if (!items) return fail("parse error in value");
    if (!comma_seen) {
      auto text = unquote_config_token(v);
      if (!text) return fail(std::move(text.error()));
      return ConfigValue{std::move(*text)};
    }
    // A trailing comma is allowed, so "a," is a list of one item. An empty item elsewhere, as in
    // a,,b, fails in the loop below.
    if (items->back().empty()) items->pop_back();
    ConfigValue::List list;
    for (std::string_view item : *items) {
      if (item.empty()) return fail("parse error in value");
      auto text = unquote_config_token(item);
      if (!text) return fail(std::move(text.error()));
      list.push_back(std::move(*text));
    }
    return ConfigValue{std::move(list)};
  }

  // Following lines are taken raw until the closing delimiter; they are not entries.
  std::expected<ConfigValue, ConfigError> read_multiline(std::string_view v) {
    std::string_view delimiter = v.substr(0, 3);
    std::string_view rest = v.substr(3);
    // The value may close on the line that opens it, and then no further line is consumed.
    if (size_t close = rest.find(delimiter); close != std::string_view::npos) {
      return ConfigValue{std::string(rest.substr(0, close))};
    }
    std::string text(rest);
    while (next_ < lines_.size()) {
      // Marked before next_ advances, so the role lands on the line about to be read.
      if (roles_) (*roles_)[next_].role = ConfigLine::Role::Continuation;
      std::string_view raw = lines_[next_++];
      text += '\n';
      size_t close = raw.find(delimiter);
      // Without a delimiter, close is npos and the whole line is added; with one, only the text
      // before it.
      text += raw.substr(0, close);
      if (close != std::string_view::npos) return ConfigValue{std::move(text)};
    }
    return fail("unterminated multiline value");
  }

  std::vector<std::string_view> lines_;
  std::vector<ConfigLine>* roles_;
  size_t next_ = 0;
  size_t line_number_ = 0;
  ReticulumConfig config_;
  ConfigSection* section_ = nullptr;
  std::vector<ConfigSection*> path_;
};

const ConfigValue* find_value(const ConfigSection& section, std::string_view key) {
  auto it = section.values.find(key);
  return it == section.values.end() ? nullptr : &it->second;
}

// Parses all of `text` as a number of type T; from_chars refuses values out of range.
template <typename T>
std::optional<T> parse_whole(std::string_view text) {
  // Both tests are needed: the error code covers text that does not start with a number, the end
  // pointer covers leftovers such as the x in 12x.
  T out{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The second argument must already be lower case, as only the first is converted.
bool equals_ignoring_case(std::string_view a, std::string_view lower) { return lower_config_word(a) == lower; }

std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  // from_chars refuses a leading plus, so the sign is taken off here and a minus is applied again
  // after parsing.
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  bool is_word = equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
                 equals_ignoring_case(body, "nan");
  // from_chars also takes "nan(...)" and hexadecimal forms under other names; only the
  // decimal grammar and the three words are numbers here.
  if (!is_word && (body.empty() || body.find_first_not_of("0123456789.eE+-") != std::string_view::npos)) {
    return std::nullopt;
  }
  // A second sign is refused here, since from_chars would accept the minus left over from +-5.
  if (body.starts_with('+') || body.starts_with('-')) return std::nullopt;
  auto value = parse_whole<double>(body);
  if (value && text.starts_with('-')) *value = -*value;
  return value;
}

}  // namespace

ConfigError ConfigError::from_io(base::IoError error) {
  ConfigError out;
  out.kind = Kind::Io;
  out.io = std::move(error);
  return out;
}

ConfigError ConfigError::parse(size_t line, std::string message) {
  ConfigError out;
  out.kind = Kind::Parse;
  out.line = line;
  out.message = std::move(message);
  return out;
}

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Io:
      return io.message();
    case Kind::InvalidValue:
      return "[" + section + "] " + key + ": " + message;
    case Kind::Parse:
      return "line " + std::to_string(line) + ": " + message;
  }
  return message;
}

ConfigError invalid_value_error(std::string_view section, std::string_view key, std::string_view message) {
  ConfigError out;
  out.kind = ConfigError::Kind::InvalidValue;
  out.section = section;
  out.key = key;
  out.message = message;
  return out;
}

std::expected<ReticulumConfig, ConfigError> parse_config(std::string_view text) { return Parser(text, nullptr).run(); }

std::expected<ConfigReading, ConfigError> read_config_lines(std::string_view text) {
  ConfigReading out;
  // The parser writes the line records straight into out, so on an error they are dropped together
  // with it.
  auto config = Parser(text, &out.lines).run();
  if (!config) return std::unexpected(std::move(config.error()));
  out.config = std::move(*config);
  return out;
}

std::expected<std::string, std::string> unquote_config_token(std::string_view token) {
  token = trim(token);
  if (token.empty()) return std::unexpected("empty quoted value");
  if (!is_quote(token.front())) return std::string(token);
  // The length test catches a single quote character, which would otherwise match itself as both
  // ends.
  if (token.size() < 2 || token.back() != token.front()) return std::unexpected("parse error in value");
  return std::string(token.substr(1, token.size() - 2));
}

const ConfigSection* get_section(const ReticulumConfig& config, std::string_view name) {
  auto it = config.sections.find(name);
  return it == config.sections.end() ? nullptr : &it->second;
}

const ConfigSection* find_subsection(const ConfigSection& section, std::string_view name) {
  auto it = section.subsections.find(name);
  return it == section.subsections.end() ? nullptr : &it->second;
}

const ConfigSection* interface_section(const ReticulumConfig& config, std::string_view name) {
  const ConfigSection* interfaces = get_section(config, "interfaces");
  return interfaces ? find_subsection(*interfaces, name) : nullptr;
}

std::string_view trim_config_text(std::string_view text) { return trim(text); }

// Only ASCII letters change; other bytes, including those of multi-byte characters, stay as they
// are.
std::string lower_config_word(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A list gives nothing, just like a missing key, so callers that must tell them apart look the
// value up first.
std::optional<std::string_view> get_str(const ConfigSection& section, std::string_view key) {
  const ConfigValue* value = find_value(section, key);
  if (!value || !value->is_text()) return std::nullopt;
  return std::get<ConfigValue::Text>(value->value);
}

std::optional<bool> get_bool(const ConfigSection& section, std::string_view key) {
  auto text = get_str(section, key);
  if (!text) return std::nullopt;
  std::string word = lower_config_word(*text);
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

std::expected<std::optional<bool>, ConfigError> get_bool_checked(const ConfigSection& section,
                                                                 std::string_view section_name,
                                                                 std::string_view key) {
  // Looks for the key first, because get_bool gives nothing for a missing key, a list and an
  // unknown word alike. Only the last two are errors here.
  if (!find_value(section, key)) return std::nullopt;
  if (auto value = get_bool(section, key)) return value;
  return std::unexpected(invalid_value_error(section_name, key, "value is neither True nor False"));
}

std::expected<std::optional<uint64_t>, ConfigError> get_u64_checked(const ConfigSection& section,
                                                                    std::string_view key) {
  if (!find_value(section, key)) return std::nullopt;
  auto text = get_str(section, key);
  // A list becomes an empty text here, which is_digits refuses, so it is reported as an error and
  // not as a missing key.
  std::string_view digits = text.value_or("");
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::optional<uint64_t> value = is_digits(digits) ? parse_whole<uint64_t>(digits) : std::nullopt;
  if (!value) return std::unexpected(invalid_value_error("reticulum", key, "value is not an unsigned integer"));
  return value;
}

std::expected<std::optional<double>, ConfigError> get_f64_checked(const ConfigSection& section,
                                                                  std::string_view key) {
  if (!find_value(section, key)) return std::nullopt;
  auto text = get_str(section, key);
  std::optional<double> value = text ? parse_f64(*text) : std::nullopt;
  if (!value) return std::unexpected(invalid_value_error("reticulum", key, "value is not a float"));
  return value;
}

// Gives nothing for a missing key, a list, malformed text and an out-of-range number alike.
std::optional<int64_t> get_i64(const ConfigSection& section, std::string_view key) {
  auto text = get_str(section, key);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (!is_digits(digits)) return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  return parse_whole<int64_t>(negative ? *text : digits);
}

std::optional<std::vector<std::string_view>> get_list(const ConfigSection& section, std::string_view key) {
  const ConfigValue* value = find_value(section, key);
  if (!value) return std::nullopt;
  // A value without commas counts as a list of one, so a single entry needs no trailing comma.
  if (value->is_text()) return std::vector<std::string_view>{std::get<ConfigValue::Text>(value->value)};
  const auto& list = std::get<ConfigValue::List>(value->value);
  return std::vector<std::string_view>(list.begin(), list.end());
}

std::expected<void, ConfigError> validate_identity_hash_list(const ConfigSection& reticulum, std::string_view key) {
  auto items = get_list(reticulum, key);
  // A missing key is valid, and so is an empty list; otherwise the first bad item decides the
  // error.
  if (!items) return {};
  for (std::string_view raw : *items) {
    std::string item(trim(raw));
    // Counts characters rather than bytes, so 32 characters with an accented letter among them
    // pass this test and are reported as invalid by the hexadecimal one below.
    if (code_point_count(item) != 32) {
      return std::unexpected(invalid_value_error(
          "reticulum", key, "identity hash " + item + " must be 32 hexadecimal characters (16 bytes)"));
    }
    if (!base::from_hex(item)) {
      return std::unexpected(invalid_value_error("reticulum", key, "invalid identity hash: " + item));
    }
  }
  return {};
}

}  // namespace rns::runtime
