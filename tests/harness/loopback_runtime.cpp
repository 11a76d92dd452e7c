/*
 * Builds messenger runtimes with their own config and identity on disk, and moves them forward
 * while a test waits for something. The wait loops give each runtime a short turn and then advance
 * its clock, either ahead of real time or in step with it. call_command() uses such a loop to wait
 * for an answer that a dispatcher delivers through a callback. The small query functions read a
 * runtime's LXMF state, database or emitted events, and so serve as conditions for these loops.
 */
#include "tests/harness/loopback_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/file.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"
#include "tests/harness/node_process.hpp"

namespace corvanta::harness {

namespace fs = std::filesystem;

// The identity is declared before the delivery hash, so it exists when the hash is computed from
// it. The config and identity file are written here, before the caller starts the runtime.
// Failures are reported with EXPECT because a fatal assertion cannot be used in a constructor.
LoopbackRuntime::LoopbackRuntime(const std::string& interface_text, RuntimeFixtureOptions options,
                                 InstanceSharing sharing)
    : fx(std::make_unique<RuntimeFixture>(std::move(options))),
      delivery(rns::identity::destination_hash("lxmf.delivery", identity.hash())) {
  const fs::path app = fx->data_dir() / ".corvanta";
  fs::create_directories(app / "reticulum");
  const std::string reticulum = sharing == InstanceSharing::OwnName
                                    ? "share_instance = Yes\ninstance_name = " + unique_instance_name() + "\n"
                                    : "share_instance = No\n";
  const std::string config = "[reticulum]\n" + reticulum + "\n[interfaces]\n" + interface_text;
  EXPECT_TRUE(base::write_private_file(app / "reticulum" / "config", base::as_span(config)));
  fs::create_directories(app / "identities" / hash());
  EXPECT_TRUE(rns::identity::save_identity_file(identity, app / "identities" / hash() / "identity"));
  fx->activate_identity(hash(), delivery_hex());
}

std::string LoopbackRuntime::hash() const { return base::to_hex(identity.hash()); }

std::string LoopbackRuntime::delivery_hex() const { return base::to_hex(delivery); }

bool run_both_until(RuntimeFixture& a, RuntimeFixture& b, const std::function<bool()>& done,
                    std::chrono::seconds limit) {
  return run_all_until(std::vector<RuntimeFixture*>{&a, &b}, done, limit);
}

bool run_all_until(const std::vector<RuntimeFixture*>& runtimes, const std::function<bool()>& done,
                   std::chrono::seconds limit) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limit;
  std::vector<base::MonoInstant> clock_started;
  // Each runtime has its own clock, so its reading at the start of the wait is the base for
  // comparing it with elapsed real time.
  for (RuntimeFixture* fx : runtimes) clock_started.push_back(fx->clock().now_mono());
  // Small steps run a runtime's time ahead of real time on a quiet machine. On a loaded one the
  // steps come late, and a runtime whose time fell behind real time catches up (in steps of at
  // most kCatchUp): a wait in real time then always covers at least as much of the runtimes'
  // time, and the hub, which runs in real time, never sees them slowed.
  constexpr auto kStep = std::chrono::milliseconds(20);
  constexpr auto kCatchUp = std::chrono::milliseconds(200);
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) return false;
    for (size_t i = 0; i < runtimes.size(); ++i) {
      RuntimeFixture& fx = *runtimes[i];
      // A runtime that reaches the condition gets no clock step, and the outer loop then ends when
      // it checks the condition again.
      if (fx.run_until(done, std::chrono::milliseconds(5))) continue;
      const auto due = clock_started[i] + std::chrono::duration_cast<base::MonoDuration>(
                                              std::chrono::steady_clock::now() - started);
      // With 50 ms of real time gone and the runtime's clock moved by 20 ms, it is 30 ms behind
      // and advances by 30. A clock that is 40 ms ahead gives -40 and still moves by the 20 ms
      // step, while one 500 ms behind moves by 200 and catches up over later rounds.
      const base::MonoDuration behind = due - fx.clock().now_mono();
      fx.advance(std::clamp<base::MonoDuration>(behind, kStep, kCatchUp));
    }
  }
  return true;
}

