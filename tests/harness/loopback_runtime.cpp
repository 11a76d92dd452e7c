#include "tests/harness/loopback_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

namespace corvanta::harness {

namespace fs = std::filesystem;

LoopbackRuntime::LoopbackRuntime(const std::string& interface_text, RuntimeFixtureOptions options)
    : fx(std::make_unique<RuntimeFixture>(std::move(options))),
      delivery(rns::identity::destination_hash("lxmf.delivery", identity.hash())) {
  const fs::path app = fx->data_dir() / ".corvanta";
  fs::create_directories(app / "reticulum");
  const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + interface_text;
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (RuntimeFixture* fx : runtimes) {
      if (!fx->run_until(done, std::chrono::milliseconds(5))) fx->advance(std::chrono::milliseconds(20));
    }
  }
  return true;
}

bool knows(RuntimeFixture& fx, const std::string& dest) {
  std::lock_guard lock(fx.state().lxmf.mutex);
  return fx.state().lxmf.value && runtime::is_identity_known(*fx.state().lxmf.value, dest);
}

std::vector<nlohmann::json> steps_of(RuntimeFixture& fx, const std::string& id) {
  std::vector<nlohmann::json> out;
  for (const auto& e : fx.emitter().named("lxmf_step")) {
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
  runtime::store_interface_stats_snapshot(
      fx.state(),
      nlohmann::json{{"interface_stats", {{"interfaces", {{{"name", interface_name}, {"online", true}}}}}}});
}

std::string LoopbackHub::client(const std::string& name) const { return tcp_client(name, port); }

bool LoopbackHub::started() { return node.wait_for_line({"Reticulum instance started"}).has_value(); }

void join_through_hub(LoopbackHub& hub, LoopbackRuntime& a, LoopbackRuntime& b, const std::string& b_interface,
                      std::chrono::seconds connect_limit, std::chrono::seconds hear_limit) {
  ASSERT_TRUE(run_both_until(*a.fx, *b.fx, [&] { return hub.node.count_lines({"accepted TCP connection"}) == 2; },
                             connect_limit))
      << hub.node.log();
  report_online(*b.fx, b_interface);
  ASSERT_TRUE(run_both_until(*a.fx, *b.fx, [&] { return knows(*a.fx, b.delivery_hex()); }, hear_limit))
      << hub.node.log();
}

HubPair::HubPair(RuntimeFixtureOptions b_options) : b_options(std::move(b_options)) {}

HubPair::~HubPair() { stop(); }

void HubPair::start_runtimes() {
  ASSERT_TRUE(hub.started()) << hub.node.log();
  a = std::make_unique<LoopbackRuntime>(hub.client("Hub A"));
  b = std::make_unique<LoopbackRuntime>(hub.client("Hub B"), b_options);
  a->fx->start_runtime();
  b->fx->start_runtime();
}

void HubPair::join(std::chrono::seconds connect_limit, std::chrono::seconds hear_limit) {
  join_through_hub(hub, *a, *b, "Hub B", connect_limit, hear_limit);
}

void HubPair::stop() {
  if (b) b->fx->shutdown_runtime();
  if (a) a->fx->shutdown_runtime();
  b.reset();
  a.reset();
}

CommandRuntime::CommandRuntime(uint16_t port, const std::string& name,
                               std::vector<commands::CommandWrapper> wrappers)
    : LoopbackRuntime(tcp_client(name, port)) {
  shell.start();
  for (auto& wrapper : wrappers) EXPECT_TRUE(dispatcher.add(std::move(wrapper)));
  interface_name = name;
}

CommandRuntime::~CommandRuntime() {
  fx->shutdown_runtime();
  shell.stop();
  shell.join();
}

void CommandRuntime::report_online() { harness::report_online(*fx, interface_name); }

namespace {

std::vector<RuntimeFixture*> fixtures_of(const std::vector<CommandRuntime*>& runtimes) {
  std::vector<RuntimeFixture*> fixtures;
  for (CommandRuntime* runtime : runtimes) fixtures.push_back(runtime->fx.get());
  return fixtures;
}

}  // namespace

bool run_all_until(const std::vector<CommandRuntime*>& runtimes, const std::function<bool()>& done,
                   std::chrono::seconds limit) {
  return run_all_until(fixtures_of(runtimes), done, limit);
}

commands::Answer call_command(app::Dispatcher& dispatcher, const std::vector<RuntimeFixture*>& runtimes,
                              const std::string& name, const nlohmann::json& args, std::chrono::seconds limit) {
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

commands::Answer invoke(CommandRuntime& runtime, const std::vector<CommandRuntime*>& all, const std::string& name,
                        const nlohmann::json& args, std::chrono::seconds limit) {
  return call_command(runtime.dispatcher, fixtures_of(all), name, args, limit);
}

}  // namespace corvanta::harness
