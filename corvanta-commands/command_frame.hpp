#pragma once
// The command frame: a page call (command name, argument text, responder) becomes the typed
// arguments of a command body, and the body's outcome becomes the page's answer.
//
//   struct SendArgs {
//     std::string dest_hash;
//     std::optional<std::string> client_msg_id;
//     static constexpr auto kRecord = record<SendArgs>("SendArgs", field("dest_hash", &SendArgs::dest_hash),
//                                                      field("client_msg_id", &SendArgs::client_msg_id));
//   };
//   auto send = [](CommandContext ctx, SendArgs args) -> asio::awaitable<std::expected<Sent, AppError>> {...};
//   CommandWrapper wrapper = task_command("send_lxmf_message", send, param<SendArgs>("args"));
//
// Parameters are read from the top-level members of the argument object in the order declared;
// a `std::optional` parameter or field may be missing or null. A record ("args") comes as an
// object keyed by field name or as an array in field order. The first failure rejects the call
// with "invalid args `<key>` for command `<command>`: <reason>" and the body does not run.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta-commands/app_error.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// How a call ends for the page: resolved with a JSON value or rejected with one.
struct Answer {
  bool resolved = false;
  std::string json;  // JSON text

  bool operator==(const Answer&) const = default;
};

// The shell's handle that settles one page call; called exactly once, from any thread.
using Responder = std::move_only_function<void(Answer)>;

// What every command body receives besides its arguments.
struct CommandContext {
  std::shared_ptr<runtime::RuntimeState> state;
};

// A body's failure: an AppError reaches the page as {"code", "message"}, a text as a string.
using CommandFailure = std::variant<AppError, std::string>;

// A command ready for the dispatcher: its name, whether it runs on the calling thread, and the
// type-erased wrapper (decode, body, answer).
struct CommandWrapper {
  std::string name;
  bool plain = false;
  // Plain commands: answers before returning.
  std::function<void(const CommandContext&, std::string_view args, Responder&)> run_now;
  // Other commands: the task that answers.
  std::function<asio::awaitable<void>(CommandContext, std::string args, Responder)> run_task;
};

// Deepest nesting of arrays and objects accepted in argument text.
inline constexpr size_t kMaxArgumentDepth = 128;

// Where the argument text failed to parse: the top-level member being read (empty when none),
// and the reason.
struct ArgumentTextError {
  std::string key;
  std::string reason;
};

// Parses argument text in one pass that refuses a key repeated within an object and nesting
// deeper than kMaxArgumentDepth (nlohmann::json alone would keep the last of two equal keys).
// String values never pass through the JSON library's scratch buffers (a value may be a
// passcode): only the returned document holds them, for wipe_strings to wipe.
std::expected<nlohmann::json, ArgumentTextError> parse_arguments(std::string_view text);

// Zeroes a text's whole buffer, spare capacity included, and empties it.
void wipe_string(std::string& text);
// wipe_string on every string value of a document (member names are left).
void wipe_strings(nlohmann::json& value);

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// JSON text with invalid UTF-8 replaced: texts from the database or from peers are not checked
// on their way in, and one bad byte must not fail a whole answer.
std::string answer_json(const nlohmann::json& value);

// Settling a call.
void resolve(Responder& responder, const nlohmann::json& value);
void reject(Responder& responder, const AppError& error);
void reject(Responder& responder, const CommandFailure& failure);
void reject_text(Responder& responder, std::string_view text);

// ---- declarations of parameters and records ----

template <typename T>
struct Param {
  std::string_view key;
};

template <typename T>
constexpr Param<T> param(std::string_view key) {
  return {key};
}

template <typename R, typename M>
struct Field {
  std::string_view name;
  M R::*member;
  bool defaulted;  // a missing field keeps the record's default; null is still refused
};

// A field that must be present, or may be missing or null when its type is std::optional.
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member, false};
}

// A field that may be missing (it keeps its default) but, when present, must hold a value.
template <typename R, typename M>
constexpr Field<R, M> defaulted_field(std::string_view name, M R::*member) {
  return {name, member, true};
}

template <typename R, typename... Fields>
struct RecordDescription {
  std::string_view name;  // as in "struct <name>" of the reader's texts
  std::tuple<Fields...> fields;
};

template <typename R, typename... Fields>
constexpr RecordDescription<R, Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

// A record that a parameter may hold: it describes itself in a static member kRecord.
template <typename T>
concept ArgumentRecord = requires { T::kRecord.name; T::kRecord.fields; };

