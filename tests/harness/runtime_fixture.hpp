#pragma once
// The messenger runtime's state on a real database: a temporary data directory with
// ".corvanta/corvanta.db" at the current schema, a real blocking pool, manual time, and an
// emitter and notifier that record what they are given. Free of GoogleTest, so benchmarks
// use it too.
//
//   corvanta::harness::RuntimeFixture fx({.settings = {{"enforce_stamps", "1"}}});
//   fx.activate_identity(kIdentity, kLxmfHash);
//   auto list = fx.run(build_conversations_payload(fx.state_ptr()));
//   fx.advance(std::chrono::milliseconds(100));   // timers move, ready tasks run
//
// By default the fixture runs its own loop on the calling thread. To run beside a
// TestNetwork, give it the network's executor and timers; the network's settle() and
// advance() then drive the runtime's tasks (declare the network first: it must outlive the
// fixture), and the fixture's own run helpers are not used.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_testing.hpp"
#include "base/blocking_pool.hpp"
#include "base/clock.hpp"
#include "base/temp_dir_testing.hpp"
#include "base/timers.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/events.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/hooks.hpp"

namespace corvanta::harness {

// Every event emitted, in order; thread-safe.
class RecordingEmitter final : public runtime::EventEmitter {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string text;  // the payload as the desktop would serialise it
  };

  void emit(std::string_view event, nlohmann::json payload) override;

  std::vector<Event> events() const;
  // The events of that name, in order.
  std::vector<Event> named(std::string_view name) const;
  size_t count(std::string_view name) const;
  // The events of that name whose payload `matches`, counted without copying them: a bench that
  // polls between handlers would otherwise time its own copies.
  size_t count(std::string_view name, const std::function<bool(const nlohmann::json&)>& matches) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_
};

// Every notification shown, in order; thread-safe.
class RecordingNotifier final : public runtime::DesktopNotifier {
 public:
  void show(const runtime::DesktopNotification& notification) override;
  std::vector<runtime::DesktopNotification> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<runtime::DesktopNotification> shown_;  // guarded by mutex_
};

struct RuntimeFixtureOptions {
  // Stored in the settings table before the state is created.
  std::map<std::string, std::string> settings;
  size_t db_connections = 4;
  size_t blocking_threads = 4;
  // How long a borrower waits for a pooled connection.
  std::chrono::milliseconds connection_timeout{30'000};
  // A TestNetwork's loop and time, to share them; both or neither.
  std::optional<asio::any_io_executor> executor;
  base::ManualTimers* timers = nullptr;
};

class RuntimeFixture {
 public:
  explicit RuntimeFixture(RuntimeFixtureOptions options = {});
  // Waits for the blocking jobs still running, then drops the state.
  ~RuntimeFixture();
  RuntimeFixture(const RuntimeFixture&) = delete;
  RuntimeFixture& operator=(const RuntimeFixture&) = delete;

  runtime::RuntimeState& state() { return *state_; }
  const std::shared_ptr<runtime::RuntimeState>& state_ptr() const { return state_; }
  db::DbPool& db() { return *pool_; }
  const std::shared_ptr<db::DbPool>& db_handle() const { return pool_; }
  RecordingEmitter& emitter() { return *emitter_; }
  RecordingNotifier& notifier() { return *notifier_; }
  base::ManualTimers& timers() { return *timers_; }
  const base::ManualClock& clock() const { return *timers_->clock(); }
  base::BlockingPool& blocking() { return blocking_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

  // The fixture's own loop (not used when sharing a network's).
  asio::io_context& context() { return io_; }
  void run_ready() { base::async_test::run_ready(io_); }
  bool run_until(const std::function<bool()>& done, base::MonoDuration limit = base::async_test::kDefaultLimit) {
    return base::async_test::run_until(io_, done, limit);
  }
  // Runs what is ready, moves the manual time forward, and runs what became ready.
  void advance(base::MonoDuration d);
  // Runs `task` on the own loop until it ends (throws when it does not within `limit`).
  template <typename T>
  T run(asio::awaitable<T> task, base::MonoDuration limit = base::async_test::kDefaultLimit) {
    auto outcome = start(std::move(task));
    if (!run_until([&] { return outcome.ready(); }, limit)) throw std::runtime_error("task did not end in time");
    return outcome.get();
  }
  // Starts `task` on the own loop; run the loop to make it progress.
  template <typename T>
  base::async_test::Pending<T> start(asio::awaitable<T> task) {
    return base::async_test::start(io_, std::move(task));
  }

  // Runs a batch on a pooled connection (rows the database functions would not write).
  void exec(std::string_view sql);
  // Stores the identity row and makes it the active one.
  void activate_identity(std::string_view identity_hash, std::string_view lxmf_hash);
  // Runs the identity start-up on the data directory, for the database's active identity when
  // one is set, and puts the manager into the `lxmf` slot; the start-up's error otherwise.
  std::expected<void, runtime::StartupError> load_identity(std::optional<std::string> secret = std::nullopt,
                                                           runtime::IdentityUnlockers unlockers = {});
  // A manager of a fresh identity, without files, under the given hash texts in the `lxmf` slot.
  void install_manager(std::string_view identity_hash, std::string_view lxmf_hash);

  // Runs `task` on the own loop to its end, moving the manual time on in small steps whenever
  // nothing is ready (a task that waits on a timer or on real I/O both progress).
  template <typename T>
  T drive(asio::awaitable<T> task, base::MonoDuration limit = base::async_test::kDefaultLimit) {
    auto outcome = start(std::move(task));
    drive_until([&] { return outcome.ready(); }, limit);
    return outcome.get();
  }
  void drive_until(const std::function<bool()>& done, base::MonoDuration limit = base::async_test::kDefaultLimit);
  // As drive, and the most CPU time the loop's thread spent in one go meanwhile: what a task
  // holds a runtime worker for. A wait (on the blocking pool, on time) costs that thread none.
  std::chrono::nanoseconds drive_longest_step(asio::awaitable<void> task,
                                              base::MonoDuration limit = base::async_test::kDefaultLimit);

  // The runtime start on the data directory, with a fresh run signal when the last one fired
  // (as the identity commands do), and its shutdown; both driven to their end.
  void start_runtime();
  void shutdown_runtime();
  // What starts the Reticulum instance of a run; the default is start_reticulum_instance. A
  // test puts a runtime on a node of its own with it.
  void set_instance_starter(runtime::InstanceStarter starter);

 private:
  base::TempDir dir_{"corvanta_runtime"};  // removed last, after every connection is closed
  asio::io_context io_;
  std::unique_ptr<base::ManualTimers> own_timers_;
  base::ManualTimers* timers_;
  base::BlockingPool blocking_;
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<runtime::RuntimeState> state_;
};

}  // namespace corvanta::harness
