#pragma once
// The identity commands on a runtime fixture: identities made by the creation command from
// known phrases, the start's vault opener installed, and a loopback TCP interface for the runs.
//
//   class SwitchTest : public testing::IdentityCommandTest {};
//   const Made a = make_identity("Ana");   // the first: active
//   listen_on_loopback(); fx_.start_runtime();

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/identity/activation.hpp"
#include "corvanta-commands/commands/identity/creation.hpp"
#include "corvanta-commands/commands/identity/deletion.hpp"
#include "corvanta-commands/commands/identity/export.hpp"
#include "corvanta-commands/commands/identity/import.hpp"
#include "corvanta-commands/commands/identity/listing.hpp"
#include "corvanta-commands/commands/identity/names.hpp"
#include "corvanta-commands/commands/identity/passcode.hpp"
#include "corvanta-commands/commands/identity/unlock.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/seed_phrase_service.hpp"
#include "corvanta-runtime/vault/identity_vault.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::testing {

inline std::vector<CommandWrapper> all_identity_commands() {
  std::vector<CommandWrapper> out;
  for (auto list : {identity_creation_commands, identity_listing_commands, identity_activation_commands,
                    identity_unlock_commands, identity_name_commands, identity_deletion_commands,
                    identity_passcode_commands, identity_import_commands, identity_export_commands}) {
    for (auto& wrapper : list()) out.push_back(std::move(wrapper));
  }
  return out;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

inline std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Hash texts no identity command may take: each answers its "Invalid ..." before any file is touched.
inline std::vector<std::string> malformed_hashes() {
  return {std::string(15, 'a'),
          std::string(129, 'a'),
          std::string(31, 'a') + "g",
          "0123456789abcdef/0123456789abcde",
          "0123456789abcdef.0123456789abcde",
          "../../../../0123456789abcdef0123",
          std::string("0123456789abcdef") + '\0' + "0123456789abcde",
          std::string(65536, 'a'),
          std::string(65536, '/'),
          ""};
}

// A free loopback port; the listener is closed before it is used.
inline uint16_t free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class IdentityCommandTest : public ::testing::Test {
 protected:
  struct Made {
    std::string hash;
    std::string lxmf_hash;
    std::string phrase;
  };

  IdentityCommandTest() {
    std::lock_guard lock(fx_.state().start_hooks.mutex);
    fx_.state().start_hooks.value.seed_phrases = &seeds_;
    fx_.state().start_hooks.value.unlockers.vault = &runtime::file_identity_vault();
  }

  // A run left by a failed assertion ends before the fixture goes.
  void TearDown() override {
    if (fx_.state().run_active.load()) fx_.shutdown_runtime();
  }

  // A new identity through api_create_identity, with its phrase beside it.
  Made make_identity(const std::string& nickname = "") {
    const nlohmann::json made =
        commands_.ok("api_create_identity", nlohmann::json{{"args", {{"nickname", nickname}}}}.dump());
    if (!made.is_object()) return {};
    return {made["hash"], made["lxmf_hash"], made["mnemonic"]};
  }
  std::filesystem::path folder(const std::string& hash) {
    return fx_.data_dir() / ".corvanta" / "identities" / hash;
  }
  nlohmann::json row(const std::string& hash) { return db::get_identity(fx_.db(), hash).value_or(nlohmann::json()); }
  std::optional<std::string> active_hash() {
    auto active = db::get_active_identity(fx_.db());
    return active ? std::optional<std::string>((*active)["hash"]) : std::nullopt;
  }
  // The first column of the first row of `sql` run with `param` as ?1, as an integer.
  int64_t count(const std::string& sql, const std::string& param) {
    auto conn = fx_.db().get();
    if (!conn) return -1;
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return -1;
    stmt->bind(1, param);
    auto row = stmt->step();
    return row && *row ? stmt->column_int(0).value_or(-1) : -1;
  }
  std::string session_hash() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return fx_.state().lxmf.value ? fx_.state().lxmf.value->identity_hash_hex : "";
  }
  // Every run listens on a loopback TCP port of its own configuration (each identity's copy).
  uint16_t listen_on_loopback() {
    const uint16_t port = free_loopback_port();
    const auto dir = fx_.data_dir() / ".corvanta" / "reticulum";
    std::filesystem::create_directories(dir);
    write_text(dir / "config",
               "[reticulum]\nshare_instance = No\n\n[interfaces]\n[[Loopback]]\ntype = TCPServerInterface\n"
               "listen_ip = 127.0.0.1\nlisten_port = " +
                   std::to_string(port) + "\n");
    return port;
  }
  static bool accepts_connections(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
  }

  std::atomic<int> generated_{0};
  runtime::Bip39SeedPhraseService seeds_{[this](std::span<uint8_t> out) -> std::expected<void, std::string> {
    const int n = ++generated_;
    for (auto& b : out) b = static_cast<uint8_t>(n);
    return {};
  }};
  harness::RuntimeFixture fx_;
  CommandCaller commands_{fx_, all_identity_commands()};
};

}  // namespace corvanta::commands::testing