// ---- reading values ----

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
inline constexpr bool kIsOptional = IsOptional<T>::value;

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// "invalid type: <what was found>, expected <wanted>"
std::string invalid_type(const nlohmann::json& found, std::string_view wanted);
// "invalid value: <what was found>, expected <wanted>"
std::string invalid_value(const nlohmann::json& found, std::string_view wanted);
std::string invalid_length(size_t found, std::string_view record, size_t fields);

template <std::integral T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

// Each reader returns the reason of a failure, or nothing when `out` was set.
using ReadError = std::optional<std::string>;

template <typename T>
ReadError read_value(const nlohmann::json& value, T& out);

namespace detail {

template <typename R, typename M>
bool field_may_be_missing(const Field<R, M>& field) {
  return field.defaulted || kIsOptional<M>;
}

template <typename R, typename M>
void set_missing(R& out, const Field<R, M>& field) {
  if constexpr (kIsOptional<M>) {
    if (!field.defaulted) (out.*field.member).reset();
  }
}

template <ArgumentRecord R>
ReadError read_record_object(const nlohmann::json& value, R& out) {
  ReadError error;
  auto read_one = [&](const auto& field) {
    auto it = value.find(field.name);
    if (it == value.end()) {
      if (!field_may_be_missing(field)) {
        error = "missing field `" + std::string(field.name) + "`";
        return false;
      }
      set_missing(out, field);
      return true;
    }
    error = read_value(*it, out.*field.member);
    return !error;
  };
  std::apply([&](const auto&... fields) { (read_one(fields) && ...); }, R::kRecord.fields);
  return error;
}

template <ArgumentRecord R>
ReadError read_record_array(const nlohmann::json& value, R& out) {
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(R::kRecord.fields)>>;
  const size_t given = value.size();
  if (given > count) return invalid_length(given, R::kRecord.name, count);
  ReadError error;
  size_t index = 0;
  auto read_one = [&](const auto& field) {
    const size_t at = index++;
    if (at >= given) {
      if (!field_may_be_missing(field)) {
        error = invalid_length(given, R::kRecord.name, count);
        return false;
      }
      set_missing(out, field);
      return true;
    }
    error = read_value(value[at], out.*field.member);
    return !error;
  };
  std::apply([&](const auto&... fields) { (read_one(fields) && ...); }, R::kRecord.fields);
  return error;
}

}  // namespace detail

template <typename T>
ReadError read_value(const nlohmann::json& value, T& out) {
  using nlohmann::json;
  if constexpr (detail::kIsOptional<T>) {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto error = read_value(value, inner)) return error;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (std::same_as<T, json>) {
    out = value;
    return std::nullopt;
  } else if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) return detail::invalid_type(value, "a boolean");
    out = value.get<bool>();
    return std::nullopt;
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return detail::invalid_type(value, "a string");
    out = value.get_ref<const std::string&>();
    return std::nullopt;
  } else if constexpr (std::integral<T>) {
    constexpr std::string_view name = detail::integer_name<T>();
    if (!value.is_number_integer()) return detail::invalid_type(value, name);  // floats included
    bool fits;
    if (value.is_number_unsigned()) {
      const auto v = value.get<json::number_unsigned_t>();
      fits = v <= static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max());
    } else {
      const auto v = value.get<json::number_integer_t>();
      fits = std::in_range<T>(v);
    }
    if (!fits) return detail::invalid_value(value, name);
    out = value.get<T>();
    return std::nullopt;
  } else if constexpr (std::same_as<T, double>) {
    if (!value.is_number()) return detail::invalid_type(value, "f64");
    out = value.get<double>();
    return std::nullopt;
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) return detail::invalid_type(value, "a sequence");
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
      typename T::value_type item{};
      if (auto error = read_value(element, item)) return error;
      out.push_back(std::move(item));
    }
    return std::nullopt;
  } else if constexpr (ArgumentRecord<T>) {
    if (value.is_object()) return detail::read_record_object(value, out);
    if (value.is_array()) return detail::read_record_array(value, out);
    return detail::invalid_type(value, "struct " + std::string(T::kRecord.name));
  } else {
    static_assert(sizeof(T) == 0, "no argument reader for this type");
  }
}

// Reads one parameter from the argument object; the wrapped rejection text on failure.
template <typename T>
std::optional<std::string> decode_param(const nlohmann::json& args, std::string_view command, std::string_view key,
                                        T& out) {
  const nlohmann::json* member = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) member = &*it;
  }
  if (member == nullptr) {
    if constexpr (detail::kIsOptional<T>) {
      out.reset();
      return std::nullopt;
    } else {
      return invalid_args_text(key, command,
                               "command " + std::string(command) + " missing required key " + std::string(key));
    }
  }
  if (auto reason = read_value(*member, out)) return invalid_args_text(key, command, *reason);
  return std::nullopt;
}

