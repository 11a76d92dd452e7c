#include "corvanta-commands/command_frame.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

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
  ArgumentBuilder builder;
  const bool complete = json::sax_parse(text, &builder);
  if (!complete) return std::unexpected(std::move(builder.failure));
  return std::move(builder.root);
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
