/*
 * Implements the state that Bluetooth tasks and the commands controlling them share. A task
 * receives its running flag from register_stop_flag() and polls it, in sleep_while_running() among
 * other places; stop() clears the same flag from outside. Bonds go over one session, opened at the
 * first demand for it.
 */
#include "rns-interface/ble/rnode/context.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rns::iface::ble {

namespace {

constexpr const char* kBleDiagTarget = "ble_diag";

}  // namespace

// The sending halves alone are kept; a listener gets its receiver by subscribing.
BluetoothContext::BluetoothContext(BleClientFactory factory, base::TimerSource& timers)
    : factory_(std::move(factory)),
      timers_(&timers),
      diag_(base::broadcast<std::string>(kBleDiagCapacity).first),
      prompts_(base::broadcast<BlePasskeyPrompt>(kBlePairingChannelCapacity).first),
      finished_(base::broadcast<BlePairingFinished>(kBlePairingChannelCapacity).first) {}

BluetoothContext& BluetoothContext::process() {
  // Never destroyed: its shared session keeps the executor of the program's runtime, whose
  // io_context is gone by the time static objects are destroyed at exit.
  static BluetoothContext* context = new BluetoothContext(bluez::system_bus_client_factory(), base::steady_timers());
  return *context;
}

// Logs before the text is moved into the channel, and ignores the send's result.
void BluetoothContext::emit_diag(std::string line) {
  BASE_LOG(info, kBleDiagTarget, line);
  (void)diag_.send(std::move(line));
}

base::BroadcastReceiver<std::string> BluetoothContext::subscribe_diag() { return diag_.subscribe(); }

SharedFlag BluetoothContext::register_stop_flag(uint64_t id) {
  SharedFlag flag = new_flag(true);
  SharedFlag replaced;  // released outside the lock
  // Declared after `replaced`, so it is destroyed, and unlocks, before that flag is released.
  std::lock_guard lock(stop_mutex_);
  auto [it, inserted] = stop_flags_.try_emplace(id, flag);
  if (!inserted) replaced = std::exchange(it->second, flag);
  return flag;
}

void BluetoothContext::remove_stop_flag(uint64_t id) {
  std::lock_guard lock(stop_mutex_);
  stop_flags_.erase(id);
}

// The entry stays registered, so repeated stops return true until remove_stop_flag().
bool BluetoothContext::stop(uint64_t id) {
  std::lock_guard lock(stop_mutex_);
  auto it = stop_flags_.find(id);
  if (it == stop_flags_.end()) return false;
  it->second->store(false);
  return true;
}

bool BluetoothContext::has_stop_flag(uint64_t id) {
  std::lock_guard lock(stop_mutex_);
  return stop_flags_.contains(id);
}

asio::awaitable<ClientResult<BluezSessionPtr>> BluetoothContext::shared_session() {
  // A coroutine lambda's captures live in the closure; get() holds its own while the opening is
  // awaited.
  auto open = [this]() -> asio::awaitable<ClientResult<BluezSessionPtr>> {
    auto opening = factory_.open_session();
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(fmt::format("{} session: {}", bluez::kClientLabel, opened.error()));
    co_return std::move(*opened);
  };
  auto getting = session_.get(open);
  auto made = co_await std::move(getting);
  co_return made;
}

// A wait of 2.5 s sleeps 1 s, 1 s and 0.5 s. The flag is tested before the deadline, so a stop
// during the last slice still yields true.
asio::awaitable<bool> sleep_while_running(base::TimerSource& timers, base::MonoDuration duration,
                                          SharedFlag running) {
  const base::MonoInstant end = timers.now() + duration;
  for (;;) {
    if (!running->load()) co_return true;
    const base::MonoInstant now = timers.now();
    if (now >= end) co_return false;
    const base::MonoDuration slice = std::min<base::MonoDuration>(end - now, std::chrono::seconds(1));
    co_await timers.sleep_until(now + slice);
  }
}

std::string seconds_text(base::MonoDuration duration) {
  return fmt::format("{:.2f}", static_cast<float>(std::chrono::duration<double>(duration).count()));
}

}  // namespace rns::iface::ble
