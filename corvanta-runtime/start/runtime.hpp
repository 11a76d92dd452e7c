#pragma once
// The runtime start: from an opened database to a running messenger node for the active
// identity, or to setup mode, a locked identity or degraded mode without network.
//
//   co_await start_runtime(data_dir, state);   // the status tells where it ended
//
// A caller that starts again after a shutdown first puts a fresh signal into `shutdown`.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace corvanta::runtime {

struct RuntimeState;

asio::awaitable<void> start_runtime(std::filesystem::path data_dir, std::shared_ptr<RuntimeState> state);

}  // namespace corvanta::runtime
