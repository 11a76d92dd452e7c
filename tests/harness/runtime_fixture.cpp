/*
 * Builds a messenger runtime state on a temporary database and drives its tasks under manual time.
 * The constructor opens the pool, brings up the schema, stores the settings and only then creates
 * the state, which shares the fixture's pool, clock, timers, recorders and blocking threads. The
 * drive helpers alternate between running the loop for a moment of real time and moving the manual
 * clock, so both real I/O and timers make progress. Failures in fixture setup and driving are
 * thrown as std::runtime_error, while load_identity hands its error back to the caller.
 */
#include "tests/harness/runtime_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "base/cpu_time_testing.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::harness {

void RecordingEmitter::emit(std::string_view event, nlohmann::json payload) {
  // Made before the payload is moved into the event, and outside the lock so that other threads do
  // not wait for the serialising.
  std::string text = runtime::payload_text(payload);
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(event), std::move(payload), std::move(text)});
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingEmitter::Event> RecordingEmitter::named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& event : events_)
    if (event.name == name) out.push_back(event);
  return out;
}

size_t RecordingEmitter::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& event : events_) n += event.name == name ? 1 : 0;
  return n;
}

size_t RecordingEmitter::count(std::string_view name,
                               const std::function<bool(const nlohmann::json&)>& matches) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // `matches` is asked only about events of the right name. It runs under mutex_, so it must not
  // call back into this emitter: the mutex is not recursive.
  for (const auto& event : events_) n += event.name == name && matches(event.payload) ? 1 : 0;
  return n;
}

void RecordingEmitter::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void RecordingNotifier::show(const runtime::DesktopNotification& notification) {
  std::lock_guard lock(mutex_);
  shown_.push_back(notification);
}

std::vector<runtime::DesktopNotification> RecordingNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

// Without shared timers the fixture makes its own; timers_ points at whichever set is in use, and
// a shared set must outlive the fixture.
RuntimeFixture::RuntimeFixture(RuntimeFixtureOptions options)
    : own_timers_(options.timers ? nullptr : std::make_unique<base::ManualTimers>()),
      timers_(options.timers ? options.timers : own_timers_.get()),
      blocking_(options.blocking_threads) {
  db::PoolOptions pool_options;
  pool_options.max_size = options.db_connections;
  pool_options.connection_timeout = options.connection_timeout;
  // The pool gets the manual clock and no background sweep, so its notion of time moves only when
  // a test moves it.
  pool_options.background_sweep = false;
  pool_options.clock = timers_->clock();
  auto pool = db::open_database(dir_.path(), pool_options);
  if (!pool) throw std::runtime_error("open_database: " + pool.error());
  pool_ = std::move(*pool);
  if (auto ready = db::init_schema(*pool_); !ready) throw std::runtime_error("init_schema: " + ready.error().message);
  for (const auto& [key, value] : options.settings) {
    if (auto stored = db::set_setting(*pool_, key, value); !stored)
      throw std::runtime_error("set_setting: " + stored.error());
  }
  runtime::RuntimeStateOptions state_options;
  state_options.data_dir = dir_.path();
  state_options.db = pool_;
  state_options.emitter = emitter_;
  state_options.notifier = notifier_;
  // Falls back to the fixture's own loop, which progresses only while a run or drive helper is
  // running it.
  state_options.executor = options.executor ? *options.executor : asio::any_io_executor(io_.get_executor());
  state_options.blocking = &blocking_;
  state_options.clock = timers_->clock();
  state_options.timers = timers_;
  state_ = runtime::create_runtime_state(std::move(state_options));
}

// Joined first, while everything a job may use still exists. The members then go in reverse order:
// the state before the pool, and the directory last.
RuntimeFixture::~RuntimeFixture() { blocking_.join(); }

void RuntimeFixture::advance(base::MonoDuration d) {
  run_ready();  // tasks started since the last run go to sleep on the time before the move
  timers_->advance(d);
  run_ready();
}

// The limit is real time, not manual time. A task sleeping 100 ms of manual time needs about five
// rounds of 20 ms, each after up to 2 ms of waiting for real I/O, so it ends long before a limit
// of seconds.
void RuntimeFixture::drive_until(const std::function<bool()>& done, base::MonoDuration limit) {
  // `done` is asked once per look: a caller may take what it waits for inside it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!run_until(done, std::chrono::milliseconds(2))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not end in time");
    advance(std::chrono::milliseconds(20));
  }
}

