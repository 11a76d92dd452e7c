// The client over GDBus. Each bus object owns a private connection to the system bus and one
// GLib main-context thread on which every D-Bus call starts and every reply and signal
// arrives; results reach the awaiting coroutine through a one-shot channel.

#include "rns-interface/ble/bluez/bluez_client.hpp"

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "rns-interface/ble/rnode/address.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rns::iface::ble::bluez {

// Named, not anonymous: unity batches join this file with the other BlueZ sources.
namespace client_impl {

constexpr const char* kBluezTarget = "rns_interface::ble_rnode";
constexpr const char* kBluezService = "org.bluez";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
// Milliseconds a D-Bus call may wait for its reply before GLib fails it with a time-out error. It
// is the default of Bus::call; pairing overrides it because it waits for a person.
constexpr int kCallTimeoutMs = 30000;
// Bounds the polling in discover_services. The limit is checked between property reads, so a read
// that hangs can still add up to its own 30 s call time-out on top.
constexpr std::chrono::seconds kServicesResolveLimit{10};

using VariantPtr = std::shared_ptr<GVariant>;

// Takes over a reference the caller already owns and adds none, so it fits the results of GLib
// functions that return a full reference. Null gives an empty pointer. A floating value must go
// through sink instead.
VariantPtr adopt(GVariant* v) { return v ? VariantPtr(v, g_variant_unref) : nullptr; }
// Turns the floating reference of a freshly built variant into an owned one. Call parameters need
// this: they wait in a posted task before GLib sees them, and the call then leaves the owned
// reference to the shared pointer rather than consuming it.
VariantPtr sink(GVariant* v) { return adopt(g_variant_ref_sink(v)); }

// Consumes `error`: it is freed here, so a caller must neither use nor free it afterwards. An
// error sent by the remote side becomes "name: message", for example "org.bluez.Error.Failed:
// reason", while a local one gives its message alone.
std::string gerror_text(GError* error) {
  std::string text;
  if (g_dbus_error_is_remote_error(error)) {
    // The name is read before the strip, because for error names GLib has no mapping for, it is
    // found only in the message prefix that the next call removes.
    char* remote = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    text = std::string(remote ? remote : "") + ": " + (error->message ? error->message : "");
    g_free(remote);
  } else {
    text = error->message ? error->message : "unknown error";
  }
  g_error_free(error);
  return text;
}

// A private system-bus connection with its GLib thread.
class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // The context and the loop exist before the thread starts, so a task posted right after
  // construction is queued on the context and runs as soon as the loop does.
  Bus() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // The thread keeps its own references: the bus may be released on this very thread.
    thread_ = std::thread([context = g_main_context_ref(context_), loop = g_main_loop_ref(loop_)] {
      // GLib delivers the callbacks of asynchronous calls and signal subscriptions to the context
      // that is thread-default where they were started. Making this context the default is what
      // brings replies and signals back to this thread, and so lets the state used there go
      // without locks.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    });
  }
  // Runs when the last BusPtr goes, which may be on any thread, the bus thread included. Posted
  // tasks hold a BusPtr of their own while they use the connection, so none of them is still
  // waiting at this point. The closing task holds raw pointers, not the bus, since no new shared
  // pointer can be made from here.
  ~Bus() {
    // Closed on the bus thread before its loop ends, and released there: a connection left to
    // be finalized while GLib's shared D-Bus worker thread still reads from it has crashed
    // that thread.
    // The data of the exported objects goes only after the connection.
    std::vector<std::shared_ptr<void>> kept;
    {
      std::lock_guard lock(kept_mutex_);
      kept.swap(kept_);
    }
    // The task uses raw context and loop pointers; the references held by the thread keep both
    // valid until the loop has returned. Taking the connection out of the member leaves the task
    // as its one owner.
    post([connection = std::exchange(connection_, nullptr), context = context_, loop = loop_,
          kept = std::move(kept)]() mutable {
      if (connection) {
        // The synchronous close flushes and closes before the reference is dropped. Its error is
        // ignored, as nothing is left to do with the connection in either case.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
      }
      kept.clear();
      // GLib hands back the data of ended signal subscriptions through idle sources on this
      // context, queued just now or by a task posted just before: they run before the loop ends.
      // Not under ThreadSanitizer, which cannot see GLib's own locks: the calls the close failed
      // complete here too, and their errors, made on GLib's worker thread, would show as races.
#ifndef __SANITIZE_THREAD__
      while (g_main_context_iteration(context, FALSE)) {
      }
#else
      (void)context;
#endif
      // Quitting from within a task guarantees that the loop is already running. A quit issued
      // from another thread before g_main_loop_run had begun would be lost, and the join below
      // would then wait for ever.
      g_main_loop_quit(loop);
    });
    // A task or a reply callback can hold the last BusPtr, and then this destructor runs on the
    // bus thread itself. A thread cannot join itself, so it is detached and ends on its own
    // references once the loop returns. On another thread the join makes sure that the closing
    // task is done.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Runs `fn` once on the bus thread. Called from another thread it queues the task and returns at
  // once, and tasks queued this way run in the order they were posted. Called on the bus thread
  // itself, GLib runs the task inline before post returns, so a caller there must be ready for its
  // effects.
  void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    // GLib's own locks are invisible to ThreadSanitizer (the library is not instrumented): this
    // release/acquire pair makes the hand-off of the task to the GLib thread visible to it.
    handoff().fetch_add(1, std::memory_order_release);
    // The boxed function is freed by the destroy notify rather than by the callback, so it is
    // released also when the source is destroyed without having run.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (void)handoff().load(std::memory_order_acquire);
          (*static_cast<std::function<void()>*>(p))();
          // Removes the source after a single run; any other answer would run the task again on
          // the next turn of the loop.
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Opens the connection on the GLib thread (DBUS_SYSTEM_BUS_ADDRESS when set).
  asio::awaitable<ClientResult<void>> open(std::optional<std::string> bus_address) {
    // The coroutine waits on the receiver while the bus thread sends the result. A std::function
    // must be copyable, so the sender travels in a shared pointer and the closure can be copied
    // whatever the sender itself allows.
    auto [tx, rx] = base::oneshot<ClientResult<void>>();
    auto sender = std::make_shared<base::OneshotSender<ClientResult<void>>>(std::move(tx));
    // The address lookup and the connection set-up are blocking calls. Run here they block only
    // this bus's thread, not the executor of the awaiting coroutine. Holding `self` keeps the bus
    // alive until the task is done.
    post([self = shared_from_this(), sender, bus_address] {
      GError* error = nullptr;
      // Both branches yield a string that g_free releases. Only the lookup can give null, and it
      // then sets `error`, which the branch below turns into text.
      char* address = bus_address ? g_strdup(bus_address->c_str())
                                  : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
      if (!address) {
        (void)sender->send(std::unexpected(gerror_text(error)));
        return;
      }
      // Message-bus mode makes GLib perform the Hello exchange and obtain a unique name; without
      // it the bus daemon would not route calls or signals for this connection.
      self->connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
      if (!self->connection_) {
        (void)sender->send(std::unexpected(gerror_text(error)));
        return;
      }
      // With exit-on-close set, GLib would end the process with SIGTERM when the bus goes away.
      // Here a lost bus only makes later calls fail.
      g_dbus_connection_set_exit_on_close(self->connection_, FALSE);
      (void)sender->send(ClientResult<void>{});
    });
    auto got = co_await rx.recv();
    // Two failures are kept apart: no result at all, because the sender was lost, and a result
    // that itself carries an error, which is passed on below unchanged.
    if (!got) co_return std::unexpected(std::string("bus thread ended"));
    co_return std::move(*got);
  }

  // One method call on org.bluez; the reply's tuple.
  asio::awaitable<ClientResult<VariantPtr>> call(std::string path, std::string iface, std::string method,
                                                 VariantPtr params, int timeout_ms = kCallTimeoutMs) {
    auto [tx, rx] = base::oneshot<ClientResult<VariantPtr>>();
    // The sender goes through GLib's untyped user data as an owning raw pointer. GLib runs the
    // completion callback once for a call, with its reply, an error or the time-out, and the
    // callback takes the ownership back.
    auto* sender = new base::OneshotSender<ClientResult<VariantPtr>>(std::move(tx));
    // Arguments are captured by value because the task runs after this statement has returned.
    // GLib builds the message during the call, so the character pointers need to hold only until
    // then. A null `params` stands for a method without arguments.
    post([self = shared_from_this(), path, iface, method, params, timeout_ms, sender] {
      g_dbus_connection_call(
          self->connection_, kBluezService, path.c_str(), iface.c_str(), method.c_str(), params.get(), nullptr,
          G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            // Reclaims the sender allocated in call(), so both branches below free it once the
            // result has been sent.
            std::unique_ptr<base::OneshotSender<ClientResult<VariantPtr>>> reply(
                static_cast<base::OneshotSender<ClientResult<VariantPtr>>*>(data));
            GError* error = nullptr;
            // Returns a full reference or null with `error` set. Each case is consumed here: the
            // value by adopt, the error by gerror_text.
            GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!value)
              (void)reply->send(std::unexpected(gerror_text(error)));
            else
              (void)reply->send(adopt(value));
          },
          sender);
    });
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(std::string("bus thread ended"));
    co_return std::move(*got);
  }

