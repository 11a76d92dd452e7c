/*
 * Recorded writes and the fail switch sit behind one mutex, so a test can look at them or flip the
 * switch while the writer runs on another thread. Reads return 0 at once instead of waiting for
 * the time-out, and cloning is refused.
 */
#pragma once
// A stand-in RNode port for tests: records every write, can be told to fail.

#include "rns-interface/serial/rnode/port.hpp"

#include <mutex>
#include <vector>

namespace rns::iface::testing {

class RecordingRNodePort final : public RNodePort {
 public:
  asio::awaitable<std::expected<size_t, std::string>> read(std::span<uint8_t>) override { co_return size_t{0}; }

  asio::awaitable<std::expected<void, RNodeWriteError>> write_all(base::ByteSpan bytes) override {
    std::lock_guard lock(mutex_);
    // Reported as a failed write, not a failed flush; the bytes are not recorded.
    if (fail_) co_return std::unexpected(RNodeWriteError{false, "Input/output error"});
    writes_.emplace_back(bytes.begin(), bytes.end());
    co_return std::expected<void, RNodeWriteError>{};
  }

  std::expected<RNodePortPtr, std::string> try_clone() override { return std::unexpected("not cloneable"); }
  std::string endpoint_text() const override { return "<recording>"; }

  std::vector<base::ByteVec> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  void fail_writes() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<base::ByteVec> writes_;
  bool fail_ = false;
};

}  // namespace rns::iface::testing