// ---- wrappers ----

namespace detail {

// Decodes every parameter in order; the first failure's text, or the values.
template <typename... Ts>
std::expected<std::tuple<Ts...>, std::string> decode_params(std::string_view command, std::string_view text,
                                                            const std::tuple<Param<Ts>...>& params) {
  std::tuple<Ts...> values;
  if constexpr (sizeof...(Ts) > 0) {
    auto args = parse_arguments(text);
    if (!args) {
      // Blame the member being read; with none, the first parameter.
      std::string_view key = args.error().key.empty() ? std::get<0>(params).key : args.error().key;
      return std::unexpected(invalid_args_text(key, command, args.error().reason));
    }
    std::optional<std::string> error;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((error = decode_param(*args, command, std::get<I>(params).key, std::get<I>(values)), !error) && ...);
    }(std::index_sequence_for<Ts...>{});
    wipe_strings(*args);  // the values have their own copies now
    if (error) return std::unexpected(std::move(*error));
  }
  return values;
}

// Settles the call from a body's std::expected<T, E>: T void gives null, E is an AppError, a
// text or a CommandFailure.
template <typename T, typename E>
void answer(Responder& responder, std::expected<T, E>& outcome) {
  if (!outcome) {
    if constexpr (std::same_as<E, std::string>) {
      reject_text(responder, outcome.error());
    } else {
      reject(responder, outcome.error());
    }
    return;
  }
  if constexpr (std::is_void_v<T>) {
    resolve(responder, nullptr);
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    resolve(responder, *outcome);
  } else {
    nlohmann::json value;
    try {
      nlohmann::adl_serializer<T>::to_json(value, *outcome);  // see to_json_or_internal_error
    } catch (const nlohmann::json::exception& error) {
      reject_text(responder, json_error_description(error));
      return;
    }
    resolve(responder, value);
  }
}

template <typename Body, typename... Ts>
asio::awaitable<void> run_task_command(std::string name, Body body, std::tuple<Param<Ts>...> params,
                                       CommandContext context, std::string text, Responder responder) {
  auto values = decode_params(name, text, params);
  wipe_string(text);  // the values have what the body needs
  if (!values) {
    reject_text(responder, values.error());
    co_return;
  }
  // A body that throws still settles its call, as an internal error, so the page never waits.
  bool escaped = false;
  try {
    auto pending = std::apply([&](auto&... v) { return body(context, std::move(v)...); }, *values);
    auto outcome = co_await std::move(pending);
    answer(responder, outcome);
  } catch (...) {
    escaped = true;
  }
  if (escaped) reject(responder, app_error_internal(name + " task panicked"));
}

}  // namespace detail

// A command run as a task on the task runtime. `body` is called as body(CommandContext, T...)
// and returns asio::awaitable<std::expected<R, E>>; it is copied into each call's task.
template <typename... Ts, typename Body>
CommandWrapper task_command(std::string name, Body body, Param<Ts>... params) {
  CommandWrapper wrapper;
  wrapper.name = name;
  wrapper.run_task = [name, body = std::move(body), params = std::tuple<Param<Ts>...>(params...)](
                         CommandContext context, std::string text, Responder responder) {
    return detail::run_task_command(name, body, params, std::move(context), std::move(text), std::move(responder));
  };
  return wrapper;
}

// A command run to completion on the calling thread (short work only). `body` is called as
// body(const CommandContext&, T...) and returns std::expected<R, E>.
template <typename... Ts, typename Body>
CommandWrapper plain_command(std::string name, Body body, Param<Ts>... params) {
  CommandWrapper wrapper;
  wrapper.name = name;
  wrapper.plain = true;
  wrapper.run_now = [name, body = std::move(body), params = std::tuple<Param<Ts>...>(params...)](
                        const CommandContext& context, std::string_view text, Responder& responder) {
    auto values = detail::decode_params(name, text, params);
    if (!values) {
      reject_text(responder, values.error());
      return;
    }
    try {
      auto outcome = std::apply([&](auto&... v) { return body(context, std::move(v)...); }, *values);
      detail::answer(responder, outcome);
    } catch (...) {
      reject(responder, app_error_internal(name + " task panicked"));
    }
  };
  return wrapper;
}

}  // namespace corvanta::commands
