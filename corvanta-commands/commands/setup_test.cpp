/*
 * Runs the setup commands through the command frame against a fixture with a real database and
 * data folder. Randomness is replaced by a counter, so each generated phrase, and the identity
 * hash it leads to, can be worked out in advance. The tests look at answers, database rows,
 * identity folders, the loaded session and captured log lines. The last one starts the runtime on
 * a loopback port and follows it through restart and shutdown.
 */
#include "corvanta-commands/commands/setup.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/system.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/seed_phrase_service.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::setup_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Joins the counting phrase source, the runtime fixture and a caller for the setup commands. The
// member order matters: the state keeps a plain pointer to `seeds_`, so `seeds_` is declared
// before `fx_` and is destroyed after it.
class SetupCommandsTest : public ::testing::Test {
 protected:
  SetupCommandsTest() {
    std::lock_guard lock(fx_.state().start_hooks.mutex);
    fx_.state().start_hooks.value.seed_phrases = &seeds_;
  }
  fs::path identities() { return fx_.data_dir() / ".corvanta" / "identities"; }
  // Counts whatever lies in the folder, and gives 0 when the folder was never made.
  size_t identity_folders() {
    if (!fs::exists(identities())) return 0;
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(identities())) ++n;
    return n;
  }
  // A hash without a row gives a null JSON value.
  json row(const std::string& hash) { return db::get_identity(fx_.db(), hash).value_or(json()); }
  // An empty string means that no session is loaded.
  std::string session_hash() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return fx_.state().lxmf.value ? fx_.state().lxmf.value->identity_hash_hex : "";
  }
  // The hash of the identity the n-th generated phrase gives.
  std::string hash_of_generation(int n) {
    // Fills the entropy with the byte `n`, just as `seeds_` does on its n-th success, and so
    // arrives at the same phrase, key and hash. It uses a service of its own and leaves
    // `generated_` untouched.
    runtime::Bip39SeedPhraseService fixed([n](std::span<uint8_t> out) -> std::expected<void, std::string> {
      for (auto& b : out) b = static_cast<uint8_t>(n);
      return {};
    });
    auto phrase = runtime::generate_recovery_phrase(fixed);
    auto identity = rns::identity::identity_from_private_key(phrase.value().private_key);
    return base::to_hex(identity.value().hash());
  }

  std::atomic<int> generated_{0};
  std::atomic<bool> random_fails_{false};
  runtime::Bip39SeedPhraseService seeds_{[this](std::span<uint8_t> out) -> std::expected<void, std::string> {
    // Fails before counting, so a failed attempt does not use up a number: the next success is
    // still generation 1.
    if (random_fails_) return std::unexpected(std::string("no entropy"));
    const int n = ++generated_;
    // All bytes of one generation are equal, 0x01 for the first and 0x02 for the second. The cast
    // keeps them distinct up to 255.
    for (auto& b : out) b = static_cast<uint8_t>(n);
    return {};
  }};
  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, setup_commands()};
};

