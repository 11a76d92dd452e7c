#pragma once
// A stand-in for the port of a KISS modem interface: the test feeds read chunks (or a read
// error) and sees every write; writes can be made to fail.

#include "base/sync/channel.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-interface/serial/kiss_port.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace rns::iface::testing {

class FakeModemPort {
 public:
  using Chunk = std::expected<base::ByteVec, std::string>;

  FakeModemPort() {
    auto [chunk_tx, chunk_rx] = base::channel<Chunk>(4096);
    chunks_.emplace(std::move(chunk_tx));
    chunk_rx_ = std::make_shared<base::Receiver<Chunk>>(std::move(chunk_rx));
    auto [write_tx, write_rx] = base::channel<base::ByteVec>(1024);
    writes_ = std::make_shared<base::Sender<base::ByteVec>>(std::move(write_tx));
    written_.emplace(std::move(write_rx));
  }

  PortRead reader() {
    return [rx = chunk_rx_](std::span<uint8_t> buffer) { return read_from(rx, buffer); };
  }
  PortWrite writer() {
    return [out = writes_, fail = fail_](base::ByteVec bytes) { return write_to(out, fail, std::move(bytes)); };
  }

  // The next read returns these bytes; no more than a read buffer holds.
  void feed(base::ByteVec bytes) { ASSERT_TRUE(chunks_->try_send(Chunk(std::move(bytes)))); }
  // The next read fails with `text`.
  void fail_read(std::string text) { ASSERT_TRUE(chunks_->try_send(std::unexpected(std::move(text)))); }
  void fail_writes() { fail_->store(true); }

  // The next write, as written.
  std::optional<base::ByteVec> next_write() { return receive_within(*written_); }
  // A write made so far and not taken yet.
  std::optional<base::ByteVec> pending_write() {
    auto got = written_->try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

 private:
  static asio::awaitable<PortReadResult> read_from(std::shared_ptr<base::Receiver<Chunk>> rx,
                                                   std::span<uint8_t> buffer) {
    auto receive = rx->recv();
    std::optional<Chunk> got = co_await std::move(receive);
    if (!got) co_return std::unexpected(std::string("closed"));
    if (!*got) co_return std::unexpected(got->error());
    const size_t n = std::min(buffer.size(), (*got)->size());
    if (n > 0) std::memcpy(buffer.data(), (*got)->data(), n);
    co_return n;
  }
  static asio::awaitable<std::expected<void, std::string>> write_to(std::shared_ptr<base::Sender<base::ByteVec>> out,
                                                                    std::shared_ptr<std::atomic<bool>> fail,
                                                                    base::ByteVec bytes) {
    if (fail->load()) co_return std::unexpected(std::string("Input/output error"));
    (void)out->try_send(std::move(bytes));
    co_return std::expected<void, std::string>();
  }

  std::optional<base::Sender<Chunk>> chunks_;
  std::shared_ptr<base::Receiver<Chunk>> chunk_rx_;
  std::shared_ptr<base::Sender<base::ByteVec>> writes_;
  std::optional<base::Receiver<base::ByteVec>> written_;
  std::shared_ptr<std::atomic<bool>> fail_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace rns::iface::testing