  // A call whose outcome nobody waits for.
  void call_detached(std::string path, std::string iface, std::string method) {
    // With no completion callback GLib marks the message as needing no reply, so a failure of the
    // method is not reported anywhere. Use it only where the outcome shows by other means, as with
    // CancelPairing, whose effect reaches the pending Pair call.
    post([self = shared_from_this(), path, iface, method] {
      g_dbus_connection_call(self->connection_, kBluezService, path.c_str(), iface.c_str(), method.c_str(), nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
    });
  }

  // A borrowed pointer, null until open() has succeeded. Call it from a task on the bus thread:
  // the member is written there without a lock, and the pointer stays valid only while the bus
  // lives.
  GDBusConnection* connection() const { return connection_; }

  // Data of an object exported on the connection lives as long as the bus: GLib would free it
  // from an idle callback on the bus thread, which never runs once the loop has stopped.
  void keep(std::shared_ptr<void> data) {
    // The lock is needed because the destructor takes the list on whatever thread releases the
    // bus, while this runs on the bus thread. Data that itself holds a BusPtr must not be handed
    // over: the two would keep each other alive.
    std::lock_guard lock(kept_mutex_);
    kept_.push_back(std::move(data));
  }

 private:
  // One counter serves all buses of the process. Its number means nothing; only the memory
  // ordering of the accesses counts.
  static std::atomic<uint64_t>& handoff() {
    static std::atomic<uint64_t> counter{0};
    return counter;
  }

  // Declared before loop_, because members are initialised in declaration order and the loop is
  // created from the context.
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;  // set and used on the GLib thread
  std::thread thread_;
  std::mutex kept_mutex_;
  std::vector<std::shared_ptr<void>> kept_;  // released after the thread and the connection
};
using BusPtr = std::shared_ptr<Bus>;

// One object of BlueZ's tree: its interfaces and their properties.
using PropertyMap = std::map<std::string, VariantPtr>;
// A snapshot taken from one GetManagedObjects reply; later changes in the daemon do not reach it.
// Pointers returned by find lead into the maps, so they hold only while the tree they came from
// does.
struct BluezObject {
  std::map<std::string, PropertyMap> interfaces;
  const PropertyMap* find(const char* iface) const {
    auto it = interfaces.find(iface);
    return it == interfaces.end() ? nullptr : &it->second;
  }
};
using ObjectTree = std::map<std::string, BluezObject>;

// A property of the given type; absent when missing or of another type.
VariantPtr typed(const PropertyMap* props, const char* name, const char* type) {
  // Null is accepted so that the result of BluezObject::find can be passed on directly: a missing
  // interface then reads like a missing property.
  if (!props) return nullptr;
  auto it = props->find(name);
  // The type is checked here because GLib's typed getters demand a value of the right type.
  // Callers can therefore read the returned value without a check of their own.
  if (it == props->end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE(type))) return nullptr;
  return it->second;
}
// Accepts a plain string as well as an object path, since properties such as "Adapter" and
// "Service" hold paths (type "o") while "UUID" and "Name" hold strings (type "s"). The same GLib
// getter reads both.
std::optional<std::string> string_property(const PropertyMap* props, const char* name) {
  auto v = typed(props, name, "s");
  if (!v) v = typed(props, name, "o");
  if (!v) return std::nullopt;
  return std::string(g_variant_get_string(v.get(), nullptr));
}
std::vector<std::string> strings_property(const PropertyMap* props, const char* name) {
  std::vector<std::string> out;
  auto v = typed(props, name, "as");
  if (!v) return out;
  gsize n = 0;
  // The returned array is new but its strings still belong to the variant. Each one is therefore
  // copied while `v` is alive, and only the array is freed.
  const gchar** items = g_variant_get_strv(v.get(), &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
  g_free(items);
  return out;
}

// "ServiceData" (a{sv}, each value a byte array): the entries whose key is a UUID.
std::map<Uuid, base::ByteVec> service_data_property(const PropertyMap* props) {
  std::map<Uuid, base::ByteVec> out;
  auto v = typed(props, "ServiceData", "a{sv}");
  if (!v) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, v.get());
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // In this format "&s" lends the key from the container, while "v" hands out a new reference to
  // the unboxed value, which has to be released on each turn.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    // Adopted before the key is examined, so the reference is dropped also when the entry is
    // skipped.
    VariantPtr held = adopt(value);
    auto uuid = parse_uuid(key);
    if (!uuid) continue;
    base::ByteVec bytes;
    // A value that is not a byte array does not drop the entry: its UUID is stored with no bytes,
    // so the key still shows that the service was announced.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("ay"))) {
      gsize n = 0;
      const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
      bytes.assign(data, data + n);
    }
    out[*uuid] = std::move(bytes);
  }
  return out;
}

// Fetches the whole object tree in one call and copies it into maps, from which adapters, devices
// and characteristics are then picked by interface name. Callers fetch it anew for each query, so
// they see the current state at the price of one round trip.
asio::awaitable<ClientResult<ObjectTree>> managed_objects(Bus& bus) {
  auto reply = co_await bus.call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr);
  if (!reply) co_return std::unexpected(reply.error());
  ObjectTree tree;
  VariantPtr objects = adopt(g_variant_get_child_value(reply->get(), 0));
  // The type is verified once for the entire reply, which is what allows the nested loops to use
  // fixed format strings without checking each level.
  if (!g_variant_is_of_type(objects.get(), G_VARIANT_TYPE("a{oa{sa{sv}}}")))
    co_return std::unexpected(std::string("unexpected GetManagedObjects reply"));
  GVariantIter objects_iter;
  g_variant_iter_init(&objects_iter, objects.get());
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  // "&o" lends the path, whereas "@" hands out a new reference to the inner dictionary, so the
  // loop body must release it at its end. The loops over interfaces and properties below follow
  // the same rule.
  while (g_variant_iter_next(&objects_iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    // Creates the entry even if the object turns out to have no interfaces; such an object is
    // simply not matched by any find.
    BluezObject& object = tree[path];
    GVariantIter iface_iter;
    g_variant_iter_init(&iface_iter, interfaces);
    const gchar* iface = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iface_iter, "{&s@a{sv}}", &iface, &props)) {
      PropertyMap& map = object.interfaces[iface];
      GVariantIter prop_iter;
      g_variant_iter_init(&prop_iter, props);
      const gchar* name = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&prop_iter, "{&sv}", &name, &value)) map[name] = adopt(value);
      g_variant_unref(props);
    }
    g_variant_unref(interfaces);
  }
  co_return tree;
}

