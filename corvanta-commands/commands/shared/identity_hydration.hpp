#pragma once
// A contact's stored key made known to LXMF before a send, after checking that it belongs to
// the destination; and the identity behind a destination, from the transport or the database.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// True when, at the end, the LXMF manager knows a key for `dest` (any case, spaces around).
asio::awaitable<bool> hydrate_identity_from_contact(std::shared_ptr<runtime::RuntimeState> state, std::string dest);

// The identity hash behind `dest_hash`: the transport's answer first, else the stored activity.
asio::awaitable<std::optional<base::Hash16>> resolve_identity_hash_for_dest(std::shared_ptr<runtime::RuntimeState> state,
                                                                           std::string dest_hex,
                                                                           base::Hash16 dest_hash);

}  // namespace corvanta::commands
