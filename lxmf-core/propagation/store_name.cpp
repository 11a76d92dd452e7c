/*
 * Builds the name of a message file from its id, time and stamp value, and takes such a name apart
 * again. Reading accepts more than is written, such as a sign or a missing stamp, but one bad part
 * makes the whole name count as no message file. A written name reads back to the same id and
 * stamp, with the time rounded.
 */
#include "lxmf-core/propagation/store_name.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace lxmf {
namespace {

std::vector<std::string_view> store_name_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t cut = name.find('_', start);
    parts.push_back(name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    // Four parts are enough to know that a name has too many, so splitting stops there. Empty
    // parts are kept: "a__b" gives three.
    if (cut == std::string_view::npos || parts.size() > 3) return parts;
    start = cut + 1;
  }
}

// True for an empty string, so the caller checks the length of 64 first.
bool store_name_is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::optional<double> store_name_time(std::string_view s) {
  const bool plus = s.starts_with('+');
  // from_chars takes no leading plus, so it is removed here. A minus after it is still refused:
  // "+-5" is no time.
  if (plus) s.remove_prefix(1);
  // from_chars would also take "inf" and "nan"; a time is plain decimal notation.
  const std::string_view digits = !plus && s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || (digits.front() != '.' && (digits.front() < '0' || digits.front() > '9'))) {
    return std::nullopt;
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole part must be used up, so "12x" fails although it starts with a number.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// "+7" gives 7, while "300", "-1" and an empty part give nothing.
std::optional<uint8_t> store_name_stamp(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

}  // namespace

std::optional<StoreFileName> parse_store_filename(std::string_view name) {
  const auto parts = store_name_parts(name);
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  if (parts[0].size() != 64 || !store_name_is_hex(parts[0])) return std::nullopt;
  auto id_bytes = base::from_hex(parts[0]);
  auto received = store_name_time(parts[1]);
  if (!id_bytes || !received) return std::nullopt;
  StoreFileName out;
  // Fits exactly, as 64 hex digits make 32 bytes.
  std::copy(id_bytes->begin(), id_bytes->end(), out.transient_id.begin());
  out.received = *received;
  // A two-part name leaves the stamp value at 0.
  if (parts.size() == 3) {
    auto stamp = store_name_stamp(parts[2]);
    if (!stamp) return std::nullopt;
    out.stamp_value = *stamp;
  }
  return out;
}

std::string store_file_name(const base::Hash32& transient_id, double received, uint8_t stamp_value) {
  // nearbyint in the default rounding mode rounds half to even.
  char seconds[400];
  // A time of 2.5 is written as 2 and 3.5 as 4. The largest double prints as 309 digits, so the
  // buffer holds any finite time.
  std::snprintf(seconds, sizeof(seconds), "%.0f", std::nearbyint(received));
  return base::to_hex(transient_id) + "_" + seconds + "_" + std::to_string(stamp_value);
}

bool is_reserved_store_name(std::string_view name) {
  return name.ends_with(".peer") || name.ends_with(".msgpack") || name.ends_with(".corrupt");
}

// Everything from the last dot on is replaced: "a.bin" becomes "a.corrupt", and "a" without a dot
// becomes "a.corrupt" too.
std::string corrupt_store_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name) + ".corrupt";
  return std::string(name.substr(0, dot)) + ".corrupt";
}

}  // namespace lxmf