asio::awaitable<ClientResult<VariantPtr>> get_property(Bus& bus, const std::string& path, const char* iface,
                                                       const char* name, const char* type) {
  // Reads the property from the daemon through Properties.Get, unlike typed(), which looks into a
  // tree fetched earlier. The polling in discover_services depends on this.
  auto reply = co_await bus.call(path, kPropsIface, "Get", sink(g_variant_new("(ss)", iface, name)));
  if (!reply) co_return std::unexpected(reply.error());
  GVariant* boxed = nullptr;
  // The reply is a tuple around a boxed value, as in (<true>,); this opens both and hands out a
  // new reference, which adopt takes over.
  g_variant_get(reply->get(), "(v)", &boxed);
  VariantPtr value = adopt(boxed);
  // An unexpected type becomes an error result, so callers can use the getter for the type they
  // asked for straight away.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE(type)))
    co_return std::unexpected(fmt::format("{} has type {}", name, g_variant_get_type_string(value.get())));
  co_return value;
}

// Builds the path BlueZ gives a device. With adapter "hci0" and the address text
// "AA:BB:CC:DD:EE:FF" the result is "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF". Nothing is looked up
// here; whether such an object exists is for the caller to check.
std::string device_path(const std::string& adapter, BleAddress address) {
  std::string text = ble_address_text(address);
  std::ranges::replace(text, ':', '_');
  return "/org/bluez/" + adapter + "/dev_" + text;
}

// Maps BlueZ's flag names to property bits and joins them with OR, so order and repetition do not
// matter: "read", "notify", "read" gives kRead | kNotify. Names outside the table add no bit.
uint8_t flag_bits(const std::vector<std::string>& flags) {
  static const std::pair<const char*, uint8_t> kFlags[] = {
      {"broadcast", gatt_prop::kBroadcast},
      {"read", gatt_prop::kRead},
      {"write-without-response", gatt_prop::kWriteWithoutResponse},
      {"write", gatt_prop::kWrite},
      {"notify", gatt_prop::kNotify},
      {"indicate", gatt_prop::kIndicate},
      {"authenticated-signed-writes", gatt_prop::kAuthenticatedSignedWrites},
      {"extended-properties", gatt_prop::kExtendedProperties}};
  uint8_t bits = 0;
  for (const auto& flag : flags)
    for (const auto& [name, bit] : kFlags)
      if (flag == name) bits |= bit;
  return bits;
}

ClientResult<void> ok() { return ClientResult<void>{}; }

// Notifications of one device, filled on the GLib thread.
// Touched only on the GLib thread.
struct NotificationFeed {
  // Null until the subscribing task of notifications() has run; close() does not use it before
  // then, as the subscription id is still 0.
  GDBusConnection* connection = nullptr;  // outlived by the bus that owns it
  std::string device;
  std::map<std::string, Uuid> characteristics;  // path -> UUID
  // Absent once the feed is closed. The signal handler tests it first, since a signal that was
  // already queued may still arrive after the subscription has ended.
  std::optional<base::Sender<BleNotification>> sender;
  guint subscription = 0;

  // Can be called repeatedly: the id is swapped for 0 before the unsubscribe, so that happens at
  // most once. Dropping the sender is what ends the stream for the receiver. Calling it from
  // within the signal handler works because GLib frees the handler's data later, from an idle
  // source, so the feed outlives the call.
  void close() {
    sender.reset();
    const guint id = std::exchange(subscription, 0);
    if (id) g_dbus_connection_signal_unsubscribe(connection, id);
  }
};
using FeedPtr = std::shared_ptr<NotificationFeed>;

// Receives the PropertiesChanged signals of the whole daemon, as the subscription names no path,
// and filters them here. Two kinds matter: the device losing its connection, which closes the
// feed, and a new "Value" of a known characteristic, which is forwarded with its UUID.
void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  NotificationFeed* feed = static_cast<FeedPtr*>(data)->get();
  if (!feed->sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const gchar* iface = nullptr;
  GVariant* changed = nullptr;
  // "&s" lends the interface name and "@a{sv}" hands out a reference that is adopted below. The
  // null in third place skips the list of invalidated properties.
  g_variant_get(parameters, "(&s@a{sv}@as)", &iface, &changed, nullptr);
  VariantPtr changed_ptr = adopt(changed);
  if (feed->device == path && std::string_view(iface) == kDeviceIface) {
    gboolean connected = TRUE;
    // The lookup fails when the signal does not mention "Connected", for example on a change of
    // RSSI alone, and the feed then stays open. Only an explicit false closes it.
    if (g_variant_lookup(changed, "Connected", "b", &connected) && !connected) feed->close();
    return;
  }
  // Paths are matched against the table copied when the feed was made, so characteristics of other
  // devices, or ones discovered later, are ignored.
  auto it = feed->characteristics.find(path);
  if (it == feed->characteristics.end() || std::string_view(iface) != kCharIface) return;
  VariantPtr value = adopt(g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE("ay")));
  if (!value) return;  // absent, or not bytes
  gsize n = 0;
  const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(value.get(), &n, 1));
  // A non-blocking send, because waiting here would hold up the replies and signals of the entire
  // bus. A slow reader thus loses the newest notification, with a warning, while a reader that is
  // gone closes the feed.
  auto sent = feed->sender->try_send(BleNotification{it->second, base::ByteVec(bytes, bytes + n)});
  if (!sent && sent.error().is_closed())
    feed->close();
  else if (!sent)
    BASE_LOG(warn, kBluezTarget, "BLE notification dropped: queue full");
}

// One remote device, addressed by its object path. The usual order is connect, discover_services,
// then notifications and subscribe: the characteristic list is empty before discovery, and the
// feed copies that list when it is created. The advertised properties are a snapshot from the
// listing that produced the object.
class BluezPeripheral final : public BlePeripheral {
 public:
  BluezPeripheral(BusPtr bus, std::string path, BleAddress address, std::optional<BlePeripheralProperties> props)
      : bus_(std::move(bus)), path_(std::move(path)), address_(address), props_(std::move(props)) {}
  // Only posts the closing of the feed and does not wait for it; the task holds the bus and the
  // feed until it has run.
  ~BluezPeripheral() override { close_feed(); }
  BluezPeripheral(const BluezPeripheral&) = delete;
  BluezPeripheral& operator=(const BluezPeripheral&) = delete;

