#pragma once
// A stand-in transport for the state task's tests: the instance's inbox is read by a task on
// the test's loop, which answers each query from a script, drops it (a failed query) or holds
// it until the test releases it.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/async_testing.hpp"
#include "base/sync/channel.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime::testing {

namespace rt = rns::transport;

class FakeTransport : public std::enable_shared_from_this<FakeTransport> {
 public:
  // Nothing: the reply is dropped and the query fails.
  using Script = std::function<std::optional<rt::RpcResponse>(const rt::RpcRequest&)>;

  // Puts an instance whose inbox this transport reads into `state`, served on `io`.
  static std::shared_ptr<FakeTransport> install(RuntimeState& state, asio::io_context& io,
                                                rns::runtime::InstanceMode mode = rns::runtime::InstanceMode::Shared) {
    auto fake = std::make_shared<FakeTransport>();
    auto [tx, rx] = base::channel<rt::TransportCommand>(64);
    {
      std::unique_lock lock(state.rns.mutex);
      state.rns.value.emplace(rns::runtime::ReticulumInstance{
          .inbox = std::move(tx),
          .registry = base::channel<rns::iface::InterfaceHandle>(1).first,
          .interface_tables = std::make_shared<rns::runtime::InterfaceTables>(),
          .mode = mode,
      });
    }
    base::async_test::start(io, serve(fake, std::move(rx)));
    return fake;
  }

  Script script = [](const rt::RpcRequest&) { return std::nullopt; };
  bool hold = false;
  size_t queries = 0;
  // Every command that is no query, in arrival order.
  std::vector<rt::TransportCommand> commands;

  // Answers the held queries from the script.
  void release() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& rpc : held) answer(std::move(rpc));
  }
  size_t held() const { return held_.size(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<FakeTransport> self, base::Receiver<rt::TransportCommand> rx) {
    while (auto command = co_await rx.recv()) {
      auto* rpc = std::get_if<rt::cmd::Rpc>(&*command);
      if (!rpc) {
        self->commands.push_back(std::move(*command));
        continue;
      }
      ++self->queries;
      if (self->hold) {
        self->held_.push_back(std::move(*rpc));
      } else {
        self->answer(std::move(*rpc));
      }
    }
  }
  void answer(rt::cmd::Rpc rpc) {
    if (auto response = script(rpc.request)) (void)rpc.reply.send(std::move(*response));
  }

  std::vector<rt::cmd::Rpc> held_;
};

}  // namespace corvanta::runtime::testing
