#pragma once
// What the runtime start takes from outside the runtime state: the openers of protected
// identities and the starter of the Reticulum instance. The core start sets them once; a test
// replaces the starter to put a runtime on a node of its own.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>

#include "base/sync/shutdown.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "rns-runtime/reticulum.hpp"

namespace corvanta::runtime {

using InstanceStartResult = std::expected<rns::runtime::ReticulumInstance, rns::runtime::ReticulumError>;
// Starts an instance from the configuration directory on the instance's own signal.
using InstanceStarter = std::function<asio::awaitable<InstanceStartResult>(
    rns::runtime::InstanceEnvironment env, std::filesystem::path config_dir, base::ShutdownSignal instance_shutdown,
    rns::runtime::SharedFlag app_foreground)>;

struct StartHooks {
  IdentityUnlockers unlockers;
  InstanceStarter instance_starter;  // empty: start_reticulum_instance
};

}  // namespace corvanta::runtime