  std::string object_path() const override { return path_; }
  BleAddress address() const override { return address_; }
  asio::awaitable<ClientResult<std::optional<BlePeripheralProperties>>> properties() override { co_return props_; }
  asio::awaitable<ClientResult<void>> connect() override {
    auto reply = co_await bus_->call(path_, kDeviceIface, "Connect", nullptr);
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  asio::awaitable<ClientResult<bool>> is_connected() override {
    auto value = co_await get_property(*bus_, path_, kDeviceIface, "Connected", "b");
    if (!value) co_return std::unexpected(value.error());
    co_return g_variant_get_boolean(value->get()) != FALSE;
  }
  asio::awaitable<ClientResult<void>> disconnect() override {
    auto reply = co_await bus_->call(path_, kDeviceIface, "Disconnect", nullptr);
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  // BlueZ resolves services by itself after a connection, so this waits for its "ServicesResolved"
  // flag, polling every 100 ms for about 10 s, and then reads the characteristics out of the
  // object tree.
  asio::awaitable<ClientResult<void>> discover_services() override {
    base::TimerSource& timers = base::steady_timers();
    const base::MonoInstant limit = timers.now() + kServicesResolveLimit;
    for (;;) {
      auto resolved = co_await get_property(*bus_, path_, kDeviceIface, "ServicesResolved", "b");
      if (!resolved) co_return std::unexpected(resolved.error());
      // Tested before the time limit, so a flag that turns true during the last pause still counts
      // as success.
      if (g_variant_get_boolean(resolved->get())) break;
      if (timers.now() >= limit) co_return std::unexpected(std::string("services not resolved"));
      co_await timers.sleep_for(std::chrono::milliseconds(100));
    }
    auto tree = co_await managed_objects(*bus_);
    if (!tree) co_return std::unexpected(tree.error());
    // Cleared only after the tree has arrived, so a failed discovery leaves the previous list in
    // place.
    characteristics_.clear();
    // The trailing slash restricts the match to objects below this device: with "/a/dev_1/" the
    // path "/a/dev_12/service0" does not match, though it starts with "/a/dev_1".
    const std::string prefix = path_ + "/";
    for (const auto& [path, object] : *tree) {
      if (!path.starts_with(prefix)) continue;
      const PropertyMap* chr = object.find(kCharIface);
      if (!chr) continue;
      auto uuid = parse_uuid(string_property(chr, "UUID").value_or(""));
      if (!uuid) continue;
      // The handle is the characteristic's object path. subscribe and write_command use it as the
      // target of their calls, and notifications uses it as the key by which incoming signals are
      // matched.
      BleCharacteristic record{.uuid = *uuid, .properties = flag_bits(strings_property(chr, "Flags")), .handle = path};
      // The characteristic names its service by path, so the service's UUID takes a second lookup
      // in the same tree. If that fails the record is still kept, with its service field at the
      // default.
      if (auto service_path = string_property(chr, "Service")) {
        auto service = tree->find(*service_path);
        if (service != tree->end())
          if (auto service_uuid = parse_uuid(string_property(service->second.find(kServiceIface), "UUID").value_or("")))
            record.service = *service_uuid;
      }
      characteristics_.push_back(std::move(record));
    }
    co_return ok();
  }
  std::vector<BleCharacteristic> characteristics() override { return characteristics_; }
  asio::awaitable<ClientResult<void>> subscribe(const BleCharacteristic& characteristic) override {
    auto reply = co_await bus_->call(characteristic.handle, kCharIface, "StartNotify", nullptr);
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  asio::awaitable<ClientResult<void>> write_command(const BleCharacteristic& characteristic,
                                                   base::ByteSpan value) override {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // The "command" type asks BlueZ for a write without response, so success means the daemon
    // accepted the value, not that the device confirmed it.
    g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("command"));
    // Copies the bytes into the variant. The coroutine body starts only when awaited, so the
    // caller's buffer must stay valid until then, but it is no longer needed once the call is
    // under way.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
    VariantPtr params = sink(g_variant_new("(@ay@a{sv})", bytes, g_variant_builder_end(&options)));
    auto reply = co_await bus_->call(characteristic.handle, kCharIface, "WriteValue", params);
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  asio::awaitable<ClientResult<base::Receiver<BleNotification>>> notifications() override {
    auto [tx, rx] = base::channel<BleNotification>(kBleNotificationQueue);
    // A peripheral has one feed at a time: the receiver of an earlier call sees its stream end.
    // Its closing is posted before the new subscription, so the two run in that order.
    close_feed();
    auto feed = std::make_shared<NotificationFeed>();
    feed->device = path_;
    feed->sender = std::move(tx);
    // Copied here, before the feed is shared with the bus thread; after the post below only that
    // thread touches it.
    for (const auto& c : characteristics_) feed->characteristics[c.handle] = c.uuid;
    feed_ = feed;
    auto [done_tx, done_rx] = base::oneshot<bool>();
    auto done = std::make_shared<base::OneshotSender<bool>>(std::move(done_tx));
    bus_->post([bus = bus_, feed, done] {
      feed->connection = bus->connection();
      // The handler's data is a heap-allocated FeedPtr, which keeps the feed alive on its own
      // account. The destroy notify deletes it after the subscription has ended, even if the
      // peripheral is long gone.
      feed->subscription = g_dbus_connection_signal_subscribe(
          feed->connection, kBluezService, kPropsIface, "PropertiesChanged", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, new FeedPtr(feed),
          [](gpointer p) { delete static_cast<FeedPtr*>(p); });
      (void)done->send(true);
    });
    (void)co_await done_rx.recv();
    // Reached only after the subscription is in place, so a StartNotify issued after this returns
    // cannot have its first values missed.
    co_return std::move(rx);
  }

 private:
  BusPtr bus_;
  std::string path_;
  BleAddress address_;
  std::optional<BlePeripheralProperties> props_;
  std::vector<BleCharacteristic> characteristics_;
  FeedPtr feed_;

  void close_feed() {
    if (!feed_) return;
    // The feed is handed to the bus thread because its fields may be used only there. The task
    // also keeps the bus alive, so the unsubscribe still finds its connection.
    bus_->post([bus = bus_, feed = std::move(feed_)] { feed->close(); });
    feed_.reset();
  }
};

class BluezAdapter final : public BleAdapter {
 public:
  BluezAdapter(BusPtr bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
  asio::awaitable<ClientResult<void>> start_scan() override {
    // An empty filter replaces whatever this connection had set before, so discovery starts with
    // BlueZ's defaults. An error here prevents the scan from being started.
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    VariantPtr params = sink(g_variant_new("(@a{sv})", g_variant_builder_end(&filter)));
    auto filtered = co_await bus_->call(path_, kAdapterIface, "SetDiscoveryFilter", params);
    if (!filtered) co_return std::unexpected(filtered.error());
    auto reply = co_await bus_->call(path_, kAdapterIface, "StartDiscovery", nullptr);
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  asio::awaitable<ClientResult<void>> stop_scan() override {
    auto reply = co_await bus_->call(path_, kAdapterIface, "StopDiscovery", nullptr);
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  // Reports the devices the daemon currently lists under this adapter, whether or not a scan is
  // running. It can be called repeatedly during a scan; each call returns fresh objects with the
  // properties of that moment.
  asio::awaitable<ClientResult<std::vector<BlePeripheralPtr>>> peripherals() override {
    auto tree = co_await managed_objects(*bus_);
    if (!tree) co_return std::unexpected(tree.error());
    std::vector<BlePeripheralPtr> out;
    for (const auto& [path, object] : *tree) {
      const PropertyMap* device = object.find(kDeviceIface);
      // The tree holds the devices of each adapter on the host, so those belonging to another one
      // are passed over.
      if (!device || string_property(device, "Adapter").value_or("") != path_) continue;
      // The object path serves as a fallback when there is no "Address" property, since it carries
      // the address as well. A device for which neither text parses is left out.
      auto address = parse_ble_address(string_property(device, "Address").value_or(path));
      if (!address) continue;
      BlePeripheralProperties props{.local_name = string_property(device, "Name"), .services = {}, .rssi = {}};
      for (const auto& text : strings_property(device, "UUIDs"))
        if (auto uuid = parse_uuid(text)) props.services.push_back(*uuid);
      // BlueZ gives the signal strength as a signed 16-bit value (type "n"). The field stays empty
      // when the property is missing, so callers can tell "not known" from a reading.
      if (auto rssi = typed(device, "RSSI", "n")) props.rssi = g_variant_get_int16(rssi.get());
      props.service_data = service_data_property(device);
      out.push_back(std::make_shared<BluezPeripheral>(bus_, path, *address, std::move(props)));
    }
    co_return out;
  }

 private:
  BusPtr bus_;
  std::string path_;
};

class BluezManager final : public BleManager {
 public:
  explicit BluezManager(BusPtr bus) : bus_(std::move(bus)) {}
  asio::awaitable<ClientResult<std::vector<BleAdapterPtr>>> adapters() override {
    auto tree = co_await managed_objects(*bus_);
    if (!tree) co_return std::unexpected(tree.error());
    std::vector<BleAdapterPtr> out;
    for (const auto& [path, object] : *tree)
      if (object.find(kAdapterIface)) out.push_back(std::make_shared<BluezAdapter>(bus_, path));
    co_return out;
  }

 private:
  BusPtr bus_;
};

constexpr const char* kAgentXml =
    "<node><interface name='org.bluez.Agent1'>"
    "<method name='Release'/>"
    "<method name='RequestPinCode'><arg type='o' direction='in'/><arg type='s' direction='out'/></method>"
    "<method name='DisplayPinCode'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='RequestPasskey'><arg type='o' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='DisplayPasskey'><arg type='o' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='q' direction='in'/></method>"
    "<method name='RequestConfirmation'><arg type='o' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='RequestAuthorization'><arg type='o' direction='in'/></method>"
    "<method name='AuthorizeService'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='Cancel'/>"
    "</interface></node>";

// Reached through a raw pointer by the exported agent object, so it has to live as long as the
// export does; Bus::keep sees to that. The executor is where the handler runs, away from the bus
// thread.
struct AgentState {
  PasskeyHandler handler;
  asio::any_io_executor executor;
};

// Serves the calls BlueZ makes to the agent during pairing. Only RequestPasskey leads to the
// handler; Release and Cancel are acknowledged, and the other methods are rejected at once so that
// the daemon does not wait for an answer.
void on_agent_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* agent = static_cast<AgentState*>(data);
  const std::string_view name(method);
  if (name == "Release" || name == "Cancel") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name != "RequestPasskey") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Rejected", "passkey entry only");
    return;
  }
  const gchar* device = nullptr;
  g_variant_get(parameters, "(&o)", &device);
  // BlueZ identifies the device by object path, from which the address is parsed. The string
  // belongs to the call's parameters and is not used beyond this function, while the address is
  // copied.
  auto address = parse_ble_address(device);
  if (!address) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Rejected", address.error().c_str());
    return;
  }
  // The answer is given after this function has returned. Each g_dbus_method_invocation_return
  // call consumes one reference, so the extra one keeps the invocation valid up to the unref that
  // ends the completion handler.
  g_object_ref(invocation);
  // The handler may wait for a person to type the passkey, so it runs on the agent's executor and
  // leaves the bus thread free for other traffic, a Cancel from the daemon among it.
  asio::co_spawn(agent->executor, agent->handler(*address),
                 [invocation](std::exception_ptr error, PasskeyAnswer answer) {
                   // The exception is tested first, because `answer` carries a result only when
                   // the handler returned normally. A passkey is sent as an unsigned 32-bit
                   // number, a cancelled entry as Canceled, and a throw or another refusal as
                   // Rejected.
                   if (!error && answer)
                     g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", *answer));
                   else if (!error && answer.error() == PasskeyRefusal::Canceled)
                     g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Canceled", "canceled");
                   else
                     g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Rejected", "rejected");
                   g_object_unref(invocation);
                 });
}

class Session final : public BluezSession {
 public:
  Session(BusPtr bus, asio::any_io_executor executor) : bus_(std::move(bus)), executor_(std::move(executor)) {}

  asio::awaitable<ClientResult<std::string>> default_adapter() override {
    auto tree = co_await managed_objects(*bus_);
    if (!tree) co_return std::unexpected(tree.error());
    std::vector<std::string> names;
    for (const auto& [path, object] : *tree)
      if (object.find(kAdapterIface)) names.push_back(path.substr(path.rfind('/') + 1));
    if (names.empty()) co_return std::unexpected(std::string("no Bluetooth adapter"));
    // "hci0" is preferred when present. Otherwise the first name in text order is taken, so among
    // "hci10" and "hci2" it is "hci10". The choice does not depend on the order of the daemon's
    // reply.
    if (std::ranges::find(names, "hci0") != names.end()) co_return std::string("hci0");
    std::ranges::sort(names);
    co_return names.front();
  }
  asio::awaitable<ClientResult<std::string>> device(const std::string& adapter, BleAddress address) override {
    const std::string path = device_path(adapter, address);
    auto tree = co_await managed_objects(*bus_);
    if (!tree) co_return std::unexpected(tree.error());
    // The computed path is returned only if BlueZ knows a device there, so a device that has never
    // been seen gives an error here rather than at the first call on it.
    auto it = tree->find(path);
    if (it == tree->end() || !it->second.find(kDeviceIface)) co_return std::unexpected("no device at " + path);
    co_return path;
  }
  asio::awaitable<ClientResult<bool>> paired(const std::string& device) override {
    auto value = co_await get_property(*bus_, device, kDeviceIface, "Paired", "b");
    if (!value) co_return std::unexpected(value.error());
    co_return g_variant_get_boolean(value->get()) != FALSE;
  }
  asio::awaitable<ClientResult<void>> register_agent(PasskeyHandler handler) override {
    // Shared by all sessions of the process, so each registration gets a path of its own. A second
    // export of the same interface at the same path on one connection would fail.
    static std::atomic<uint64_t> agents{0};
    const std::string path = fmt::format("/org/corvanta/bluez_agent{}", agents.fetch_add(1));
    auto state = std::make_shared<AgentState>(AgentState{std::move(handler), executor_});
    auto [tx, rx] = base::oneshot<ClientResult<void>>();
    auto sender = std::make_shared<base::OneshotSender<ClientResult<void>>>(std::move(tx));
    // The agent is exported before BlueZ is told about it, because the daemon may call the object
    // as soon as RegisterAgent has been accepted.
    bus_->post([bus = bus_, path, state, sender] {
      GError* error = nullptr;
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kAgentXml, &error);
      if (!info) {
        (void)sender->send(std::unexpected(gerror_text(error)));
        return;
      }
      static const GDBusInterfaceVTable vtable = {on_agent_call, nullptr, nullptr, {}};
      // Passes the state as a raw pointer without a destroy notify, so GLib neither owns nor frees
      // it.
      const guint id = g_dbus_connection_register_object(bus->connection(), path.c_str(), info->interfaces[0],
                                                         &vtable, state.get(), nullptr, &error);
      // The registration holds its own reference to the interface description, so the parsed
      // document can be let go whether or not the export succeeded.
      g_dbus_node_info_unref(info);
      if (!id) {
        (void)sender->send(std::unexpected(gerror_text(error)));
        return;
      }
      // Done on the bus thread in the same task as the export, so no agent call can be dispatched
      // before the bus holds the state.
      bus->keep(state);
      (void)sender->send(ClientResult<void>{});
    });
    auto exported = co_await rx.recv();
    if (!exported) co_return std::unexpected(std::string("bus thread ended"));
    if (!*exported) co_return std::unexpected(exported->error());
    // "KeyboardOnly" tells BlueZ that this side can type but not display, so passkey pairing asks
    // for the number through RequestPasskey, the one request on_agent_call answers with a value.
    auto reply = co_await bus_->call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent",
                                     sink(g_variant_new("(os)", path.c_str(), "KeyboardOnly")));
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  asio::awaitable<ClientResult<void>> pair(const std::string& device) override {
    // G_MAXINT means no time-out to GLib. Pair replies only when the pairing has finished, and
    // with a person entering the passkey that can exceed the usual 30 s. cancel_pairing is the way
    // to end it early.
    auto reply = co_await bus_->call(device, kDeviceIface, "Pair", nullptr, G_MAXINT);
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  void cancel_pairing(const std::string& device) override { bus_->call_detached(device, kDeviceIface, "CancelPairing"); }

 private:
  BusPtr bus_;
  asio::any_io_executor executor_;
};

// ---- the mesh's GATT server ----

constexpr const char* kGattAppXml =
    "<node>"
    "<interface name='org.freedesktop.DBus.ObjectManager'>"
    "<method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method>"
    "</interface>"
    "<interface name='org.bluez.GattService1'>"
    "<property name='UUID' type='s' access='read'/><property name='Primary' type='b' access='read'/>"
    "</interface>"
    "<interface name='org.bluez.GattCharacteristic1'>"
    "<method name='WriteValue'><arg type='ay' direction='in'/><arg type='a{sv}' direction='in'/></method>"
    "<method name='StartNotify'/><method name='StopNotify'/>"
    "<property name='UUID' type='s' access='read'/><property name='Service' type='o' access='read'/>"
    "<property name='Flags' type='as' access='read'/>"
    "</interface>"
    "<interface name='org.bluez.LEAdvertisement1'>"
    "<method name='Release'/>"
    "<property name='Type' type='s' access='read'/><property name='ServiceUUIDs' type='as' access='read'/>"
    "<property name='Discoverable' type='b' access='read'/>"
    "</interface>"
    "</node>";

// Parsed on first use and kept for the life of the process, so interface pointers taken from it
// remain valid. Initialisation of a static local is thread-safe in C++, which matters because each
// bus has its own thread.
GDBusNodeInfo* gatt_node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kGattAppXml, nullptr);
  return info;
}

