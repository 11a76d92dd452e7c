#pragma once
// Where a started interface becomes one the transport knows: its driver task and control
// settings go into the instance's tables, and the transport receives its record.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/config/interface_factory.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "rns-transport/ifac.hpp"
#include "rns-transport/interface_handle.hpp"

namespace rns::transport {
struct IngressControl;
}

namespace rns::runtime {

// The transport settings of an interface's configuration subsection.
struct SectionTransportSettings {
  std::optional<uint64_t> bitrate;     // absent keeps the handle's
  std::optional<double> announce_cap;  // absent gives the default
  AnnounceRateSettings announce_rate;
  bool outgoing = true;
  bool recursive_prs = false;
  bool announces_from_internal = true;
  // What the section itself wrote: the instance's defaults are for configured interfaces
  // only, so a listener's accepted connections take these instead.
  AnnounceRateSettings written_announce_rate;
};

// What an interface was registered with; kept so that peers its listener accepts later are
// registered alike, and so that removal can forget it.
struct InterfaceControls {
  IngressOverrides overrides;
  uint64_t ifac_size = 0;
  std::optional<transport::IfacKey> ifac_key;  // secret: never logged
  transport::InterfaceRole role = transport::InterfaceRole::Normal;
  // Absent for an interface without a subsection of its own; a listener's reach its peers.
  std::optional<SectionTransportSettings> section;
};

// The driver tasks and controls of one instance's registered interfaces. Each table has its
// own lock, held for one call and never across a wait.
class InterfaceTables {
 public:
  // Replaces an earlier entry of `id`; the earlier task is left running.
  void insert_task(uint64_t id, base::TaskHandle task);
  std::optional<base::TaskHandle> take_task(uint64_t id);
  void put_controls(uint64_t id, InterfaceControls controls);
  std::optional<InterfaceControls> controls(uint64_t id) const;
  std::optional<InterfaceControls> take_controls(uint64_t id);
  std::vector<uint64_t> task_ids() const;
  // Aborts and forgets every driver task (the instance stops, or its start failed).
  void abort_all_tasks();

 private:
  mutable std::mutex tasks_mutex_;
  std::map<uint64_t, base::TaskHandle> tasks_;  // guarded by tasks_mutex_
  mutable std::mutex controls_mutex_;
  std::map<uint64_t, InterfaceControls> controls_;  // guarded by controls_mutex_
};

using SharedInterfaceTables = std::shared_ptr<InterfaceTables>;

struct RegistrationContext {
  transport::TransportInbox inbox;
  SharedInterfaceTables tables;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

// The ingress controller of a new interface: the defaults, then every present override; off
// for a local client or the connection to a shared instance, whatever the overrides.
transport::IngressControl ingress_for(const InterfaceControls& controls, const base::Clock& clock);

// Registers an interface that has no configuration subsection of its own (listeners' peers,
// the shared-instance interfaces, interfaces added at run time). Never fails: a transport
// that has stopped is logged.
asio::awaitable<void> register_interface(iface::InterfaceHandle handle, std::optional<IngressOverrides> overrides,
                                         transport::InterfaceRole role, uint64_t ifac_size,
                                         std::optional<transport::IfacKey> ifac_key, RegistrationContext ctx);
asio::awaitable<void> register_interface_with_controls(iface::InterfaceHandle handle, InterfaceControls controls,
                                                       RegistrationContext ctx);

// Registers an interface with the settings of its configuration subsection.
asio::awaitable<void> register_configured_interface(iface::InterfaceHandle handle, CommonInterfaceSettings settings,
                                                    std::optional<transport::IfacKey> ifac_key,
                                                    RegistrationContext ctx);

// Registers the connection to another program's shared instance, then starts the watch that
// tells the transport when that connection drops or comes back (it ends with `shutdown`).
asio::awaitable<void> register_shared_instance_peer(iface::InterfaceHandle handle, RegistrationContext ctx,
                                                    ShutdownSignal shutdown, base::TimerSource& timers);

// Registers each peer a listener hands in, with a copy of its listener's controls (a shared
// instance's peers as local clients), one at a time. Ends when the channel is closed and empty,
// or when aborted; an abort also ends the drivers of the peers still queued.
asio::awaitable<void> register_child_interfaces(base::Receiver<iface::InterfaceHandle> children,
                                                RegistrationContext ctx);

}  // namespace rns::runtime
