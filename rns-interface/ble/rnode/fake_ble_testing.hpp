/*
 * Stands in for the Bluetooth client by handing out small wrapper objects that read and change
 * plain data in FakeWorld and FakeDevice. The factory leads to a manager, its adapters and their
 * peripherals for connections, and to a session for bonds; these wrappers point back at the world,
 * which has to outlive them. Settings are read at the time of a call, so a test can change them
 * between calls. BleFixture joins the world to a BluetoothContext and moves the manual clock until
 * a task is done.
 */
#pragma once
// An in-process Bluetooth LE world for the Bluetooth RNode tests: devices with scripted
// failures, a bond session that calls the agent, and a record of every call, on the test's
// manual clock.

#include "base/async_testing.hpp"
#include "base/sync/channel.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/rnode/address.hpp"
#include "rns-interface/ble/rnode/context.hpp"

#include <asio/io_context.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace rns::iface::ble::testing {

struct FakeWorld;

// Script and record of one device. An empty error string means that the step succeeds. Tests and
// peripherals share it through a pointer, so changes on one side are seen on the other.
struct FakeDevice {
  std::string path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
  // The same six bytes as in `path`. The fake does not compare the two, so a test that changes one
  // sets the other as well.
  BleAddress address{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01};
  // Without a value, properties() succeeds but has nothing to report; `properties_fail` makes the
  // call itself fail.
  std::optional<BlePeripheralProperties> properties =
      BlePeripheralProperties{.local_name = "RNode 1A2B", .services = {kNusService}, .rssi = -60};
  bool properties_fail = false;
  std::deque<std::string> connect_errors;  // one per attempt, then success
  // Applied when an attempt fails; after a success `connected_after_connect` decides instead.
  bool report_connected = true;            // is_connected once connect was tried
  bool connected = false;
  std::string discover_error;
  // RX comes first and TX last; tests remove one or the other by position.
  std::vector<BleCharacteristic> characteristics = {
      {.uuid = kNusRx, .service = kNusService, .properties = gatt_prop::kWriteWithoutResponse | gatt_prop::kWrite},
      {.uuid = kNusTx, .service = kNusService, .properties = gatt_prop::kNotify}};
  // The characteristic writes go to; a connect that succeeds sets `connected` to this.
  Uuid rx_uuid = kNusRx;
  // False plays a connect call that reports success while the link stays down.
  bool connected_after_connect = true;
  std::string subscribe_error;
  std::string stream_error;
  // Writes to succeed before every further write fails (-1: never fails).
  int writes_before_failure = -1;
  // One entry per accepted write, so the chunk boundaries can be checked; written_bytes() joins
  // them.
  std::vector<base::ByteVec> writes;
  std::optional<base::Sender<BleNotification>> notify;  // while a stream is open
  // Bonding.
  bool paired = false;
  bool paired_read_fails = false;
  std::optional<uint32_t> passkey;  // Pair asks the agent for it; none: Pair succeeds at once
  // Takes precedence over `passkey`: a hanging Pair does not reach the agent.
  bool pair_hangs = false;
  int pair_calls = 0;
  int cancel_pairing_calls = 0;

  base::ByteVec written_bytes() const {
    base::ByteVec out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
};

// Must stay where it was built, because the factory's lambdas and the wrappers hold its address.
struct FakeWorld {
  explicit FakeWorld(base::TimerSource& t) : timers(&t) {}
  base::TimerSource* timers;
  std::vector<std::shared_ptr<FakeDevice>> devices;
  std::string manager_error;
  // Zero gives a successful but empty adapter list, unlike `manager_error`, which prevents a
  // manager from opening.
  size_t adapter_count = 1;
  std::string scan_error;
  std::string list_error;
  std::string session_error;
  int session_opens = 0;
  int agent_failures = 0;  // registrations to refuse first
  int agent_registrations = 0;
  // The handler from the last accepted registration; pair() calls it when a passkey is needed.
  PasskeyHandler agent;
  // Call names in order, taken from connect, disconnect, start_scan and stop_scan.
  std::vector<std::string> calls;

