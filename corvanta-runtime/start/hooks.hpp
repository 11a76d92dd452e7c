#pragma once
// What the runtime start takes from outside the runtime state: the openers of protected
// identities, the starter of the Reticulum instance and what runs after every start. The core
// start sets them once; a test replaces the starter to put a runtime on a node of its own.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/sync/shutdown.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/recovery_phrase.hpp"
#include "rns-runtime/reticulum.hpp"

namespace corvanta::runtime {

struct RuntimeState;

using InstanceStartResult = std::expected<rns::runtime::ReticulumInstance, rns::runtime::ReticulumError>;
// Starts an instance from the configuration directory on the instance's own signal.
using InstanceStarter = std::function<asio::awaitable<InstanceStartResult>(
    rns::runtime::InstanceEnvironment env, std::filesystem::path config_dir, base::ShutdownSignal instance_shutdown,
    rns::runtime::SharedFlag app_foreground)>;

struct StartHooks {
  IdentityUnlockers unlockers;
  InstanceStarter instance_starter;  // empty: start_reticulum_instance
  // Where new recovery phrases come from; null: the BIP-39 service of the system's random source.
  const SeedPhraseService* seed_phrases = nullptr;
  // The Bluetooth mesh restore, run after every runtime start; empty: nothing to restore.
  std::function<asio::awaitable<void>(std::shared_ptr<RuntimeState>)> restore_ble_peer_interface;
};

// The state's recovery-phrase service.
const SeedPhraseService& seed_phrases(RuntimeState& state);

// Runs the state's Bluetooth mesh restore hook, if one is set.
asio::awaitable<void> restore_ble_peer_interface(std::shared_ptr<RuntimeState> state);

}  // namespace corvanta::runtime
