// A passcode identity on a real runtime: the start waits for its passcode, a wrong one keeps it
// locked with the vault's reason, the right one starts it, and a second runtime hears its
// announce over loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "corvanta-runtime/vault/identity_vault.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace vault_runtime_test {
namespace {

namespace fs = std::filesystem;
using corvanta::harness::LoopbackRuntime;
using corvanta::harness::run_both_until;
using namespace std::chrono_literals;
namespace rt = corvanta::runtime;

// Turns the runtime's plain identity into a passcode identity.
void seal_identity(LoopbackRuntime& r, const std::string& passcode) {
  const fs::path dir = r.fx->data_dir() / ".corvanta" / "identities" / r.hash();
  auto vault = rt::create_vault(passcode, *r.identity.private_key(), std::nullopt);
  ASSERT_TRUE(vault.has_value()) << vault.error().message();
  ASSERT_TRUE(rt::write_vault(dir / "identity.enc", *vault).has_value());
  fs::remove(dir / "identity");
  std::lock_guard lock(r.fx->state().start_hooks.mutex);
  r.fx->state().start_hooks.value.unlockers.vault = &rt::file_identity_vault();
}

TEST(VaultRuntime, PasscodeIdentityWaitsThenStartsAndIsHeard) {
  const uint16_t port = corvanta::harness::free_port();
  LoopbackRuntime a(corvanta::harness::tcp_server("A", port));
  LoopbackRuntime b(corvanta::harness::tcp_client("B", port));
  seal_identity(b, "open sesame");
  a.fx->start_runtime();
  ASSERT_EQ(rt::system_status(a.fx->state()), "ready");

  // No secret staged: locked, waiting for B's identity.
  b.fx->start_runtime();
  EXPECT_EQ(rt::system_status(b.fx->state()), "hw_locked");
  EXPECT_EQ(rt::get_locked_identity_hash(b.fx->state()), b.hash());
  ASSERT_EQ(b.fx->emitter().count("hardware_locked"), 1u);
  EXPECT_EQ(b.fx->emitter().named("hardware_locked")[0].payload["kind"], "passcode");
  EXPECT_EQ(rt::take_unlock_error(b.fx->state()), std::nullopt);

  // A wrong passcode: still locked, the reason given once.
  b.fx->shutdown_runtime();
  rt::set_pending_unlock_secret(b.fx->state(), "open sesamE");
  b.fx->start_runtime();
  EXPECT_EQ(rt::system_status(b.fx->state()), "hw_locked");
  EXPECT_EQ(rt::get_locked_identity_hash(b.fx->state()), b.hash());
  const auto error = rt::take_unlock_error(b.fx->state());
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->ends_with("incorrect passcode or corrupt vault")) << *error;
  EXPECT_EQ(rt::take_unlock_error(b.fx->state()), std::nullopt);

  // The secret was used for that start only: the next one waits again.
  b.fx->shutdown_runtime();
  b.fx->start_runtime();
  EXPECT_EQ(rt::system_status(b.fx->state()), "hw_locked");
  EXPECT_EQ(rt::take_unlock_error(b.fx->state()), std::nullopt);

  // The right passcode: the identity opens and its announce reaches A.
  b.fx->shutdown_runtime();
  rt::set_pending_unlock_secret(b.fx->state(), "open sesame");
  b.fx->start_runtime();
  ASSERT_EQ(rt::system_status(b.fx->state()), "ready");
  EXPECT_EQ(rt::get_locked_identity_hash(b.fx->state()), std::nullopt);
  {
    std::lock_guard lock(b.fx->state().lxmf.mutex);
    ASSERT_TRUE(b.fx->state().lxmf.value.has_value());
    EXPECT_EQ(b.fx->state().lxmf.value->identity_hash_hex, b.hash());
  }
  a.fx->emitter().clear();
  auto heard = [&] { return a.fx->emitter().count("peers_updated") > 0; };
  for (int attempt = 0; attempt < 6 && !heard(); ++attempt) {
    (void)b.fx->run(rt::send_announces(b.fx->state_ptr(), false));
    run_both_until(*a.fx, *b.fx, heard, 5s);
  }
  ASSERT_TRUE(heard());
  const auto peers = a.fx->emitter().named("peers_updated").at(0).payload["peers"];
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["hash"], b.delivery_hex());

  b.fx->shutdown_runtime();
  a.fx->shutdown_runtime();
}

TEST(VaultRuntime, StagedSecretIsConsumedByAnUnprotectedStart) {
  const uint16_t port = corvanta::harness::free_port();
  LoopbackRuntime a(corvanta::harness::tcp_server("A", port));
  rt::set_pending_unlock_secret(a.fx->state(), "not needed");
  a.fx->start_runtime();
  EXPECT_EQ(rt::system_status(a.fx->state()), "ready");
  EXPECT_EQ(rt::take_pending_unlock_secret(a.fx->state()), std::nullopt);
  EXPECT_EQ(rt::get_locked_identity_hash(a.fx->state()), std::nullopt);
  a.fx->shutdown_runtime();
}

}  // namespace
}  // namespace vault_runtime_test