  // The default argument is evaluated anew at each call, so add() without arguments makes a
  // separate device, though with the same default address. The pointer is returned for later
  // scripting.
  std::shared_ptr<FakeDevice> add(std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>()) {
    devices.push_back(device);
    return device;
  }
  // The first device with the address wins; null when there is none.
  std::shared_ptr<FakeDevice> by_address(BleAddress address) {
    for (auto& d : devices)
      if (d->address == address) return d;
    return nullptr;
  }
  BleClientFactory factory();
};

class FakePeripheral final : public BlePeripheral {
 public:
  FakePeripheral(FakeWorld* w, std::shared_ptr<FakeDevice> d) : w_(w), d_(std::move(d)) {}
  std::string object_path() const override { return d_->path; }
  BleAddress address() const override { return d_->address; }
  asio::awaitable<ClientResult<std::optional<BlePeripheralProperties>>> properties() override {
    if (d_->properties_fail) co_return std::unexpected(std::string("properties unreadable"));
    co_return d_->properties;
  }
  // A failing attempt removes one queued error. With two queued, calls one and two fail and the
  // third succeeds.
  asio::awaitable<ClientResult<void>> connect() override {
    w_->calls.push_back("connect");
    if (!d_->connect_errors.empty()) {
      std::string e = d_->connect_errors.front();
      d_->connect_errors.pop_front();
      d_->connected = d_->report_connected;
      co_return std::unexpected(e);
    }
    d_->connected = d_->connected_after_connect;
    co_return ClientResult<void>{};
  }
  asio::awaitable<ClientResult<bool>> is_connected() override { co_return d_->connected; }
  // Dropping the sender ends the notification stream, as the loss of a real link would.
  asio::awaitable<ClientResult<void>> disconnect() override {
    w_->calls.push_back("disconnect");
    d_->connected = false;
    d_->notify.reset();
    co_return ClientResult<void>{};
  }
  asio::awaitable<ClientResult<void>> discover_services() override {
    if (!d_->discover_error.empty()) co_return std::unexpected(d_->discover_error);
    co_return ClientResult<void>{};
  }
  std::vector<BleCharacteristic> characteristics() override { return d_->characteristics; }
  asio::awaitable<ClientResult<void>> subscribe(const BleCharacteristic&) override {
    if (!d_->subscribe_error.empty()) co_return std::unexpected(d_->subscribe_error);
    co_return ClientResult<void>{};
  }
  // The characteristic is compared before the write budget, so a write to the wrong one uses none
  // of it and leaves no record.
  asio::awaitable<ClientResult<void>> write_command(const BleCharacteristic& c, base::ByteSpan value) override {
    if (c.uuid != d_->rx_uuid) co_return std::unexpected(std::string("not the RX characteristic"));
    if (d_->writes_before_failure == 0) co_return std::unexpected(std::string("write refused"));
    // Starting from 2, two writes pass (2, 1, 0) and the later ones are refused; -1 meets neither
    // condition and is left alone.
    if (d_->writes_before_failure > 0) --d_->writes_before_failure;
    d_->writes.emplace_back(value.begin(), value.end());
    co_return ClientResult<void>{};
  }
  // A new stream replaces the previous sender, so a test should use `notify` after the stream it
  // means to feed has been opened.
  asio::awaitable<ClientResult<base::Receiver<BleNotification>>> notifications() override {
    if (!d_->stream_error.empty()) co_return std::unexpected(d_->stream_error);
    auto [tx, rx] = base::channel<BleNotification>(kBleNotificationQueue);
    d_->notify = std::move(tx);
    co_return std::move(rx);
  }

 private:
  FakeWorld* w_;
  std::shared_ptr<FakeDevice> d_;
};

class FakeAdapter final : public BleAdapter {
 public:
  explicit FakeAdapter(FakeWorld* w) : w_(w) {}
  asio::awaitable<ClientResult<void>> start_scan() override {
    // Noted before the error is looked at, so a refused scan appears in `calls` too.
    w_->calls.push_back("start_scan");
    if (!w_->scan_error.empty()) co_return std::unexpected(w_->scan_error);
    co_return ClientResult<void>{};
  }
  asio::awaitable<ClientResult<void>> stop_scan() override {
    w_->calls.push_back("stop_scan");
    co_return ClientResult<void>{};
  }
  // The wrappers are new at each listing but the devices behind them are not, so connection state
  // carries over. The list keeps the order of `devices`, on which the automatic choice depends.
  asio::awaitable<ClientResult<std::vector<BlePeripheralPtr>>> peripherals() override {
    if (!w_->list_error.empty()) co_return std::unexpected(w_->list_error);
    std::vector<BlePeripheralPtr> out;
    for (auto& d : w_->devices) out.push_back(std::make_shared<FakePeripheral>(w_, d));
    co_return out;
  }

 private:
  FakeWorld* w_;
};

class FakeManager final : public BleManager {
 public:
  explicit FakeManager(FakeWorld* w) : w_(w) {}
  asio::awaitable<ClientResult<std::vector<BleAdapterPtr>>> adapters() override {
    std::vector<BleAdapterPtr> out;
    // The adapters share one world and therefore list the same devices.
    for (size_t i = 0; i < w_->adapter_count; ++i) out.push_back(std::make_shared<FakeAdapter>(w_));
    co_return out;
  }

