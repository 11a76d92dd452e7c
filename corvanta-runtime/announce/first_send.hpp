#pragma once
// Announces once more before a message goes to a peer that first appeared after the last
// delivery announce, so that the peer can answer it. At most one such announce a minute, and
// one in flight per recipient.
//
//   (void)co_await maybe_announce_for_recipient(state, destination_hex);  // then build and queue

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/announce/send.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// The outcome of the announce pass it ran, or the zero outcome. Never fails.
asio::awaitable<AnnounceOutcome> maybe_announce_for_recipient(std::shared_ptr<RuntimeState> state, std::string dest);

// Admits one gated announce for `dest`: true when a minute passed since the last admitted one
// and no gated announce for `dest` is running.
bool note_announce_target(RuntimeState& state, const base::Hash16& dest);

// The `first_seen` of the destination's activity row (blocking); nothing without a row or on
// any database failure.
std::optional<double> lookup_first_seen(db::DbPool& pool, const std::string& dest);

}  // namespace corvanta::runtime
