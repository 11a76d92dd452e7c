#include "base/sync/wait_list.hpp"

#include <vector>

namespace base::detail {

namespace {

// Owns the registry of one execution context; shutting the context down discards its waiters.
class WaitRegistryService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistryService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry(std::make_shared<WaitRegistry>()) {}

  const std::shared_ptr<WaitRegistry> registry;

 private:
  void shutdown() override { registry->discard_all(); }
};

}  // namespace

WaitNode::~WaitNode() {
  if (registry_) registry_->remove(*this);
}

void WaitNode::unlink() {
  if (list_) list_->remove(*this);
}

void WaitNode::register_with(asio::execution_context& ctx) {
  registry_ = WaitRegistry::of(ctx);
  registry_->add(*this);
}

WaitList::~WaitList() {
  for (auto& node : nodes_) node->list_ = nullptr;
}

void WaitList::push(std::shared_ptr<WaitNode> node) {
  node->list_ = this;
  nodes_.push_back(std::move(node));
  nodes_.back()->pos_ = std::prev(nodes_.end());
}

void WaitList::remove(WaitNode& node) {
  if (node.list_ != this) return;
  node.list_ = nullptr;
  nodes_.erase(node.pos_);
}

bool WaitList::take_front(Wakes& wakes) {
  auto first = nodes_.begin();
  (*first)->list_ = nullptr;
  const bool claimed = (*first)->claim();
  auto& to = claimed ? wakes.woken_ : wakes.dropped_;
  to.splice(to.end(), nodes_, first);
  return claimed;
}

void WaitList::wake_one(Wakes& wakes) {
  while (!nodes_.empty()) {
    if (take_front(wakes)) return;
  }
}

void WaitList::wake_all(Wakes& wakes) {
  while (!nodes_.empty()) take_front(wakes);
}

Wakes::~Wakes() {
  for (auto& node : woken_) node->resume(std::error_code());
}

void WaitRegistry::add(WaitNode& node) {
  std::lock_guard lock(mu_);
  nodes_.push_back(&node);
  node.registry_pos_ = std::prev(nodes_.end());
}

void WaitRegistry::remove(WaitNode& node) {
  std::lock_guard lock(mu_);
  nodes_.erase(node.registry_pos_);
}

void WaitRegistry::discard_all() {
  std::vector<std::shared_ptr<WaitNode>> alive;
  {
    std::lock_guard lock(mu_);
    for (WaitNode* node : nodes_) {
      // A node whose last reference is gone is in its destructor, waiting for this lock.
      if (auto strong = node->weak_from_this().lock()) alive.push_back(std::move(strong));
    }
  }
  // Discarding destroys coroutine frames, which may wait on (and so register) nothing new
  // but do release other nodes: no lock of ours is held here.
  for (auto& node : alive) node->discard();
}

std::shared_ptr<WaitRegistry> WaitRegistry::of(asio::execution_context& ctx) {
  return asio::use_service<WaitRegistryService>(ctx).registry;
}

bool ThreadNode::claim() {
  woken_ = true;
  cv_.notify_one();
  return true;
}

bool ThreadNode::wait(std::unique_lock<std::mutex>& lock,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    cv_.wait(lock, [this] { return woken_; });
    return true;
  }
  return cv_.wait_until(lock, *deadline, [this] { return woken_; });
}

void SelectArms::disarm() {
  for (auto& [owner, node] : branches_) {
    std::lock_guard lock(owner->mu);
    node->unlink();
  }
  branches_.clear();
  for (auto& cancel : cancels_) cancel();
  cancels_.clear();
}

void cancel_wait(const std::weak_ptr<SyncState>& owner, const std::weak_ptr<WaitNode>& node) {
  auto state = owner.lock();
  auto waiter = node.lock();
  if (!state || !waiter) return;
  {
    std::lock_guard lock(state->mu);
    // Not queued: already woken, and the wake is on its way.
    if (!waiter->queued()) return;
    waiter->unlink();
    if (!waiter->claim()) return;
  }
  waiter->resume(asio::error::operation_aborted);
}

}  // namespace base::detail
