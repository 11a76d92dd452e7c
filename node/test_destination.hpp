#pragma once
// The node's test options: a destination that announces itself (at start, or when standard
// input asks) and answers path requests, a path the node looks for until it is found, and a
// log line for every announce heard. They let process tests watch nodes reach each other.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/sync/shutdown.hpp"
#include "rns-transport/transport_client.hpp"

namespace corvanta::node {

struct TestDestinationOptions {
  std::optional<std::string> announce_name;  // --announce
  std::optional<base::Hash16> wanted_path;   // --request-path
  // --announce-on-input: no announce at start; each line "announce" on standard input announces.
  bool announce_on_input = false;
};

// Runs until shutdown.
asio::awaitable<void> run_test_destination(rns::transport::TransportClient client, TestDestinationOptions options,
                                           base::ShutdownSignal shutdown);

}  // namespace corvanta::node