bool run_all_in_real_time_until(const std::vector<RuntimeFixture*>& runtimes, const std::function<bool()>& done,
                                std::chrono::seconds limit) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limit;
  std::vector<base::MonoInstant> clock_started;
  for (RuntimeFixture* fx : runtimes) clock_started.push_back(fx->clock().now_mono());
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (size_t i = 0; i < runtimes.size(); ++i) {
      RuntimeFixture& fx = *runtimes[i];
      if (fx.run_until(done, std::chrono::milliseconds(5))) return true;
      const auto due = clock_started[i] + std::chrono::duration_cast<base::MonoDuration>(
                                              std::chrono::steady_clock::now() - started);
      // The whole gap is closed in one step, with no upper bound: at 100 ms of real time a clock
      // that has moved 95 ms advances by 5. A clock already at or past the due time is left alone
      // until real time reaches it.
      if (const auto now = fx.clock().now_mono(); now < due) fx.advance(due - now);
    }
  }
  return true;
}

bool knows(RuntimeFixture& fx, const std::string& dest) {
  std::lock_guard lock(fx.state().lxmf.mutex);
  // The LXMF value can still be empty, which counts as not knowing the destination.
  return fx.state().lxmf.value && runtime::is_identity_known(*fx.state().lxmf.value, dest);
}

bool seen(RuntimeFixture& fx, const std::string& dest) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT 1 FROM identity_activity WHERE dest_hash = ?1");
  stmt->bind(1, dest);
  // A query that fails counts as not seen, the same as one without a row, so a wait simply tries
  // again.
  return stmt->step().value_or(false);
}

std::vector<nlohmann::json> steps_of(RuntimeFixture& fx, const std::string& id) {
  std::vector<nlohmann::json> out;
  for (const auto& e : fx.emitter().named("lxmf_step")) {
    // A payload without a message id reads as the empty string and is skipped for a real id.
    if (e.payload.value("msg_id", "") == id) out.push_back(e.payload);
  }
  return out;
}

bool reached(RuntimeFixture& fx, const std::string& id, const std::string& step) {
  for (const auto& s : steps_of(fx, id)) {
    if (s["step"] == step) return true;
  }
  return false;
}

void report_online(RuntimeFixture& fx, const std::string& interface_name) {
  // The nested braces make an object whose interfaces entry is an array holding one object.
  // Dropping a pair of braces would change that shape.
  runtime::store_interface_stats_snapshot(
      fx.state(),
      nlohmann::json{{"interface_stats", {{"interfaces", {{{"name", interface_name}, {"online", true}}}}}}});
}

CommandRuntime::CommandRuntime(const std::string& interface_text, std::vector<commands::CommandWrapper> wrappers,
                               RuntimeFixtureOptions options, InstanceSharing sharing)
    : LoopbackRuntime(interface_text, std::move(options), sharing) {
  // The dispatcher is built on this shell and on the state of the base's fixture, both of which
  // exist before this body runs.
  shell.start();
  for (auto& wrapper : wrappers) EXPECT_TRUE(dispatcher.add(std::move(wrapper)));
}

CommandRuntime::~CommandRuntime() {
  // The shell is stopped and joined before the members go, so its threads are finished when the
  // dispatcher and then the fixture are destroyed.
  shell.stop();
  shell.join();
}

commands::Answer call_command(app::Dispatcher& dispatcher, const std::vector<RuntimeFixture*>& runtimes,
                              const std::string& name, const nlohmann::json& args, std::chrono::seconds limit) {
  // The callback shares ownership of the mutex and the answer, because after a timeout this
  // function returns and the answer may still arrive later. The mutex is needed as the callback
  // can run on another thread.
  auto mutex = std::make_shared<std::mutex>();
  auto value = std::make_shared<std::optional<commands::Answer>>();
  EXPECT_TRUE(dispatcher.invoke_handler(name, args.dump(), [mutex, value](commands::Answer given) {
    std::lock_guard lock(*mutex);
    *value = std::move(given);
  }));
  auto answered = [&] {
    std::lock_guard lock(*mutex);
    return value->has_value();
  };
  EXPECT_TRUE(run_all_until(runtimes, answered, limit)) << name;
  std::lock_guard lock(*mutex);
  return value->value_or(commands::Answer{});
}

}  // namespace corvanta::harness
