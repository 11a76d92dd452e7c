#pragma once
// A SAM bridge for tests, on 127.0.0.1 and a thread of its own: it answers HELLO, creates
// stream sessions (each with a made-up destination, alive while its control connection is
// open), pairs a STREAM CONNECT to a session's destination with a STREAM ACCEPT waiting in that
// session and then relays bytes between the two connections. Any step can be scripted to get
// another answer instead: an error reply, garbage, an over-long line, silence, or a close.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rns::iface::testing {

enum class SamStep : uint8_t {
  Hello,
  SessionCreate,
  StreamConnect,
  StreamAccept,
  // The line that names the connecting peer, sent on an accept connection after STATUS OK.
  AcceptedDestination,
};

// What the bridge writes at a step instead of its own answer; nothing written and no close is
// silence (the connection stays open, unanswered).
struct SamAnswer {
  std::string bytes;
  bool close = false;

  static SamAnswer line(std::string text) { return {std::move(text) + "\n", false}; }
  static SamAnswer closed() { return {"", true}; }
  static SamAnswer silence() { return {"", false}; }
};

class SamBridgeSimulator {
 public:
  SamBridgeSimulator();
  ~SamBridgeSimulator();
  SamBridgeSimulator(const SamBridgeSimulator&) = delete;
  SamBridgeSimulator& operator=(const SamBridgeSimulator&) = delete;

  uint16_t port() const { return port_; }

  // The next time `step` comes, the bridge answers with `answer` instead.
  void script(SamStep step, SamAnswer answer);
  // Bytes written right behind the next successful answer of `step` (StreamConnect: behind
  // the STATUS line; AcceptedDestination: behind the destination line).
  void append_after(SamStep step, std::string bytes);

  // Blocks until `count` accept connections have waited for a stream in all; the destination
  // of the session the last of them serves. Nothing after a 10 s deadline.
  std::optional<std::string> wait_for_acceptor(size_t count = 1);
  // Blocks until `count` command lines have come in all; false after a 10 s deadline.
  bool wait_for_commands(size_t count);
  // Every command line received so far, in order.
  std::vector<std::string> commands() const;
  // The session ids created so far, in order.
  std::vector<std::string> session_ids() const;
  // The private destination text handed out for the session `session_id`.
  std::string private_destination_of(const std::string& session_id) const;

  // Closes the listener and every connection: the bridge is gone.
  void stop();

 private:
  struct Connection;
  struct Session {
    std::string destination;
    std::deque<std::shared_ptr<Connection>> acceptors;
    std::deque<std::shared_ptr<Connection>> connectors;
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  asio::awaitable<void> answer(std::shared_ptr<Connection> connection, const std::string& line, bool& done);
  void pair(const std::shared_ptr<Connection>& connector, const std::shared_ptr<Connection>& acceptor,
            const std::string& connector_destination);
  std::optional<SamAnswer> take_script(SamStep step);
  std::string take_appended(SamStep step);

  asio::io_context io_;
  // Keeps the thread running after stop(), so a later stop() still gets its answer.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  // Touched only on the simulator's thread.
  std::map<std::string, Session> sessions_;  // by session id
  std::vector<std::weak_ptr<Connection>> connections_;
  uint64_t next_destination_ = 1;

  mutable std::mutex mutex_;  // guards what follows; the test's thread reads it
  std::condition_variable changed_;
  std::map<SamStep, std::deque<SamAnswer>> scripts_;
  std::map<SamStep, std::string> appended_;
  std::vector<std::string> commands_;
  std::vector<std::string> session_ids_;
  std::map<std::string, std::string> private_destinations_;
  std::vector<std::string> accepting_destinations_;

  std::thread thread_;
};

}  // namespace rns::iface::testing