// One creation followed by a table of calls on the same identity. Accepted calls may change the
// display name and nothing else; refused ones must leave the row alone.
TEST_F(SetupCommandsTest, FirstCallCreatesLaterCallsOnlyRenameTheActiveIdentity) {
  const json first = commands_.ok("api_setup_complete", R"({"args": {"display_name": ""}})");
  ASSERT_EQ(first["ok"], true) << first;
  const std::string hash = first["identity_hash"];
  const std::string lxmf = first["lxmf_hash"];
  const std::string fallback = runtime::default_identity_display_name(lxmf);
  EXPECT_EQ(fallback, "!Corvanta-" + lxmf.substr(0, 6));
  // Compares the whole object, so an added or missing key fails too.
  EXPECT_EQ(first, (json{{"display_name", fallback}, {"identity_hash", hash}, {"lxmf_hash", lxmf},
                         {"mnemonic", first["mnemonic"]}, {"ok", true}}));
  // The stored file holds exactly the answered phrase, without a line end.
  EXPECT_EQ(read(identities() / hash / "identity.seed"), first["mnemonic"]);
  EXPECT_EQ(row(hash)["is_active"], 1);
  EXPECT_EQ(session_hash(), hash);

  const json too_long = {{"code", "bad_request"}, {"message", "Display name must be 128 UTF-8 bytes or less"}};
  struct Case {
    std::string args;
    std::optional<std::string> name;  // answered and stored; nothing: refused
    json refusal = nullptr;           // null: by the frame
  };
  // The 128 `a` characters are wrapped in NULs and spaces, 132 bytes in all, and still pass
  // because the length is taken after trimming. 129 bytes are refused. Trimming takes spaces and
  // NUL but leaves the control character 0x01. An array gives the fields by position, so `[]`
  // means no name and two elements are one too many.
  const std::vector<Case> cases = {
      {R"({"args": {"display_name": "Ana"}})", "Ana"},
      {R"({"args": {"display_name": "\u0000 )" + repeat("a", 128) + R"( \u0000"}})", repeat("a", 128)},
      {R"({"args": {"display_name": ")" + repeat("b", 129) + "\"}}", std::nullopt, too_long},
      {R"({"args": {"display_name": ")" + repeat("c", 65536) + "\"}}", std::nullopt, too_long},
      {R"({"args": {}})", fallback},
      {R"({"args": {"display_name": null, "other": 1}})", fallback},
      {R"({"args": []})", fallback},
      {R"({"args": ["Bo"]})", "Bo"},
      {R"({"args": [" \u0001 "]})", "\x01"},
      {R"({"args": ["a", "b"]})", std::nullopt},
      {R"({"args": {"display_name": 5}})", std::nullopt},
      {R"({"args": {"display_name": "a", "display_name": "b"}})", std::nullopt},
      {R"({"args": 5})", std::nullopt},
      {R"({"args": {"display_name": "\xc3"}})", std::nullopt},
      {"{}", std::nullopt},
  };
  // Holds the name from the last accepted call, which is what the row must still show after a
  // refusal. An empty name does not keep the earlier one: after the 128 letters, `{}` brings the
  // default back.
  std::string stored = fallback;
  for (const auto& c : cases) {
    // Cut to 60 characters because one case carries a name of 65536 bytes.
    SCOPED_TRACE(c.args.substr(0, 60));
    if (c.name) {
      EXPECT_EQ(commands_.ok("api_setup_complete", c.args),
                (json{{"display_name", *c.name}, {"identity_hash", hash}, {"lxmf_hash", lxmf}, {"mnemonic", nullptr},
                      {"ok", true}}));
      stored = *c.name;
    } else {
      const json refusal = commands_.refused("api_setup_complete", c.args);
      if (c.refusal.is_null()) {
        ASSERT_TRUE(refusal.is_string()) << refusal;
        // These arguments never reach the command; the frame rejects them with a plain string in
        // place of a code and message object.
        EXPECT_TRUE(refusal.get<std::string>().starts_with("invalid args `args` for command `api_setup_complete`"));
      } else {
        EXPECT_EQ(refusal, c.refusal);
      }
    }
    EXPECT_EQ(row(hash)["display_name"], stored);
    EXPECT_EQ(row(hash)["nickname"], "Default");
  }
  // Eight calls were accepted in this test, yet a phrase was drawn for the first one alone.
  EXPECT_EQ(generated_, 1) << "one phrase for the one identity";
  EXPECT_EQ(identity_folders(), 1u);
  EXPECT_EQ(db::list_identities(fx_.db()).size(), 1u);
  EXPECT_TRUE(fx_.emitter().events().empty());
  EXPECT_EQ(runtime::system_status(fx_.state()), "checking") << "the status is the start's, not setup's";
}

