#pragma once
// Helpers for the tests of the message operations: a pool that cannot hand out a connection,
// and a message with every column filled.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages.hpp"

namespace corvanta::db {

// A second pool on the test file whose only connection is held, so every get() times out.
class UnreachablePool {
 public:
  explicit UnreachablePool(TestDatabase& db) {
    PoolOptions options;
    options.max_size = 1;
    options.background_sweep = false;
    options.connection_timeout = std::chrono::milliseconds(10);
    auto pool = DbPool::build(db.file(), options);
    if (!pool) throw std::runtime_error("DbPool::build: " + pool.error());
    pool_ = std::move(*pool);
    auto conn = pool_->get();
    if (!conn) throw std::runtime_error("get: " + conn.error());
    held_.emplace(std::move(*conn));
  }
  DbPool& pool() { return *pool_; }

 private:
  std::shared_ptr<DbPool> pool_;
  std::optional<PooledConnection> held_;
};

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
