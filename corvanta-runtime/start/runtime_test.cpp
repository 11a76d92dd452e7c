/*
 * Drives the runtime's start and shutdown through a fixture with its own data directory, database,
 * event recorder and adjustable clock. Each test first puts key files, a configuration and an
 * active identity in place as it needs them, then starts the runtime and judges it by the status,
 * the recorded events and what the state still holds. Fake unlockers stand in for a hardware key
 * and a passcode vault, and a replaceable instance starter lets a test make the network fail or
 * fall silent.
 */
#include "corvanta-runtime/start/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-runtime/runtime_interfaces.hpp"
#include "rns-transport/commands.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

namespace fs = std::filesystem;
using rns::identity::Identity;

// A hardware key whose session end is counted; it never signs.
class CountingSigner final : public rns::identity::HardwareSigner {
 public:
  std::optional<rns::crypto::Signature> sign(base::ByteSpan) override { return std::nullopt; }
  std::optional<rns::crypto::Key32> key_agreement(const rns::crypto::Key32&) override { return std::nullopt; }
  std::string description() const override { return "test key"; }
  void release() override { ++releases; }
  // Counts over all runs of a test, since every identity that FakeHardware opens shares this one
  // signer.
  std::atomic<int> releases{0};
};

// Opens one fixed identity from its public key and an external signer, so the runtime gets an
// identity that has no private key of its own. The only PIN it accepts is "123456".
class FakeHardware final : public HardwareIdentityOpener {
 public:
  FakeHardware(const Identity& identity, std::shared_ptr<CountingSigner> signer)
      : public_key_(identity.public_key()), signer_(std::move(signer)) {}
  // The path is not read, so a test can put any text into identity.hwid; the file only has to be
  // there.
  std::expected<HwidConfig, std::string> parse_hwid_file(const fs::path&) const override { return HwidConfig{}; }
  std::expected<Identity, std::string> open_hardware_identity(const HwidConfig&, std::string_view,
                                                              std::string_view pin) const override {
    if (pin != "123456") return std::unexpected("PIN verification failed");
    // The same signer goes into each opened identity, which is how a test sees the key's release
    // after the runtime has dropped the identity.
    auto identity = rns::identity::identity_with_external_signer(public_key_, signer_);
    if (!identity) return std::unexpected(identity.error().message());
    return std::move(*identity);
  }

 private:
  rns::identity::PublicKey public_key_;
  std::shared_ptr<CountingSigner> signer_;
};

// "vault:" and the key in the clear; the passcode is "open".
class FakeVault final : public IdentityVault {
 public:
  // The token carries the whole file as hex, prefix included; decrypt_vault_key turns it back and
  // cuts the prefix off. A file that can't be read gives an error starting with "vault io: ".
  std::expected<EncryptedVault, std::string> load_vault(const fs::path& path) const override {
    auto content = base::read_file(path);
    if (!content) return std::unexpected("vault io: " + content.error().message());
    EncryptedVault vault;
    vault.token = base::to_hex(*content);
    return vault;
  }
  std::expected<base::SecretArray<64>, std::string> decrypt_vault_key(std::string_view passcode,
                                                                     const EncryptedVault& vault) const override {
    if (passcode != "open") return std::unexpected("incorrect passcode or corrupt vault");
    base::SecretArray<64> key;
    // The sizes fit together: 6 bytes of "vault:" and 64 bytes of key make 70, and skipping 6
    // leaves exactly the 64 that the key array holds. The fallback has the same 70 bytes.
    const base::ByteVec content = base::from_hex(vault.token).value_or(base::ByteVec(70));
    std::copy(content.begin() + 6, content.end(), key.begin());
    return key;
  }
};