GDBusInterfaceInfo* gatt_interface(const char* name) {
  return g_dbus_node_info_lookup_interface(gatt_node_info(), name);
}

// Applications and advertisements draw from the same counter, so a number is not used twice: after
// application 0 comes, say, advertisement 1.
std::atomic<uint64_t>& gatt_object_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// A central's subscription to one characteristic of our application.
class BluezNotifier final : public peer::BleNotifier {
 public:
  BluezNotifier(BusPtr bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
  asio::awaitable<ClientResult<void>> notify(base::ByteVec value) override {
    // An early exit that spares a trip to the bus thread. It does not decide the matter, since the
    // subscription may be stopped between this test and the task.
    if (stopped()) co_return std::unexpected(std::string("notifications stopped"));
    auto [tx, rx] = base::oneshot<ClientResult<void>>();
    auto sender = std::make_shared<base::OneshotSender<ClientResult<void>>>(std::move(tx));
    // Checked again on the bus thread, where a new subscription stops this one: a frame of a
    // displaced subscription never goes out after the subscription that displaced it.
    bus_->post([bus = bus_, path = path_, value = std::move(value), sender, stopped = stopped_] {
      if (stopped->load()) {
        (void)sender->send(std::unexpected(std::string("notifications stopped")));
        return;
      }
      GVariantBuilder changed;
      g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&changed, "{sv}", "Value",
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
      GError* error = nullptr;
      // No destination is named, so the signal is broadcast from the characteristic's path, which
      // is how BlueZ learns of a new value. Success means the signal was handed to the connection;
      // it does not show that the central received it.
      const gboolean sent = g_dbus_connection_emit_signal(
          bus->connection(), nullptr, path.c_str(), kPropsIface, "PropertiesChanged",
          g_variant_new("(s@a{sv}@as)", kCharIface, g_variant_builder_end(&changed), g_variant_new_strv(nullptr, 0)),
          &error);
      if (!sent)
        (void)sender->send(std::unexpected(gerror_text(error)));
      else
        (void)sender->send(ok());
    });
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(std::string("bus thread ended"));
    co_return std::move(*got);
  }
  bool stopped() const override { return stopped_->load(); }
  // Final: nothing sets the flag back, and a renewed subscription gets a new notifier instead.
  void stop() { stopped_->store(true); }

 private:
  BusPtr bus_;
  std::string path_;
  // Shared with the posted tasks, so a task that outlives the notifier can still read the flag.
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

struct GattCharNode {
  std::string path;
  Uuid uuid{};
  std::vector<std::string> flags;
  std::shared_ptr<BluezNotifier> notifier;  // the latest subscription
};

struct GattServiceNode {
  std::string path;
  Uuid uuid{};
  bool primary = true;
  std::vector<GattCharNode> characteristics;
};

// An exported application; touched on the bus thread only, after its creation.
struct GattApp {
  // Keeps the bus alive for the notifiers created in on_gatt_call. As the application owns a
  // BusPtr, it must not be handed to Bus::keep, which would close a cycle; the GattRegistration
  // owns it instead.
  BusPtr bus;
  std::string root;
  std::vector<GattServiceNode> services;
  peer::GattCallbacks callbacks;
  std::vector<guint> objects;

  // The pointer leads into the vector and stays valid because the services are not changed after
  // the export. The same holds for the search below.
  const GattServiceNode* service(std::string_view path) const {
    for (const auto& s : services)
      if (s.path == path) return &s;
    return nullptr;
  }
  // Returns a mutable node, since starting or stopping notifications replaces its notifier. Null
  // means the path names no characteristic, as with the root or a service.
  GattCharNode* characteristic(std::string_view path) {
    for (auto& s : services)
      for (auto& c : s.characteristics)
        if (c.path == path) return &c;
    return nullptr;
  }
};

// Returns a floating variant, which must be taken over by exactly one consumer: a builder, as in
// gatt_managed_objects, or sink, as in on_gatt_property.
GVariant* gatt_service_props(const GattServiceNode& s) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(uuid_text(s.uuid).c_str()));
  g_variant_builder_add(&b, "{sv}", "Primary", g_variant_new_boolean(s.primary));
  return g_variant_builder_end(&b);
}

