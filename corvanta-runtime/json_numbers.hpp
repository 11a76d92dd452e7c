#pragma once
// Numbers for the interface's JSON: NaN and infinities have no JSON form, so they go out as null.

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace corvanta::runtime {

inline nlohmann::json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

inline nlohmann::json finite_or_null(const std::optional<double>& value) {
  if (!value) return nullptr;
  return finite_or_null(*value);
}

}  // namespace corvanta::runtime
