#pragma once
// The short LXMF message that tells a caller refused as not a contact why the call was not
// taken. Sent Opportunistic only, never stored, and its delivery outcome stays silent.
//
//   asio::post(state->executor, [=] { send_contacts_only_notice(lxmf_hex, state, caller, key); });

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::runtime::voice {

inline constexpr std::string_view kContactsOnlyNotice = "I'm only accepting calls from contacts.";

// Requests a path to the caller, remembers its key when known and queues the notice; waits for
// nothing.
void send_contacts_only_notice(std::string remote_lxmf_destination, std::shared_ptr<RuntimeState> state,
                               base::Hash16 remote_identity, std::optional<rns::identity::PublicKey> public_key);

}  // namespace corvanta::runtime::voice