// Keeps the order and the repeats, so one comparison checks which events came, how often and in
// what sequence.
std::vector<std::string> names(const std::vector<harness::RecordingEmitter::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Gives each test a fresh runtime state with both fake unlockers installed. The helpers only
// prepare the data directory and the database; no runtime runs until the test calls
// fx_.start_runtime().
class RuntimeStartTest : public ::testing::Test {
 protected:
  RuntimeStartTest() {
    // The body runs after all members are built, so both fakes are complete when their addresses
    // go into the hooks, and the hooks are in place before a test can start the runtime.
    std::lock_guard lock(fx_.state().start_hooks.mutex);
    fx_.state().start_hooks.value.unlockers = {&vault_, &hardware_};
  }
  fs::path app() const { return fx_.data_dir() / ".corvanta"; }
  fs::path folder(const Identity& identity) const { return app() / "identities" / base::to_hex(identity.hash()); }
  // The ASSERT returns from this helper only: a failed write marks the test as failed, but the
  // test body runs on.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(base::write_private_file(path, base::as_span(text)));
  }
  // An app-private configuration every identity's own one is seeded from.
  void write_base_config(std::string_view extra_reticulum = "", std::string_view interfaces = "") {
    // The position of the pieces matters: extra_reticulum has to come before [logging] to belong
    // to the [reticulum] section, and the interface blocks have to follow [interfaces] at the very
    // end.
    write(app() / "reticulum" / "config", "[reticulum]\nshare_instance = No\n" + std::string(extra_reticulum) +
                                              "\n[logging]\nloglevel = 2\n\n[interfaces]\n" + std::string(interfaces));
  }
  // Only makes the identity the active one in the database; its key file is the caller's task. The
  // delivery hash is derived from the identity's hash, so the two stored values belong together.
  void activate(const Identity& identity) {
    const auto lxmf = rns::identity::destination_hash("lxmf.delivery", identity.hash());
    fx_.activate_identity(base::to_hex(identity.hash()), base::to_hex(lxmf));
  }
  // The base configuration and a fresh identity of plain keys, active.
  void activate_plain_identity() {
    write_base_config();
    const Identity plain = rns::identity::identity_generate();
    fs::create_directories(folder(plain));
    ASSERT_TRUE(rns::identity::save_identity_file(plain, folder(plain) / "identity"));
    activate(plain);
  }
  void fail_instance_start() {
    // Reports a transport error at once without opening anything, which leads the start into its
    // degraded path. Tests about identities or timers use it to do without a real network
    // instance.
    fx_.set_instance_starter([](rns::runtime::InstanceEnvironment, fs::path, base::ShutdownSignal,
                                rns::runtime::SharedFlag) -> asio::awaitable<InstanceStartResult> {
      co_return std::unexpected(rns::runtime::ReticulumError{rns::runtime::ReticulumError::Transport{"test"}});
    });
  }
  std::string status() { return system_status(fx_.state()); }

  harness::RuntimeFixture fx_;
  // Members are built in the order of declaration, so the identity and the signer must stay above
  // hardware_, whose constructor reads both.
  Identity hardware_identity_ = rns::identity::identity_generate();
  std::shared_ptr<CountingSigner> signer_ = std::make_shared<CountingSigner>();
  FakeHardware hardware_{hardware_identity_, signer_};
  FakeVault vault_;
};

TEST_F(RuntimeStartTest, EmptyDataDirectoryIsSetupModeWithoutEventsOrWrites) {
  fx_.start_runtime();
  EXPECT_EQ(status(), "ready");
  // start_tasks emits system_status on every path, so an empty list also shows that the start
  // ended in the identity phase.
  EXPECT_TRUE(fx_.emitter().events().empty());
  EXPECT_TRUE(db::list_identities(fx_.db()).empty());
  EXPECT_FALSE(fs::exists(app() / "identities"));
}

TEST_F(RuntimeStartTest, ProtectedIdentitiesStopLockedWithTheirReason) {
  const Identity vaulted = rns::identity::identity_generate();
  base::ByteVec vault{'v', 'a', 'u', 'l', 't', ':'};
  // The raw private key follows the 6 prefix bytes directly, the layout that
  // FakeVault::decrypt_vault_key cuts apart.
  base::append(vault, *vaulted.private_key());
  // The comma operator creates the folder first and then yields the file path, so the directory
  // exists when the write begins.
  ASSERT_TRUE(base::write_private_file((fs::create_directories(folder(vaulted)), folder(vaulted) / "identity.enc"), vault));
  activate(vaulted);
  const std::string hash = base::to_hex(vaulted.hash());
  struct Case {
    std::optional<std::string> secret;
    std::string reason;
  };
  // With no secret the reason must match exactly. With a wrong one the vault's message may be
  // wrapped in more text, so it is only searched for and the empty reason of that case is not
  // used.
  for (const auto& c : std::vector<Case>{{std::nullopt, "secret_required"}, {"wrong", ""}}) {
    // Both rounds run on the same fixture, so the events of the first have to go before the second
    // is judged.
    fx_.emitter().clear();
    set_pending_unlock_secret(fx_.state(), c.secret);
    fx_.start_runtime();
    EXPECT_EQ(status(), "hw_locked");
    const auto events = fx_.emitter().events();
    // A passcode vault is reported under the same event name as a hardware key; the kind in the
    // payload tells them apart. No system_status follows, because the start stops before
    // start_tasks.
    ASSERT_EQ(names(events), std::vector<std::string>{"hardware_locked"});
    EXPECT_EQ(events[0].payload["hash"], hash);
    EXPECT_EQ(events[0].payload["kind"], "passcode");
    if (c.secret) {
      const std::string reason = events[0].payload["reason"];
      EXPECT_NE(reason.find("incorrect passcode or corrupt vault"), std::string::npos) << reason;
      // The reason is kept in the state as well, with the same text as in the event.
      EXPECT_EQ(take_unlock_error(fx_.state()), reason);
    } else {
      EXPECT_EQ(events[0].payload["reason"], c.reason);
    }
    EXPECT_EQ(*fx_.state().locked_identity_hash.value, hash);
    EXPECT_FALSE(fx_.state().lxmf.value.has_value());
  }
}

