#include "base/no_throw.hpp"
#include "rns-interface/ip/i2p_sam_simulator_testing.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <future>

namespace rns::iface::testing {

namespace i2p_sam_simulator_testing {

std::string word_value(const std::string& line, const std::string& key) {
  const std::string wanted = " " + key + "=";
  const size_t at = line.find(wanted);
  if (at == std::string::npos) return {};
  const size_t start = at + wanted.size();
  return line.substr(start, line.find(' ', start) - start);
}

bool starts_with(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

// Copies what `from` sends to `to` until `from` ends, then ends `to`'s sending direction.
asio::awaitable<void> relay(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
  std::array<uint8_t, 4096> buffer{};
  for (;;) {
    auto [error, n] = co_await from->async_read_some(asio::buffer(buffer), base::kNoThrow);
    if (error || n == 0) break;
    auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), base::kNoThrow);
    (void)written;
    if (write_error) break;
  }
  asio::error_code ignored;
  to->shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace i2p_sam_simulator_testing

using namespace i2p_sam_simulator_testing;

struct SamBridgeSimulator::Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::make_shared<asio::ip::tcp::socket>(std::move(s))) {}
  std::shared_ptr<asio::ip::tcp::socket> socket;
  std::string pending;      // read beyond the last line
  std::string session_id;   // the session a control connection created
  std::string destination;  // a waiting connector's own session destination
};

SamBridgeSimulator::SamBridgeSimulator()
    : work_(io_.get_executor()), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

SamBridgeSimulator::~SamBridgeSimulator() {
  stop();
  work_.reset();
  io_.stop();
  thread_.join();
}

void SamBridgeSimulator::script(SamStep step, SamAnswer answer) {
  const std::lock_guard lock(mutex_);
  scripts_[step].push_back(std::move(answer));
}

void SamBridgeSimulator::append_after(SamStep step, std::string bytes) {
  const std::lock_guard lock(mutex_);
  appended_[step] += bytes;
}

std::optional<std::string> SamBridgeSimulator::wait_for_acceptor(size_t count) {
  std::unique_lock lock(mutex_);
  const bool came = changed_.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return accepting_destinations_.size() >= count; });
  if (!came) return std::nullopt;
  return accepting_destinations_[count - 1];
}

bool SamBridgeSimulator::wait_for_commands(size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return commands_.size() >= count; });
}