// Runs one handler at a time and keeps the largest CPU time: steps of 1, 7 and 3 ms give 7 ms.
// Time spent waiting inside run_one_for adds next to nothing, because the thread's CPU clock is
// read and not the wall clock.
std::chrono::nanoseconds RuntimeFixture::drive_longest_step(asio::awaitable<void> task, base::MonoDuration limit) {
  auto outcome = start(std::move(task));
  std::chrono::nanoseconds longest{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome.ready()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not end in time");
    // An io_context that ran out of work is stopped, and run_one_for would then return 0 at once
    // without running anything.
    io_.restart();
    const auto before = base::testing::thread_cpu_time();
    const size_t ran = io_.run_one_for(std::chrono::milliseconds(2));
    longest = std::max(longest, base::testing::thread_cpu_time() - before);
    // Nothing was ready: every task waits, so time may move; what it wakes runs one at a time.
    if (ran == 0) timers_->advance(std::chrono::milliseconds(20));
  }
  outcome.get();
  return longest;
}

void RuntimeFixture::start_runtime() {
  {
    // The lock ends with this block. Held across drive(), it would deadlock with any task on this
    // thread that takes the same mutex.
    std::unique_lock lock(state_->shutdown.mutex);
    // A signal that has fired stays fired, so a second start needs a new one; one that has not
    // fired is kept, along with whoever already holds it.
    if (state_->shutdown.value.is_triggered()) state_->shutdown.value = base::ShutdownSignal();
  }
  drive(runtime::start_runtime(data_dir(), state_));
}

void RuntimeFixture::shutdown_runtime() { drive(runtime::shutdown_runtime(state_)); }

void RuntimeFixture::set_instance_starter(runtime::InstanceStarter starter) {
  std::lock_guard lock(state_->start_hooks.mutex);
  state_->start_hooks.value.instance_starter = std::move(starter);
}

void RuntimeFixture::exec(std::string_view sql) {
  // The borrowed connection is held until the function returns; when all are in use, this waits up
  // to the configured connection timeout.
  auto conn = pool_->get();
  if (!conn) throw std::runtime_error("exec: " + conn.error());
  if (auto done = (*conn)->exec(sql); !done) throw std::runtime_error("exec: " + done.error().message);
}

void RuntimeFixture::activate_identity(std::string_view identity_hash, std::string_view lxmf_hash) {
  // The row comes first, so that the hash made active below names an identity the table knows.
  db::upsert_identity(*pool_, identity_hash, lxmf_hash, "Default", "");
  if (auto active = db::set_active_identity(*pool_, identity_hash); !active)
    throw std::runtime_error("set_active_identity: " + active.error());
}

std::expected<void, runtime::StartupError> RuntimeFixture::load_identity(std::optional<std::string> secret,
                                                                         runtime::IdentityUnlockers unlockers) {
  std::optional<std::string> active;
  // When no active hashes can be read, `active` stays empty and the start-up runs without a preset
  // identity.
  if (auto hashes = runtime::active_identity_hashes(*state_)) active = hashes->identity_hash;
  auto manager = runtime::load_identity_and_lxmf_state(dir_.path(), std::move(active), std::move(secret), unlockers,
                                                       state_->clock);
  if (!manager) return std::unexpected(manager.error());
  // Taken only for the swap, after the slow work is done. On an error the function has already
  // returned, and the slot keeps its earlier manager.
  std::lock_guard lock(state_->lxmf.mutex);
  state_->lxmf.value = std::move(*manager);
  return {};
}

void RuntimeFixture::install_manager(std::string_view identity_hash, std::string_view lxmf_hash) {
  auto manager = runtime::new_lxmf_manager(rns::identity::identity_generate(), dir_.path() / ".corvanta",
                                           lxmf::new_lxmf_router(lxmf::RouterConfig{}, *state_->clock), state_->clock);
  // Only the texts are replaced: the manager's keys belong to the freshly generated identity and
  // do not match these hashes. Use load_identity where the two must agree.
  manager.identity_hash_hex = identity_hash;
  manager.lxmf_hash_hex = lxmf_hash;
  std::lock_guard lock(state_->lxmf.mutex);
  state_->lxmf.value = std::move(manager);
}

}  // namespace corvanta::harness