TEST_F(RuntimeStartTest, LegacyKeyWithoutRowGetsActivatedAndTheFailedInstanceLeavesADegradedRuntime) {
  const Identity legacy = rns::identity::identity_generate();
  fs::create_directories(app());
  // The key lies directly in the application folder and no database row is written, so the row
  // found after the start was made by the start itself.
  ASSERT_TRUE(rns::identity::save_identity_file(legacy, app() / "identity"));
  fail_instance_start();
  fx_.start_runtime();
  EXPECT_EQ(status(), "ready");
  const auto row = db::get_active_identity(fx_.db());
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["hash"], base::to_hex(legacy.hash()));
  const auto events = fx_.emitter().events();
  // The ready status comes last: the identity and the list updates are announced before it.
  EXPECT_EQ(names(events), (std::vector<std::string>{"lxmf_identity", "contacts_update", "conversations_update",
                                                     "system_status"}));
  EXPECT_EQ(events[0].payload["identity_hash"], base::to_hex(legacy.hash()));
  // The name is compared with the stored row rather than a literal, so the test holds whatever
  // name the start gives.
  EXPECT_EQ(events[0].payload["display_name"], (*row)["display_name"]);
  EXPECT_EQ(events[3].payload, (nlohmann::json{{"status", "ready"}}));
  EXPECT_FALSE(fx_.state().rns.value.has_value()) << "degraded: no instance";
  // The identity's own configuration was prepared on the way.
  const auto config = base::read_file(folder(legacy) / "reticulum" / "config");
  ASSERT_TRUE(config);
  EXPECT_NE(std::string(config->begin(), config->end()).find("shared_instance_port = 37430"), std::string::npos);
}

TEST_F(RuntimeStartTest, TakenPortWithPanicOnInterfaceErrorIsDegradedMode) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor stays open to the end of the test, so
  // the configured listener on the same address and port can't bind.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  write_base_config("panic_on_interface_error = Yes\n", "  [[Listener]]\n    type = TCPServerInterface\n"
                                                        "    listen_ip = 127.0.0.1\n    listen_port = " +
                                                            std::to_string(port) + "\n");
  const Identity plain = rns::identity::identity_generate();
  fs::create_directories(folder(plain));
  ASSERT_TRUE(rns::identity::save_identity_file(plain, folder(plain) / "identity"));
  activate(plain);
  fx_.start_runtime();
  EXPECT_EQ(status(), "ready");
  EXPECT_FALSE(fx_.state().rns.value.has_value());
  // LXMF state is there even though no instance runs: degraded mode drops the network, not the
  // messenger.
  EXPECT_TRUE(fx_.state().lxmf.value.has_value());
  EXPECT_EQ(fx_.emitter().named("system_status").size(), 1u);
}

