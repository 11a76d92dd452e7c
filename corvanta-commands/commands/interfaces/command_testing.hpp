#pragma once
// The interface commands on a runtime fixture (real corvanta.db, manual time, no node unless a
// test puts one): an active identity whose Reticulum configuration the commands edit, read back
// from disk after every call.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-runtime/config/config.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::interfaces_testing {

inline constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kLxmfHash = "00112233445566778899aabbccddeeff";

// A TCP client subsection as a user might have written it.
inline std::string client_section(const std::string& name, const std::string& host, uint16_t port) {
  return "  [[" + name + "]]\n    type = TCPClientInterface\n    target_host = " + host +
         "\n    target_port = " + std::to_string(port) + "\n";
}

// The configuration text of a file; nothing when it is missing or not a file.
inline std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of `key` in the subsection `name` as the node reads the file; nothing when either
// is missing.
inline std::optional<std::string> section_value(const std::string& text, const std::string& name,
                                                const std::string& key) {
  const auto parsed = rns::runtime::parse_config(text);
  if (!parsed) return std::nullopt;
  const auto* section = rns::runtime::interface_section(*parsed, name);
  if (!section) return std::nullopt;
  const auto value = rns::runtime::get_str(*section, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

class InterfaceCommandTest : public ::testing::Test {
 protected:
  explicit InterfaceCommandTest(harness::RuntimeFixtureOptions options = {}) : fx_(std::move(options)) {
    fx_.activate_identity(kIdentity, kLxmfHash);
  }

  std::filesystem::path dir() { return runtime::rns_config_dir(fx_.state()); }
  void write_config(const std::string& text) {
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(base::write_private_file(dir() / "config", base::as_span(text)));
  }
  std::optional<std::string> config() { return file_text(dir() / "config"); }
  std::optional<std::string> backup() { return file_text(dir() / "config.backup"); }

  Answer call(const std::string& name, const nlohmann::json& args) { return commands_.call(name, args.dump()); }
  Answer call_text(const std::string& name, const std::string& args) { return commands_.call(name, args); }

  // The "node_operation_status" payloads of `operation`, in order.
  std::vector<nlohmann::json> steps(const std::string& operation) {
    std::vector<nlohmann::json> out;
    for (const auto& e : fx_.emitter().named("node_operation_status"))
      if (e.payload["operation"] == operation) out.push_back(e.payload);
    return out;
  }
  // Runs the background tasks until `operation` reported a last step.
  nlohmann::json final_step(const std::string& operation) {
    fx_.drive_until([&] {
      auto all = steps(operation);
      return !all.empty() && all.back()["done"] == true;
    });
    auto all = steps(operation);
    return all.empty() ? nlohmann::json() : all.back();
  }

  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, interface_commands()};
};

}  // namespace corvanta::commands::interfaces_testing