 private:
  FakeWorld* w_;
};

class FakeSession final : public BluezSession {
 public:
  explicit FakeSession(FakeWorld* w) : w_(w) {}
  asio::awaitable<ClientResult<std::string>> default_adapter() override { co_return std::string("hci0"); }
  // The address text serves as the device handle, which find() parses back for the other session
  // calls.
  asio::awaitable<ClientResult<std::string>> device(const std::string&, BleAddress address) override {
    if (!w_->by_address(address)) co_return std::unexpected(std::string("no such device"));
    co_return ble_address_text(address);
  }
  asio::awaitable<ClientResult<bool>> paired(const std::string& device) override {
    auto d = find(device);
    if (d->paired_read_fails) co_return std::unexpected(std::string("property unreadable"));
    co_return d->paired;
  }
  // Refused registrations are counted as well. With one scripted failure, a caller that tries
  // again until accepted leaves the count at 2.
  asio::awaitable<ClientResult<void>> register_agent(PasskeyHandler handler) override {
    ++w_->agent_registrations;
    if (w_->agent_failures > 0) {
      --w_->agent_failures;
      co_return std::unexpected(std::string("org.bluez.Error.AlreadyExists"));
    }
    w_->agent = std::move(handler);
    co_return ClientResult<void>{};
  }
  // Sets `paired` when no passkey is required or the agent returns the right one; refusals and
  // wrong passkeys leave it unchanged.
  asio::awaitable<ClientResult<void>> pair(const std::string& device) override {
    auto d = find(device);
    ++d->pair_calls;
    if (d->pair_hangs) {
      // Far longer than the fixture's default limit of 10 minutes, so a test gets past this by the
      // caller's own timeout or cancellation.
      co_await w_->timers->sleep_for(std::chrono::hours(24));
      co_return std::unexpected(std::string("never"));
    }
    if (d->passkey) {
      // The coroutine stays suspended here until the agent answers, which lets a test submit a
      // passkey or cancel in the meantime.
      auto answer = co_await w_->agent(d->address);
      if (!answer) co_return std::unexpected(std::string(answer.error() == PasskeyRefusal::Canceled
                                                             ? "org.bluez.Error.AuthenticationCanceled"
                                                             : "org.bluez.Error.AuthenticationRejected"));
      if (*answer != *d->passkey) co_return std::unexpected(std::string("org.bluez.Error.AuthenticationFailed"));
    }
    d->paired = true;
    co_return ClientResult<void>{};
  }
  // Counts the request and nothing more; it does not wake a pair() that is waiting.
  void cancel_pairing(const std::string& device) override { ++find(device)->cancel_pairing_calls; }

 private:
  // Requires a handle that device() returned, for a device that is still in the world.
  std::shared_ptr<FakeDevice> find(const std::string& device) {
    auto address = parse_ble_address(device);
    return w_->by_address(*address);
  }
  FakeWorld* w_;
};

// Defined down here because the lambdas create FakeManager and FakeSession, which must be complete
// types by then.
inline BleClientFactory FakeWorld::factory() {
  return BleClientFactory{
      .open_manager = [this]() -> asio::awaitable<ClientResult<BleManagerPtr>> {
        if (!manager_error.empty()) co_return std::unexpected(manager_error);
        co_return std::make_shared<FakeManager>(this);
      },
      .open_session = [this]() -> asio::awaitable<ClientResult<BluezSessionPtr>> {
        // Counted before the error check, so failed openings are included.
        ++session_opens;
        if (!session_error.empty()) co_return std::unexpected(session_error);
        co_return std::make_shared<FakeSession>(this);
      }};
}


// One context on a manual clock over a fake world, run on the test's thread.
struct BleFixture {
  // Declaration order matters: the world refers to the timers, the context to both, and `diag`
  // subscribes to the context before a test can make it emit anything.
  base::ManualTimers timers;
  FakeWorld world{timers};
  BluetoothContext context{world.factory(), timers};
  base::BroadcastReceiver<std::string> diag = context.subscribe_diag();
  std::vector<std::string> lines;
  asio::io_context io;  // last: its pending frames go before what they point to

  // Runs what is ready, then moves time on in `step`s until `done()` holds or `limit` passed.
  template <typename Done>
  bool run_until(Done done, base::MonoDuration limit = std::chrono::minutes(10),
                 base::MonoDuration step = std::chrono::milliseconds(50)) {
    // Ready work runs before `done()` is asked, and `done()` before the limit is compared, so a
    // task that ends exactly at the limit still counts. Time moves in whole steps, so a timer due
    // between two steps is noticed at the later one.
    const base::MonoInstant end = timers.now() + limit;
    for (;;) {
      base::async_test::run_ready(io);
      collect();
      if (done()) return true;
      if (timers.now() >= end) return false;
      timers.advance(step);
    }
  }
  // Moves time on by `d` in steps, running what becomes ready.
  void pass(base::MonoDuration d) {
    // The condition is never true, so the limit ends the run. Time is rounded up to whole steps:
    // 120 ms becomes 150 ms.
    run_until([] { return false; }, d);
  }
  template <typename T>
  T finish(base::async_test::Pending<T>& pending, base::MonoDuration limit = std::chrono::minutes(10)) {
    // Throwing turns a task that is stuck into a test failure instead of an endless loop.
    if (!run_until([&] { return pending.ready(); }, limit)) throw std::runtime_error("task did not end");
    return pending.get();
  }
  template <typename T>
  base::async_test::Pending<T> start(asio::awaitable<T> task) {
    return base::async_test::start(io, std::move(task));
  }
  void collect() {
    while (auto line = diag.try_recv()) lines.push_back(std::move(*line));
  }
  // Looks for a substring in the lines collected since the test last cleared them.
  bool saw(std::string_view text) const {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Counts matching lines, not repeated matches within one line.
  size_t count(std::string_view text) const {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

}  // namespace rns::iface::ble::testing
