#pragma once
// An I/O error as the file helpers report it: a kind and a text.

#include <cerrno>
#include <string>

namespace base {

struct IoError {
  // Kinds used by the helpers; errno-based errors carry kind "os" and the errno.
  enum class Kind { Os, NotFound, InvalidData, WriteZero, Other };
  Kind kind = Kind::Other;
  int os_errno = 0;
  std::string text;

  static IoError from_errno(int err);
  static IoError invalid_data(std::string text) { return {Kind::InvalidData, 0, std::move(text)}; }
  static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

  std::string message() const { return text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace base
