#pragma once
// Sample messages for the tests of the message operations.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages/messages.hpp"

namespace corvanta::db {

// An outbound text message from "me" to `peer` under identity "ident".
inline NewMessage outbound_message(std::string_view id, std::string_view peer, double timestamp) {
  return NewMessage{.id = id,
                    .source = "me",
                    .destination = peer,
                    .content = "hello",
                    .title = "",
                    .timestamp = timestamp,
                    .state = "sending",
                    .direction = "outbound",
                    .identity_id = "ident",
                    .delivery_method = "direct"};
}

// The same message as received from `peer`.
inline NewMessage inbound_message(std::string_view id, std::string_view peer, double timestamp) {
  NewMessage m = outbound_message(id, peer, timestamp);
  m.source = peer;
  m.destination = "me";
  m.state = "received";
  m.direction = "inbound";
  m.delivery_method = std::nullopt;
  return m;
}

}  // namespace corvanta::db