TEST_F(RuntimeStartTest, HardwareIdentityRunsWithoutHostedNodeStopsTwiceAndStartsAgain) {
  write_base_config();
  fs::create_directories(folder(hardware_identity_));
  // The content is arbitrary, since FakeHardware does not read it; the file name is what marks a
  // hardware identity.
  ASSERT_TRUE(base::write_private_file(folder(hardware_identity_) / "identity.hwid", base::as_span("hw")));
  activate(hardware_identity_);
  set_pending_unlock_secret(fx_.state(), "123456");
  fx_.start_runtime();
  ASSERT_EQ(status(), "ready");
  ASSERT_TRUE(fx_.state().rns.value.has_value());
  EXPECT_EQ(fx_.state().propagation_node.value, nullptr) << "no hosted node without local keys";
  {
    // The block gives the mutex back before the shutdowns below are driven.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    ASSERT_TRUE(fx_.state().lxmf.value);
    EXPECT_TRUE(fx_.state().lxmf.value->link_command_tx.has_value()) << "the delivery link manager runs";
  }

  fx_.emitter().clear();
  // The counter is compared with its value before the stops, so the test does not depend on where
  // it began.
  const auto count = fx_.state().shutdown_count.load();
  fx_.shutdown_runtime();
  fx_.shutdown_runtime();
  EXPECT_EQ(fx_.state().shutdown_count.load(), count + 2);
  const auto statuses = fx_.emitter().named("system_status");
  ASSERT_EQ(statuses.size(), 4u);
  // Each shutdown reports a pair, even the second one, which finds nothing running: indexes 0 and
  // 2 are "stopping", 1 and 3 are "stopped".
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(statuses[i].payload["status"], i % 2 ? "stopped" : "stopping");
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(fx_.state().rns.value.has_value());
  EXPECT_FALSE(fx_.state().lxmf.value.has_value());
  EXPECT_EQ(signer_->releases.load(), 1) << "only the shutdown that held the identity releases the key";
  EXPECT_TRUE(fs::exists(folder(hardware_identity_) / "ratchets")) << "crypto state written";

  // An identity switch, unlock or restart starts the same state again.
  set_pending_unlock_secret(fx_.state(), "123456");
  fx_.start_runtime();
  EXPECT_EQ(status(), "ready");
  EXPECT_TRUE(fx_.state().rns.value.has_value());
  fx_.shutdown_runtime();
}

TEST_F(RuntimeStartTest, HardwareSessionLocksAfterItsTimeoutAndAnEarlierRunsTaskDoesNothing) {
  write_base_config();
  fs::create_directories(folder(hardware_identity_));
  ASSERT_TRUE(base::write_private_file(folder(hardware_identity_) / "identity.hwid", base::as_span("hw")));
  activate(hardware_identity_);
  // The timeout is in seconds and is stored before the start, so that both runs of this test arm
  // their lock with 600.
  fx_.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('hardware_session_timeout', '600')");
  fail_instance_start();

  set_pending_unlock_secret(fx_.state(), "123456");
  fx_.start_runtime();  // its auto-lock task is armed for 600 s
  fx_.advance(std::chrono::seconds(100));
  fx_.shutdown_runtime();  // a switch: the first run's task becomes stale
  set_pending_unlock_secret(fx_.state(), "123456");
  fx_.start_runtime();  // armed anew, due at 700 s
  ASSERT_EQ(status(), "ready");
  // Cleared here so that the empty list at 600 s proves the stale task silent, and the list at 700
  // s holds nothing but the lock's own events.
  fx_.emitter().clear();

  fx_.advance(std::chrono::seconds(500));  // the first task wakes and finds its run gone
  EXPECT_EQ(status(), "ready");
  EXPECT_TRUE(fx_.emitter().events().empty());

  fx_.advance(std::chrono::seconds(100));
  // Moving the clock only makes the task due. The lock then stops the runtime before it reports,
  // so the loop is driven until that last event has come.
  fx_.drive_until([&] { return fx_.emitter().count("hardware_locked") == 1; });
  const auto events = fx_.emitter().events();
  // The stop reports the voice service stopped, as every stop does, even one that never ran.
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"system_status", "voice_call_update", "system_status", "hardware_locked"}));
  EXPECT_EQ(events[0].payload["status"], "stopping");
  EXPECT_EQ(events[1].payload, (nlohmann::json{{"type", "service"}, {"enabled", true}, {"running", false}}));
  EXPECT_EQ(events[2].payload["status"], "stopped");
  // The whole payload is compared: a lock by timeout carries a hash and a reason but no kind,
  // unlike a start that ends locked.
  EXPECT_EQ(events[3].payload, (nlohmann::json{{"hash", base::to_hex(hardware_identity_.hash())}, {"reason", "timeout"}}));
  EXPECT_EQ(status(), "hw_locked");
  EXPECT_EQ(*fx_.state().locked_identity_hash.value, base::to_hex(hardware_identity_.hash()));
}