// Builds an array of strings; the advertisement uses it for its service UUIDs too. The type is
// given to the builder up front, so an empty list still yields a valid empty array.
GVariant* gatt_flags(const std::vector<std::string>& flags) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& f : flags) g_variant_builder_add(&b, "s", f.c_str());
  return g_variant_builder_end(&b);
}

GVariant* gatt_char_props(const GattServiceNode& s, const GattCharNode& c) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(uuid_text(c.uuid).c_str()));
  // BlueZ ties a characteristic to its service through this path, so it must be equal to the path
  // under which the service is exported.
  g_variant_builder_add(&b, "{sv}", "Service", g_variant_new_object_path(s.path.c_str()));
  g_variant_builder_add(&b, "{sv}", "Flags", gatt_flags(c.flags));
  return g_variant_builder_end(&b);
}

// Describes services and characteristics as a flat list of objects; their hierarchy shows only in
// the paths and the "Service" property. The root is not listed itself. The result is wrapped in a
// tuple because it is returned directly as the reply.
GVariant* gatt_managed_objects(const GattApp& app) {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  for (const auto& s : app.services) {
    GVariantBuilder ifaces;
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&ifaces, "{s@a{sv}}", kServiceIface, gatt_service_props(s));
    g_variant_builder_add(&objects, "{o@a{sa{sv}}}", s.path.c_str(), g_variant_builder_end(&ifaces));
    for (const auto& c : s.characteristics) {
      GVariantBuilder char_ifaces;
      g_variant_builder_init(&char_ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
      g_variant_builder_add(&char_ifaces, "{s@a{sv}}", kCharIface, gatt_char_props(s, c));
      g_variant_builder_add(&objects, "{o@a{sa{sv}}}", c.path.c_str(), g_variant_builder_end(&char_ifaces));
    }
  }
  return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects));
}

