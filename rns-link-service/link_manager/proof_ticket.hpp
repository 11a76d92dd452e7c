#pragma once
// The delivery proof of received data, held back until the data's owner has kept it. The owner
// fires the ticket once the data is stored for good (or was stored already); a ticket dropped
// unfired sends nothing, so a sender never takes data lost in a queue or a crash as delivered.
//
//   auto item = co_await link_data.recv();
//   if (store(item->data)) item->proof.fire();

#include <functional>
#include <utility>

namespace rns::link_service {

class ProofTicket {
 public:
  ProofTicket() = default;
  // `send` hands the proof on without waiting; it runs at most once, on the firing thread.
  explicit ProofTicket(std::move_only_function<void()> send) : send_(std::move(send)) {}
  ProofTicket(ProofTicket&& other) noexcept : send_(std::exchange(other.send_, nullptr)) {}
  ProofTicket& operator=(ProofTicket&& other) noexcept {
    if (this != &other) send_ = std::exchange(other.send_, nullptr);
    return *this;
  }

  // Sends the proof; an empty or fired ticket does nothing.
  void fire() {
    if (auto send = std::exchange(send_, nullptr)) send();
  }
  // Whether firing would send a proof.
  bool armed() const { return static_cast<bool>(send_); }

 private:
  std::move_only_function<void()> send_;
};

}  // namespace rns::link_service