// Walks through three failures in the order in which creation meets them: no randomness, a key
// file in the way, and a phrase file that cannot be written. The first two stop the setup, the
// third does not.
TEST_F(SetupCommandsTest, FailedStepsAnswerOkFalseAndAMissingSidecarOnlyWarns) {
  base::log::ScopedLevel level(kSetupLogTarget, base::log::Level::info);
  base::log::Capture capture;
  random_fails_ = true;
  EXPECT_EQ(commands_.ok("api_setup_complete", R"({"args": {}})"),
            (json{{"error", "Could not generate recovery phrase: random source failed"}, {"ok", false}}));
  EXPECT_EQ(identity_folders(), 0u);
  random_fails_ = false;

  // A key file of the identity about to be made is already there.
  const std::string first = hash_of_generation(1);
  fs::create_directories(identities() / first);
  std::ofstream(identities() / first / "identity") << "old";
  // This is generation 1, since the failed draw above was not counted.
  EXPECT_EQ(commands_.ok("api_setup_complete", R"({"args": {}})"),
            (json{{"error", "Failed to create identity: Identity already exists"}, {"ok", false}}));
  EXPECT_EQ(read(identities() / first / "identity"), "old");
  // The refused import activated nothing, so the next call takes the creation path again and draws
  // generation 2.
  EXPECT_EQ(db::get_active_identity(fx_.db()), std::nullopt);

  // The next identity's folder cannot take the phrase file.
  const std::string second = hash_of_generation(2);
  // A directory stands where the phrase file should go, so opening that path for writing fails.
  fs::create_directories(identities() / second / "identity.seed");
  const json made = commands_.ok("api_setup_complete", R"({"args": ["Ana"]})");
  EXPECT_EQ(made["ok"], true);
  EXPECT_EQ(made["identity_hash"], second);
  // With no file written, the answer still has to carry the phrase.
  EXPECT_TRUE(made["mnemonic"].is_string());
  EXPECT_EQ(capture.count("could not store recovery-phrase sidecar at setup"), 1u);
  EXPECT_EQ(row(second)["is_active"], 1);
}

// Here the row is active but the only key file holds `{}`, which cannot be loaded. Setup must
// report that and must not make a replacement identity.
TEST_F(SetupCommandsTest, AnActiveIdentityThatCannotLoadAnswersOkFalse) {
  const std::string hash = "00112233445566778899aabbccddeeff";
  fx_.activate_identity(hash, "ffeeddccbbaa99887766554433221100");
  fs::create_directories(identities() / hash);
  std::ofstream(identities() / hash / "identity.enc") << "{}";
  const json answer = commands_.ok("api_setup_complete", R"({"args": {"display_name": "Ana"}})");
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Failed to load identity: ")) << answer;
  // No phrase was drawn, so the creation path was not entered.
  EXPECT_EQ(generated_, 0);
  // A failed load leaves the state without a session.
  EXPECT_EQ(session_hash(), "");
}

TEST_F(SetupCommandsTest, TwoCallsAtOnceMakeOneIdentity) {
  // Both calls are started before the loop is driven, so they compete for the setup lock.
  auto a = commands_.start("api_setup_complete", R"({"args": {}})");
  auto b = commands_.start("api_setup_complete", R"({"args": ["Ana"]})");
  fx_.drive_until([&] { return a->has_value() && b->has_value(); });
  const json first = json::parse((*a)->json);
  const json second = json::parse((*b)->json);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(first["identity_hash"], second["identity_hash"]);
  // Exactly one of the two answers has a phrase. The test does not fix which, since that depends
  // on who gets the lock first.
  EXPECT_NE(first["mnemonic"].is_null(), second["mnemonic"].is_null()) << first << second;
  EXPECT_EQ(generated_, 1);
  EXPECT_EQ(identity_folders(), 1u);
  EXPECT_EQ(db::list_identities(fx_.db()).size(), 1u);
}