void on_gatt_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* app = static_cast<GattApp*>(data);
  const std::string_view name(method);
  // Handled before the path lookup, because this call goes to the application's root, which is not
  // a characteristic and would be refused below.
  if (name == "GetManagedObjects") {
    g_dbus_method_invocation_return_value(invocation, gatt_managed_objects(*app));
    return;
  }
  GattCharNode* chr = app->characteristic(path);
  if (!chr) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported", "no such object");
    return;
  }
  if (name == "WriteValue") {
    GVariant* value = nullptr;
    GVariant* options = nullptr;
    // "@" hands out references of our own. The answer further down may release the invocation and
    // its parameters, and `bytes` is copied only after that, so it must point into something still
    // held here.
    g_variant_get(parameters, "(@ay@a{sv})", &value, &options);
    VariantPtr value_ptr = adopt(value);
    VariantPtr options_ptr = adopt(options);
    gsize n = 0;
    const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
    // Stays at its default when the options name no device or the path does not parse; the write
    // is delivered to the callback all the same.
    BleAddress writer{};
    const gchar* device = nullptr;
    if (g_variant_lookup(options, "device", "&o", &device))
      if (auto parsed = parse_ble_address(device)) writer = *parsed;
    // Answered first: the callback never waits, and the central's answer is always success.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (app->callbacks.on_write) app->callbacks.on_write(chr->uuid, base::ByteVec(bytes, bytes + n), writer);
    return;
  }
  if (name == "StartNotify") {
    // A characteristic has one live notifier. With a second StartNotify the first one is stopped,
    // and frames already posted for it fail with "notifications stopped" when their task runs.
    if (chr->notifier) chr->notifier->stop();
    chr->notifier = std::make_shared<BluezNotifier>(app->bus, chr->path);
    // Registered before the answer: a frame offered once the central is told it is subscribed
    // goes to this subscription, not to the one it displaced. The callback never waits.
    if (app->callbacks.on_subscribe) app->callbacks.on_subscribe(chr->uuid, chr->notifier);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "StopNotify") {
    // Holders of the old notifier learn of the end through its flag, and dropping our pointer here
    // does not invalidate theirs. A StopNotify without a subscription is answered as a success.
    if (chr->notifier) chr->notifier->stop();
    chr->notifier.reset();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported", "not supported");
}

// Rebuilds the full property set and picks one entry from it, so Get returns the same values as
// GetManagedObjects. An unknown object and an unknown property both end in the error below.
GVariant* on_gatt_property(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* name,
                           GError** error, gpointer data) {
  auto* app = static_cast<GattApp*>(data);
  GVariant* props = nullptr;
  if (std::string_view(iface) == kServiceIface) {
    if (const auto* s = app->service(path)) props = gatt_service_props(*s);
  } else {
    for (const auto& s : app->services)
      for (const auto& c : s.characteristics)
        if (c.path == path) props = gatt_char_props(s, c);
  }
  GVariant* value = nullptr;
  if (props) {
    // The floating set needs an owner, otherwise it would leak after the lookup. The value found
    // has a reference of its own and survives the release of the set.
    VariantPtr owned = sink(props);
    value = g_variant_lookup_value(owned.get(), name, nullptr);
  }
  // GLib expects a getter that returns null to have set the error.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// Exported objects of one registration, unexported (and unregistered from the daemon when it
// was registered) at its release.
class GattRegistration final : public peer::BleRegistration {
 public:
  GattRegistration(BusPtr bus, std::string adapter_path, std::string manager, std::string method,
                   std::string object_path, std::shared_ptr<void> state, std::shared_ptr<std::vector<guint>> objects)
      : bus_(std::move(bus)),
        adapter_path_(std::move(adapter_path)),
        manager_(std::move(manager)),
        method_(std::move(method)),
        object_path_(std::move(object_path)),
        state_(std::move(state)),
        objects_(std::move(objects)) {}
  // Does not wait: the task carries copies of what it needs. Holding `state` until the objects are
  // unregistered matters, since GLib has only a raw pointer to it while they are exported.
  ~GattRegistration() override {
    bus_->post([bus = bus_, adapter = adapter_path_, manager = manager_, method = method_, path = object_path_,
                state = state_, objects = objects_, registered = registered_] {
      for (guint id : *objects) g_dbus_connection_unregister_object(bus->connection(), id);
      // The flag was copied when the task was made. If the daemon refused the registration, the
      // objects are withdrawn and there is nothing to tell the daemon.
      if (!registered) return;
      // The answer keeps the connection open: dropped at once, it could take the call with it.
      g_dbus_connection_call(
          bus->connection(), kBluezService, adapter.c_str(), manager.c_str(), method.c_str(),
          g_variant_new("(o)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            // Releases the bus once the answer is in. This can be the last reference, in which
            // case ~Bus runs on the bus thread and detaches it instead of joining.
            std::unique_ptr<BusPtr> keep(static_cast<BusPtr*>(data));
            GError* error = nullptr;
            if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
              g_variant_unref(reply);
            if (error) g_error_free(error);
          },
          new BusPtr(bus));
    });
  }
  GattRegistration(const GattRegistration&) = delete;
  GattRegistration& operator=(const GattRegistration&) = delete;
  // To be called only after the daemon has accepted the registration; it decides whether the
  // destructor sends the unregistering call.
  void mark_registered() { registered_ = true; }

 private:
  BusPtr bus_;
  std::string adapter_path_;
  std::string manager_;
  std::string method_;  // the unregistering call
  std::string object_path_;
  std::shared_ptr<void> state_;  // kept alive while exported
  std::shared_ptr<std::vector<guint>> objects_;
  bool registered_ = false;
};

// Holds the values BlueZ reads back through on_advert_property. They are filled in before the
// export and not changed afterwards, so the bus thread can read them without a lock.
struct AdvertState {
  std::string type;
  std::vector<std::string> service_uuids;
  bool discoverable = true;
};

void on_advert_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);  // Release: nothing to do
}

