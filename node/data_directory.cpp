/*
 * Resolves the database directory, with the option taking precedence over the environment.
 */
#include "node/data_directory.hpp"

#include <cstdlib>

namespace corvanta::node {

std::optional<std::filesystem::path> data_directory(const std::optional<std::string>& option) {
  if (option) return std::filesystem::path(*option);
  const char* env = std::getenv("CORVANTA_DATA_DIR");
  if (env == nullptr) return std::nullopt;
  const std::string value(env);
  // A value of two spaces yields no directory, while " /data" passes and keeps its leading space.
  if (value.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return std::filesystem::path(value);  // untrimmed, as given
}

}  // namespace corvanta::node