// A free loopback port; the listener is closed before it is used.
uint16_t free_loopback_port() {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is then read back from the socket.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Follows one state through setup mode, a restart onto the new identity, two refused restarts, a
// shutdown and a further start. The log counts show how many starts really took place.
TEST_F(SetupCommandsTest, RestartStartsOneRuntimeOnTheNewIdentityAndNoSecond) {
  base::log::ScopedLevel setup_level(kSetupLogTarget, base::log::Level::info);
  base::log::ScopedLevel runtime_level(runtime::kRuntimeLogTarget, base::log::Level::info);
  base::log::Capture capture;
  const uint16_t port = free_loopback_port();
  fs::create_directories(fx_.data_dir() / ".corvanta" / "reticulum");
  // Written before anything starts, so the run has one TCP server interface on the chosen port.
  std::ofstream(fx_.data_dir() / ".corvanta" / "reticulum" / "config")
      << "[reticulum]\nshare_instance = No\n\n[interfaces]\n[[Loopback]]\ntype = TCPServerInterface\n"
         "listen_ip = 127.0.0.1\nlisten_port = "
      << port << "\n";
  // The restore hook runs after `start_runtime` has returned, so this counter doubles as the sign
  // that a start has finished.
  auto restored = std::make_shared<std::atomic<int>>(0);
  {
    std::lock_guard lock(fx_.state().start_hooks.mutex);
    fx_.state().start_hooks.value.restore_ble_peer_interface =
        [restored](std::shared_ptr<runtime::RuntimeState>) -> asio::awaitable<void> {
      ++*restored;
      co_return;
    };
  }
  // Setup mode first, as the program starts on a fresh folder.
  fx_.start_runtime();
  ASSERT_EQ(runtime::system_status(fx_.state()), "ready");
  const json made = commands_.ok("api_setup_complete", R"({"args": {}})");
  ASSERT_EQ(made["ok"], true);
  base::ShutdownSignal old_signal;
  {
    std::shared_lock lock(fx_.state().shutdown.mutex);
    // Kept so that it can be triggered after the restart, to show that the new run does not listen
    // to it.
    old_signal = fx_.state().shutdown.value;
  }

  // Answered before the start has run a step; a second call meanwhile starts nothing.
  const json initializing = {{"message", "Initializing..."}};
  for (int i = 0; i < 2; ++i) {
    auto answer = commands_.start("api_setup_restart", "{}");
    // The context may have stopped for lack of work, and a stopped one runs no handlers until it
    // is restarted. Polling one handler at a time then ends right at the answer, before the start
    // can get further.
    fx_.context().restart();
    while (!answer->has_value()) ASSERT_EQ(fx_.context().poll_one(), 1u);
    EXPECT_EQ(json::parse((*answer)->json), initializing);
    if (i == 0) {
      // Setup mode had left the status at `ready`, so this value comes from the restart command
      // itself.
      EXPECT_EQ(runtime::system_status(fx_.state()), "checking");
    }
  }
  EXPECT_EQ(capture.count("setup restart: a runtime start is already in flight; none started"), 1u);
  old_signal.trigger();
  {
    std::shared_lock lock(fx_.state().shutdown.mutex);
    EXPECT_FALSE(fx_.state().shutdown.value.is_triggered()) << "a fresh signal for the run";
  }

  // Waits for the restore and thereby for the end of the start before the state is inspected.
  fx_.drive_until([&] { return restored->load() == 1; });
  EXPECT_EQ(runtime::system_status(fx_.state()), "ready");
  EXPECT_EQ(session_hash(), made["identity_hash"]);
  {
    std::shared_lock lock(fx_.state().rns.mutex);
    EXPECT_TRUE(fx_.state().rns.value.has_value());
  }
  // The run's interface listens on loopback.
  asio::io_context io;
  // A blocking connect on a context of its own: the system completes the handshake for a listening
  // socket even while the fixture's loop stands still.
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  EXPECT_FALSE(error) << error.message();

  // Over a running runtime: nothing started.
  EXPECT_EQ(commands_.ok("api_setup_restart", "{}"), initializing);
  EXPECT_EQ(capture.count("setup restart: the runtime is already running; none started"), 1u);
  // Gives a wrongly started second run time to show itself in the counts below.
  fx_.advance(std::chrono::seconds(1));
  // The capture also covered the setup-mode start, so that start does not log this line.
  EXPECT_EQ(capture.count("Startup complete"), 1u);
  EXPECT_EQ(restored->load(), 1);
  EXPECT_EQ(runtime::system_status(fx_.state()), "ready");

  // After a shutdown the setup restart may start again.
  fx_.shutdown_runtime();
  // Accepted this time, because the shutdown ended the run; the second restore below proves that a
  // start followed.
  EXPECT_EQ(commands_.ok("api_setup_restart", "{}"), initializing);
  fx_.drive_until([&] { return restored->load() == 2; });
  EXPECT_EQ(capture.count("Startup complete"), 2u);
  // Ends the second run before the fixture is destroyed.
  fx_.shutdown_runtime();
}

}  // namespace
}  // namespace corvanta::commands::setup_test
