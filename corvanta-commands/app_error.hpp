#pragma once
// The error value of the interface commands: a short machine-readable code and the message
// the page shows. It reaches the page as {"code": ..., "message": ...}.
//
//   if (!valid) return std::unexpected(app_error_bad_request("Invalid identity hash"));
//   auto value = to_json_or_internal_error(record);   // AppError "internal_error" on failure

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace corvanta::commands {

struct AppError {
  std::string code;     // "bad_request", "internal_error", "not_found", "conflict", ...
  std::string message;  // shown to the user as given, empty allowed

  bool operator==(const AppError&) const = default;
};

AppError app_error_bad_request(std::string_view message);
AppError app_error_internal(std::string_view message);

// The description of a JSON library failure, without the library's "[json.exception...] " tag.
std::string json_error_description(const nlohmann::json::exception& error);

// A command's result record as JSON; a record that cannot be converted gives "internal_error"
// with the serialiser's description.
template <typename T>
std::expected<nlohmann::json, AppError> to_json_or_internal_error(const T& record) {
  // Into a value already built: nlohmann's converting constructor leaks what a throwing
  // conversion had assigned.
  nlohmann::json value;
  try {
    nlohmann::adl_serializer<T>::to_json(value, record);
    return value;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(app_error_internal(json_error_description(error)));
  }
}

// The JSON value that rejects the page's call: {"code", "message"} in that order.
nlohmann::json serialize_app_error(AppError error);

}  // namespace corvanta::commands
