#include "corvanta-commands/app_error.hpp"

#include <utility>

namespace corvanta::commands {

AppError app_error_bad_request(std::string_view message) { return {"bad_request", std::string(message)}; }

AppError app_error_internal(std::string_view message) { return {"internal_error", std::string(message)}; }

std::string json_error_description(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

nlohmann::json serialize_app_error(AppError error) {
  try {
    // The object keeps its keys in byte order, which is the order the page expects.
    nlohmann::json object = nlohmann::json::object();
    object["code"] = std::move(error.code);
    object["message"] = std::move(error.message);
    return object;
  } catch (const nlohmann::json::exception& failure) {
    return json_error_description(failure);
  }
}

}  // namespace corvanta::commands