GVariant* on_advert_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                             GError** error, gpointer data) {
  auto* advert = static_cast<AdvertState*>(data);
  const std::string_view property(name);
  if (property == "Type") return g_variant_new_string(advert->type.c_str());
  if (property == "ServiceUUIDs") return gatt_flags(advert->service_uuids);
  if (property == "Discoverable") return g_variant_new_boolean(advert->discoverable);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Registers `interfaces` at their paths on the bus thread; the ids, or the first error.
asio::awaitable<ClientResult<std::shared_ptr<std::vector<guint>>>> export_objects(
    BusPtr bus, std::vector<std::pair<std::string, const char*>> objects, const GDBusInterfaceVTable* vtable,
    void* data) {
  auto [tx, rx] = base::oneshot<ClientResult<std::shared_ptr<std::vector<guint>>>>();
  auto sender = std::make_shared<base::OneshotSender<ClientResult<std::shared_ptr<std::vector<guint>>>>>(std::move(tx));
  // The whole export is one task, so GLib dispatches no call to a part of the objects while the
  // rest is still missing. `data` is a raw pointer: the caller has to keep what it points to
  // alive, here and for as long as the objects stay exported.
  bus->post([bus, objects = std::move(objects), vtable, data, sender] {
    auto ids = std::make_shared<std::vector<guint>>();
    for (const auto& [path, iface] : objects) {
      GError* error = nullptr;
      const guint id = g_dbus_connection_register_object(bus->connection(), path.c_str(), gatt_interface(iface),
                                                         vtable, data, nullptr, &error);
      if (!id) {
        // All or nothing: if the third object fails, the first two are withdrawn, so the caller
        // has nothing to clean up after an error.
        for (guint done : *ids) g_dbus_connection_unregister_object(bus->connection(), done);
        (void)sender->send(std::unexpected(gerror_text(error)));
        return;
      }
      ids->push_back(id);
    }
    (void)sender->send(ids);
  });
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(std::string("bus thread ended"));
  co_return std::move(*got);
}

class BluezGattServer final : public peer::BleGattServer {
 public:
  explicit BluezGattServer(BusPtr bus) : bus_(std::move(bus)) {}

  asio::awaitable<ClientResult<std::vector<std::string>>> adapter_names() override {
    auto tree = co_await managed_objects(*bus_);
    if (!tree) co_return std::unexpected(tree.error());
    std::vector<std::string> names;
    for (const auto& [path, object] : *tree)
      if (object.find(kAdapterIface)) names.push_back(path.substr(path.rfind('/') + 1));
    co_return names;
  }
  asio::awaitable<ClientResult<void>> power_on(const std::string& adapter) override {
    // Properties.Set takes the interface, the property name and the value boxed as a variant,
    // hence "(ssv)" for a plain boolean.
    VariantPtr params = sink(g_variant_new("(ssv)", kAdapterIface, "Powered", g_variant_new_boolean(TRUE)));
    auto reply = co_await bus_->call("/org/bluez/" + adapter, kPropsIface, "Set", params);
    if (!reply) co_return std::unexpected(reply.error());
    co_return ok();
  }
  asio::awaitable<ClientResult<peer::BleRegistrationPtr>> register_application(
      const std::string& adapter, std::vector<peer::GattServiceSpec> services, peer::GattCallbacks callbacks) override {
    auto app = std::make_shared<GattApp>();
    app->bus = bus_;
    app->root = fmt::format("/org/corvanta/mesh_app{}", gatt_object_counter().fetch_add(1));
    app->callbacks = std::move(callbacks);
    // Collects the path and interface of each object while the tree is built. The root comes first
    // with the ObjectManager interface, through which BlueZ discovers the rest.
    std::vector<std::pair<std::string, const char*>> objects{{app->root, "org.freedesktop.DBus.ObjectManager"}};
    for (size_t i = 0; i < services.size(); ++i) {
      // Paths follow the positions in `services`: the second characteristic of the first service
      // ends in "/service0/char1". The index makes them unique even when two entries have the same
      // UUID.
      GattServiceNode node{.path = fmt::format("{}/service{}", app->root, i),
                           .uuid = services[i].uuid,
                           .primary = services[i].primary,
                           .characteristics = {}};
      objects.emplace_back(node.path, kServiceIface);
      for (size_t j = 0; j < services[i].characteristics.size(); ++j) {
        GattCharNode chr{.path = fmt::format("{}/char{}", node.path, j),
                         .uuid = services[i].characteristics[j].uuid,
                         .flags = services[i].characteristics[j].flags,
                         .notifier = nullptr};
        objects.emplace_back(chr.path, kCharIface);
        node.characteristics.push_back(std::move(chr));
      }
      app->services.push_back(std::move(node));
    }
    static const GDBusInterfaceVTable vtable = {on_gatt_call, on_gatt_property, nullptr, {}};
    // The application is complete at this point. From the export on it belongs to the bus thread,
    // and this coroutine reads only its root path.
    auto exporting = export_objects(bus_, std::move(objects), &vtable, app.get());
    auto ids = co_await std::move(exporting);
    if (!ids) co_return std::unexpected(ids.error());
    const std::string adapter_path = "/org/bluez/" + adapter;
    // Created before the daemon is asked, so each return after this line withdraws the exported
    // objects through its destructor. It also takes a share of the application, which has to
    // outlive this coroutine.
    auto registration = std::make_unique<GattRegistration>(bus_, adapter_path, "org.bluez.GattManager1",
                                                           "UnregisterApplication", app->root, app, *ids);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    VariantPtr params = sink(g_variant_new("(o@a{sv})", app->root.c_str(), g_variant_builder_end(&options)));
    // While this call is pending, BlueZ calls GetManagedObjects on the root to read the
    // application. That works because the coroutine only waits, and the bus thread stays free to
    // answer.
    auto reply = co_await bus_->call(adapter_path, "org.bluez.GattManager1", "RegisterApplication", params);
    if (!reply) co_return std::unexpected(reply.error());
    // Set only after the daemon has agreed, so that releasing the registration also sends
    // UnregisterApplication.
    registration->mark_registered();
    co_return peer::BleRegistrationPtr(std::move(registration));
  }
  asio::awaitable<ClientResult<peer::BleRegistrationPtr>> register_advertisement(
      const std::string& adapter, peer::AdvertisementSpec advertisement) override {
    auto advert = std::make_shared<AdvertState>();
    advert->type = advertisement.type;
    advert->discoverable = advertisement.discoverable;
    for (const auto& uuid : advertisement.service_uuids) advert->service_uuids.push_back(uuid_text(uuid));
    const std::string path = fmt::format("/org/corvanta/mesh_adv{}", gatt_object_counter().fetch_add(1));
    static const GDBusInterfaceVTable vtable = {on_advert_call, on_advert_property, nullptr, {}};
    // One object with one interface is enough here: BlueZ is given its path and reads the content
    // as properties. `advert` stays alive through this coroutine until the registration below
    // takes a share of it.
    auto exporting = export_objects(bus_, {{path, "org.bluez.LEAdvertisement1"}}, &vtable, advert.get());
    auto ids = co_await std::move(exporting);
    if (!ids) co_return std::unexpected(ids.error());
    const std::string adapter_path = "/org/bluez/" + adapter;
    // As with the application, the guard exists before the call to the daemon, so a refused
    // advertisement is withdrawn when this function returns.
    auto registration = std::make_unique<GattRegistration>(bus_, adapter_path, "org.bluez.LEAdvertisingManager1",
                                                           "UnregisterAdvertisement", path, advert, *ids);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    VariantPtr params = sink(g_variant_new("(o@a{sv})", path.c_str(), g_variant_builder_end(&options)));
    auto reply = co_await bus_->call(adapter_path, "org.bluez.LEAdvertisingManager1", "RegisterAdvertisement", params);
    if (!reply) co_return std::unexpected(reply.error());
    registration->mark_registered();
    co_return peer::BleRegistrationPtr(std::move(registration));
  }

 private:
  BusPtr bus_;
};

asio::awaitable<ClientResult<BusPtr>> open_bus(std::optional<std::string> bus_address) {
  // Must be owned by a shared pointer before open is called, since open takes a reference through
  // shared_from_this. If opening fails, the local pointer is the way the bus and its thread come
  // to an end.
  auto bus = std::make_shared<Bus>();
  auto opening = bus->open(std::move(bus_address));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  co_return bus;
}

}  // namespace client_impl

// Builds the two factory functions without touching the bus. Each call of one of them opens a
// connection and a thread of its own, so a manager and a session share no state and can be
// released independently.
BleClientFactory system_bus_client_factory(std::optional<std::string> bus_address) {
  using namespace client_impl;
  return BleClientFactory{
      .open_manager = [bus_address]() -> asio::awaitable<ClientResult<BleManagerPtr>> {
        // The captured address is copied when the coroutine first runs, so the factory object must
        // still exist at that moment.
        auto opening = open_bus(bus_address);
        auto bus = co_await std::move(opening);
        if (!bus) co_return std::unexpected(bus.error());
        co_return std::make_shared<BluezManager>(std::move(*bus));
      },
      .open_session = [bus_address]() -> asio::awaitable<ClientResult<BluezSessionPtr>> {
        // The session remembers the executor of the coroutine that opened it, and passkey handlers
        // later run there. That executor therefore has to keep running while a pairing is in
        // progress.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto opening = open_bus(bus_address);
        auto bus = co_await std::move(opening);
        if (!bus) co_return std::unexpected(bus.error());
        co_return std::make_shared<Session>(std::move(*bus), executor);
      }};
}

// Follows the same pattern for the GATT server, with a bus of its own. The server, its
// registrations and its notifiers each hold that bus, so the connection stays open until the last
// of them is gone.
peer::GattServerFactory system_bus_gatt_server_factory(std::optional<std::string> bus_address) {
  using namespace client_impl;
  return [bus_address]() -> asio::awaitable<ClientResult<peer::BleGattServerPtr>> {
    auto opening = open_bus(bus_address);
    auto bus = co_await std::move(opening);
    if (!bus) co_return std::unexpected(bus.error());
    co_return std::make_shared<BluezGattServer>(std::move(*bus));
  };
}

}  // namespace rns::iface::ble::bluez