TEST_F(RuntimeStartTest, TheLargestHardwareSessionTimeoutNeverLocks) {
  write_base_config();
  fs::create_directories(folder(hardware_identity_));
  ASSERT_TRUE(base::write_private_file(folder(hardware_identity_) / "identity.hwid", base::as_span("hw")));
  activate(hardware_identity_);
  // This is 2^64 - 1, the largest unsigned 64-bit value. A deadline made by plain 64-bit addition
  // would wrap: 100 plus this value gives 99, a time already past, and the session would lock at
  // once.
  fx_.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('hardware_session_timeout', '18446744073709551615')");
  fail_instance_start();
  set_pending_unlock_secret(fx_.state(), "123456");
  fx_.start_runtime();
  // Ten years pass on the test clock, so a timeout cut down to some smaller limit within that span
  // would show up as a lock.
  fx_.advance(std::chrono::hours(24 * 365 * 10));
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(fx_.emitter().count("hardware_locked"), 0u);
}

TEST_F(RuntimeStartTest, SilentTransportGivesOneWarningAfterTwoSecondsAndTheInstanceStillStops) {
  activate_plain_identity();
  // The real instance, but every command the runtime sends its transport lands in a channel
  // nobody reads: the interface list at shutdown never comes.
  auto unread = std::make_shared<std::optional<base::Receiver<rns::transport::TransportCommand>>>();
  fx_.set_instance_starter([unread](rns::runtime::InstanceEnvironment env, fs::path config_dir,
                                    base::ShutdownSignal shutdown,
                                    rns::runtime::SharedFlag foreground) -> asio::awaitable<InstanceStartResult> {
    auto started = co_await rns::runtime::start_reticulum_instance(std::move(env), std::move(config_dir), std::nullopt,
                                                                   std::move(shutdown), std::move(foreground));
    if (started) {
      // The receiver is kept in the shared optional for the whole test, so the channel stays open
      // and commands are accepted but not answered. The room for 1024 commands keeps the sends
      // from filling it up.
      auto [tx, rx] = base::channel<rns::transport::TransportCommand>(1024);
      // Only the sender handed to the runtime is replaced; the instance behind it was started
      // normally and still has to be stopped.
      started->inbox = std::move(tx);
      *unread = std::move(rx);
    }
    co_return started;
  });
  fx_.start_runtime();
  ASSERT_TRUE(fx_.state().rns.value.has_value());

  // Capturing begins after the start, so the count covers the shutdown alone.
  base::log::Capture logs;
  const auto before = fx_.clock().now_mono();
  fx_.shutdown_runtime();
  EXPECT_EQ(logs.count("RNS shutdown could not enumerate live interfaces before actor stop"), 1u);
  // Measured on the test clock: the shutdown must have waited out the full limit before it gave up
  // on the list.
  EXPECT_GE(fx_.clock().now_mono() - before, kInterfaceListLimit);
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(fx_.state().rns.value.has_value());
  EXPECT_EQ(fx_.emitter().named("system_status").back().payload["status"], "stopped");
}

TEST_F(RuntimeStartTest, ShutdownStopsTheBluetoothMeshBeforeDeregisteringIt) {
  activate_plain_identity();
  fx_.start_runtime();
  ASSERT_TRUE(fx_.state().rns.value.has_value());
  // A copy, because the shutdown clears the instance from the state while the test still needs its
  // handles.
  const rns::runtime::ReticulumInstance instance = *fx_.state().rns.value;
  // The number comes from the instance's own counter, so it does not clash with an interface that
  // the instance has already numbered.
  const uint64_t id = rns::iface::next_interface_id(*instance.next_interface_id);
  auto mesh = rns::iface::new_interface_handle("Bluetooth Peer", id, {}, 1);
  fx_.drive(rns::runtime::add_runtime_interface({instance.inbox, instance.interface_tables, fx_.state().clock},
                                                std::move(mesh.handle)));
  auto tables = instance.interface_tables;
  // A list rather than a flag, so the number of stops is checked too: no call leaves it empty and
  // two calls leave two entries. It is shared because the stop function kept in the state writes
  // to it.
  auto registered_at_stop = std::make_shared<std::vector<bool>>();
  {
    std::lock_guard lock(fx_.state().ble_peer_stop.mutex);
    fx_.state().ble_peer_stop.value = [tables, id, registered_at_stop]() -> asio::awaitable<void> {
      // Looks the interface up at the moment of the stop, which is what shows the order; after the
      // shutdown it is gone in either order.
      registered_at_stop->push_back(tables->controls(id).has_value());
      co_return;
    };
  }
  fx_.shutdown_runtime();
  EXPECT_EQ(*registered_at_stop, std::vector<bool>{true}) << "stopped once, while still registered";
  EXPECT_FALSE(tables->controls(id).has_value());
}

}  // namespace
}  // namespace corvanta::runtime
