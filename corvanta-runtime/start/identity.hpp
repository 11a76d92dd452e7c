#pragma once
// The first phase of the runtime start: setup mode, the locked states of protected identities,
// the load of the active identity with its LXMF manager, the database bookkeeping of its rows
// and the events that show it.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace corvanta::runtime {

struct RuntimeState;
struct LxmfManager;

enum class IdentityPhaseEnd {
  Stopped,       // setup mode, locked or an identity mismatch: the start ends here
  Loaded,        // the manager is in the `lxmf` slot
  LoadFailed,    // an unprotected identity that did not load: the network starts without it
};

asio::awaitable<IdentityPhaseEnd> start_identity(std::filesystem::path data_dir, std::shared_ptr<RuntimeState> state);

// True when "identity", "identity.enc" or "identity.hwid" exists in `dir`.
bool has_identity_material(const std::filesystem::path& dir);

// Replaces the manager in the `lxmf` slot.
void store_identity_session(RuntimeState& state, LxmfManager manager);

}  // namespace corvanta::runtime
