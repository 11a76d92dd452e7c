#pragma once
// A stand-in transport behind a runtime state's instance slot, for the command services'
// tests: the test reads what the services send and answers their requests itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/channel.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::commands::testing {

// Puts an instance around `inbox` into the state's slot: the least a command service needs
// of a running node (its transport inbox and an interface table).
inline void put_instance(runtime::RuntimeState& state, rns::transport::TransportInbox inbox) {
  std::unique_lock lock(state.rns.mutex);
  state.rns.value.emplace(rns::runtime::ReticulumInstance{
      .inbox = std::move(inbox),
      .next_interface_id = rns::iface::new_interface_id_counter(),
      .registry = base::channel<rns::iface::InterfaceHandle>(1).first,
      .interface_tables = std::make_shared<rns::runtime::InterfaceTables>(),
  });
}

class FakeTransport {
 public:
  using Answer = std::function<std::optional<rns::transport::RpcResponse>(const rns::transport::RpcRequest&)>;

  // Puts an instance whose inbox (of `capacity`) this object reads into the state's slot.
  explicit FakeTransport(runtime::RuntimeState& state, size_t capacity = 16) {
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(capacity);
    rx_.emplace(std::move(rx));
    inbox_ = tx;
    put_instance(state, std::move(tx));
  }

  // Takes every queued command: requests are answered by `answer` (nothing: the reply is
  // dropped unanswered), the others are kept.
  void serve(const Answer& answer) {
    while (auto command = rx_->try_recv()) {
      if (auto* rpc = std::get_if<rns::transport::cmd::Rpc>(&*command)) {
        requests.push_back(rpc->request);
        if (auto response = answer(rpc->request)) (void)rpc->reply.send(std::move(*response));
      } else {
        others.push_back(std::move(*command));
      }
    }
  }
  // The actor ends: its inbox closes.
  void end() { rx_.reset(); }
  const rns::transport::TransportInbox& inbox() const { return *inbox_; }
  // The ids of the interfaces deregistered through the kept commands, in order.
  std::vector<uint64_t> deregistered() const {
    std::vector<uint64_t> ids;
    for (const auto& command : others)
      if (const auto* gone = std::get_if<rns::transport::cmd::DeregisterInterface>(&command))
        ids.push_back(gone->interface_id);
    return ids;
  }

  std::vector<rns::transport::RpcRequest> requests;
  std::vector<rns::transport::TransportCommand> others;

 private:
  std::optional<base::Receiver<rns::transport::TransportCommand>> rx_;
  std::optional<rns::transport::TransportInbox> inbox_;
};

}  // namespace corvanta::commands::testing
