#include "corvanta-commands/command_frame.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/text/utf8.hpp"

namespace corvanta::commands {

namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM parser, and stops at the first key repeated in
// one object or at nesting deeper than the limit.
class ArgumentBuilder final : public nlohmann::json_sax<json> {
 public:
  json root;
  ArgumentTextError failure;

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    json& object = *open_.back();
    if (open_.size() == 1) failure.key = name;
    if (object.contains(name)) return fail("duplicate field `" + name + "`");
    member_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    return fail(json_error_description(error));
  }

 private:
  template <typename V>
  json* place(V&& value) {
    if (open_.empty()) {
      root = json(std::forward<V>(value));
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(value));
      return &parent.back();
    }
    *member_ = json(std::forward<V>(value));
    return member_;
  }

  template <typename V>
  bool add(V&& value) {
    place(std::forward<V>(value));
    return true;
  }

  bool open(json container) {
    if (open_.size() >= kMaxArgumentDepth) return fail("recursion limit exceeded");
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    if (open_.empty()) failure.key.clear();  // past the last member
    return true;
  }

  bool fail(std::string reason) {
    failure.reason = std::move(reason);
    return false;
  }

  std::vector<json*> open_;  // the containers not yet closed, outermost first
  json* member_ = nullptr;   // the object member the next value goes to
};

// ---- string values kept out of the JSON library ----
//
// The library's reader copies every token into scratch buffers that it frees unwiped, and a
// string value may be a passcode. So string values are read here, each into one buffer of
// its own, and the library reads the text with a stand-in "\u0001<n>" in their place. Text
// that is not plain JSON here goes to the library as it is, for its own error.

constexpr char kStandIn = '\x01';

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<uint32_t> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

// The value of a string token's inside; nothing where the library would refuse it.
std::optional<std::string> decode_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());  // one buffer: growing would free copies of its start
  auto refuse = [&]() -> std::optional<std::string> {
    wipe_string(out);
    return std::nullopt;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (static_cast<unsigned char>(c) < 0x20) return refuse();
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= raw.size()) return refuse();
    switch (raw[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto cp = hex4(raw, i + 1);
        if (!cp) return refuse();
        i += 4;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return refuse();
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') return refuse();
          auto low = hex4(raw, i + 3);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return refuse();
          i += 6;
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        base::append_utf8(out, *cp);
        break;
      }
      default: return refuse();
    }
  }
  if (!base::is_valid_utf8(out)) return refuse();
  return out;
}

struct ExtractedStrings {
  std::string text;                 // the argument text with stand-ins
  std::vector<std::string> values;  // the string values, in their order
  ~ExtractedStrings() {
    for (auto& value : values) wipe_string(value);
  }
};

// Nothing when a string token is not plain JSON (the library then reports it).
std::optional<ExtractedStrings> extract_string_values(std::string_view text) {
  std::optional<ExtractedStrings> out(std::in_place);
  out->text.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out->text.push_back(text[i++]);
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    size_t next = end + 1;
    while (next < text.size() && is_json_space(text[next])) ++next;
    if (next < text.size() && text[next] == ':') {  // a member name stays in the text
      out->text.append(text.substr(i, end + 1 - i));
    } else {
      auto value = decode_string(text.substr(i + 1, end - i - 1));
      if (!value) return std::nullopt;
      out->text += "\"\\u0001" + std::to_string(out->values.size()) + "\"";
      out->values.push_back(std::move(*value));
    }
    i = end + 1;
  }
  return out;
}

// Puts the values back in place of their stand-ins.
void restore_string_values(json& value, std::vector<std::string>& values) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() < 2 || text[0] != kStandIn) return;
    size_t index = 0;
    const auto [end, failed] = std::from_chars(text.data() + 1, text.data() + text.size(), index);
    if (failed == std::errc() && end == text.data() + text.size() && index < values.size())
      text = std::move(values[index]);
  } else if (value.is_structured()) {
    for (auto& element : value) restore_string_values(element, values);
  }
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<json::number_integer_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<json::number_unsigned_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // Not quoted: a text argument may be a passcode or megabytes long.
    case json::value_t::string: return "a string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "discarded value";
}

}  // namespace

std::expected<nlohmann::json, ArgumentTextError> parse_arguments(std::string_view text) {
  if (auto extracted = extract_string_values(text)) {
    ArgumentBuilder builder;
    if (json::sax_parse(extracted->text, &builder)) {
      restore_string_values(builder.root, extracted->values);
      return std::move(builder.root);
    }
  }
  // Not JSON: the library reads the text itself, for its error.
  ArgumentBuilder builder;
  const bool complete = json::sax_parse(text, &builder);
  if (!complete) return std::unexpected(std::move(builder.failure));
  return std::move(builder.root);
}

void wipe_string(std::string& text) {
  text.resize(text.capacity());  // the spare capacity too
  base::secure_zero(text);
  text.clear();
}

void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_strings(element);
  }
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string answer_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void resolve(Responder& responder, const nlohmann::json& value) { responder(Answer{true, answer_json(value)}); }

void reject(Responder& responder, const AppError& error) {
  responder(Answer{false, answer_json(serialize_app_error(error))});
}

void reject(Responder& responder, const CommandFailure& failure) {
  if (const auto* error = std::get_if<AppError>(&failure)) {
    reject(responder, *error);
  } else {
    reject_text(responder, std::get<std::string>(failure));
  }
}

void reject_text(Responder& responder, std::string_view text) {
  responder(Answer{false, answer_json(json(text))});
}

namespace detail {

std::string invalid_type(const nlohmann::json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe(found), wanted);
}

std::string invalid_value(const nlohmann::json& found, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", describe(found), wanted);
}

std::string invalid_length(size_t found, std::string_view record, size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", found, record, fields);
}

}  // namespace detail

}  // namespace corvanta::commands