std::vector<std::string> SamBridgeSimulator::commands() const {
  const std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> SamBridgeSimulator::session_ids() const {
  const std::lock_guard lock(mutex_);
  return session_ids_;
}

std::string SamBridgeSimulator::private_destination_of(const std::string& session_id) const {
  const std::lock_guard lock(mutex_);
  auto found = private_destinations_.find(session_id);
  return found == private_destinations_.end() ? std::string() : found->second;
}

void SamBridgeSimulator::stop() {
  std::promise<void> done;
  asio::post(io_, [&] {
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : connections_)
      if (auto connection = weak.lock()) connection->socket->close(ignored);
    connections_.clear();
    sessions_.clear();
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<SamAnswer> SamBridgeSimulator::take_script(SamStep step) {
  const std::lock_guard lock(mutex_);
  auto& queue = scripts_[step];
  if (queue.empty()) return std::nullopt;
  SamAnswer answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

std::string SamBridgeSimulator::take_appended(SamStep step) {
  const std::lock_guard lock(mutex_);
  return std::exchange(appended_[step], {});
}

asio::awaitable<void> SamBridgeSimulator::accept_loop() {
  for (;;) {
    asio::ip::tcp::socket socket(io_);
    auto [error] = co_await acceptor_.async_accept(socket, base::kNoThrow);
    if (error) co_return;
    auto connection = std::make_shared<Connection>(std::move(socket));
    connections_.push_back(connection);
    asio::co_spawn(io_, serve(std::move(connection)), asio::detached);
  }
}

// Reads command lines and answers them until the connection closes or becomes a stream.
asio::awaitable<void> SamBridgeSimulator::serve(std::shared_ptr<Connection> connection) {
  bool done = false;
  while (!done) {
    auto [error, n] = co_await asio::async_read_until(*connection->socket, asio::dynamic_buffer(connection->pending),
                                                      '\n', base::kNoThrow);
    if (error) break;
    std::string line = connection->pending.substr(0, n - 1);
    connection->pending.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
      const std::lock_guard lock(mutex_);
      commands_.push_back(line);
    }
    changed_.notify_all();
    co_await answer(connection, line, done);
  }
  // A control connection that closes takes its session with it.
  if (!done && !connection->session_id.empty()) {
    auto found = sessions_.find(connection->session_id);
    if (found == sessions_.end()) co_return;
    asio::error_code ignored;
    for (auto& waiting : found->second.acceptors) waiting->socket->close(ignored);
    for (auto& waiting : found->second.connectors) waiting->socket->close(ignored);
    sessions_.erase(found);
  }
}

asio::awaitable<void> SamBridgeSimulator::answer(std::shared_ptr<Connection> connection, const std::string& line,
                                                 bool& done) {
  auto& socket = *connection->socket;
  auto write = [&](std::string bytes) -> asio::awaitable<void> {
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes), base::kNoThrow);
    (void)error, (void)n;
  };
  // A scripted answer replaces the bridge's own.
  auto scripted = [&](SamStep step) -> asio::awaitable<bool> {
    auto answer = take_script(step);
    if (!answer) co_return false;
    if (!answer->bytes.empty()) co_await write(answer->bytes);
    if (answer->close) {
      asio::error_code ignored;
      socket.close(ignored);
      done = true;
    }
    co_return true;
  };

  if (starts_with(line, "HELLO VERSION")) {
    if (co_await scripted(SamStep::Hello)) co_return;
    co_await write("HELLO REPLY RESULT=OK VERSION=3.1\n");
  } else if (starts_with(line, "SESSION CREATE")) {
    if (co_await scripted(SamStep::SessionCreate)) co_return;
    const std::string id = word_value(line, "ID");
    if (sessions_.count(id)) {
      co_await write("SESSION STATUS RESULT=DUPLICATED_ID\n");
      co_return;
    }
    // Shaped like a real one: long base64, so labels get cut.
    const std::string destination = fmt::format("sim{:04}", next_destination_++) + std::string(512, 'A');
    const std::string private_destination = destination + std::string(100, 'K') + "PRIVATE";
    sessions_[id].destination = destination;
    connection->session_id = id;
    {
      const std::lock_guard lock(mutex_);
      session_ids_.push_back(id);
      private_destinations_[id] = private_destination;
    }
    co_await write("SESSION STATUS RESULT=OK DESTINATION=" + private_destination + "\n");
  } else if (starts_with(line, "STREAM CONNECT")) {
    if (co_await scripted(SamStep::StreamConnect)) co_return;
    const std::string id = word_value(line, "ID");
    const std::string peer = word_value(line, "DESTINATION");
    auto own = sessions_.find(id);
    if (own == sessions_.end()) {
      co_await write("STREAM STATUS RESULT=INVALID_ID\n");
      co_return;
    }
    const std::string own_destination = own->second.destination;
    for (auto& [target_id, target] : sessions_) {
      if (target.destination != peer) continue;
      done = true;
      if (!target.acceptors.empty()) {
        auto acceptor = target.acceptors.front();
        target.acceptors.pop_front();
        pair(connection, acceptor, own_destination);
      } else {
        connection->destination = own_destination;
        target.connectors.push_back(connection);
      }
      co_return;
    }
    co_await write("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"peer not found\"\n");
  } else if (starts_with(line, "STREAM ACCEPT")) {
    if (co_await scripted(SamStep::StreamAccept)) co_return;
    const std::string id = word_value(line, "ID");
    auto session = sessions_.find(id);
    if (session == sessions_.end()) {
      co_await write("STREAM STATUS RESULT=INVALID_ID\n");
      co_return;
    }
    co_await write("STREAM STATUS RESULT=OK\n");
    done = true;
    if (co_await scripted(SamStep::AcceptedDestination)) co_return;
    {
      const std::lock_guard lock(mutex_);
      accepting_destinations_.push_back(session->second.destination);
    }
    changed_.notify_all();
    if (!session->second.connectors.empty()) {
      auto connector = session->second.connectors.front();
      session->second.connectors.pop_front();
      pair(connector, connection, connector->destination);
    } else {
      session->second.acceptors.push_back(connection);
    }
  } else {
    co_await write("STREAM STATUS RESULT=I2P_ERROR MESSAGE=unknown\n");
  }
}

void SamBridgeSimulator::pair(const std::shared_ptr<Connection>& connector, const std::shared_ptr<Connection>& acceptor,
                              const std::string& connector_destination) {
  auto start = [this](std::shared_ptr<Connection> side, std::string greeting,
                      std::shared_ptr<Connection> other) -> asio::awaitable<void> {
    auto [error, n] = co_await asio::async_write(*side->socket, asio::buffer(greeting), base::kNoThrow);
    (void)n;
    if (error) co_return;
    // Whatever came behind the last command belongs to the stream.
    if (!side->pending.empty()) {
      auto [pending_error, written] =
          co_await asio::async_write(*other->socket, asio::buffer(side->pending), base::kNoThrow);
      (void)pending_error, (void)written;
    }
    co_await relay(side->socket, other->socket);
  };
  std::string connector_greeting = "STREAM STATUS RESULT=OK\n" + take_appended(SamStep::StreamConnect);
  std::string acceptor_greeting = connector_destination + "\n" + take_appended(SamStep::AcceptedDestination);
  asio::co_spawn(io_, start(connector, std::move(connector_greeting), acceptor), asio::detached);
  asio::co_spawn(io_, start(acceptor, std::move(acceptor_greeting), connector), asio::detached);
}

}  // namespace rns::iface::testing
