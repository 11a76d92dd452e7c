/*
 * Cleans the arguments of the backbone server commands and hands the work to the shared listener
 * steps, which tell this kind of listener from others by its ListenerKind record. Add and update
 * refuse a bad listen address first, then pass on a builder that makes the config section and the
 * typed spec from the same values once the stored IFAC options are known. Removal needs no
 * builder, just the cleaned name.
 */
#include "corvanta-commands/commands/interfaces/backbone_servers.hpp"

#include <utility>

#include "corvanta-commands/commands/interfaces/validation.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"

namespace corvanta::commands {
namespace {

constexpr std::string_view kBackboneServerType = "BackboneInterface";

// Settles the device up front and returns a callable that owns copies of its inputs, so it can run
// after this call and the command's arguments are gone. The IFAC settings wait until the callable
// runs, because they combine the arguments with the `stored` options passed in then.
ListenerBuilder backbone_server_builder(std::string name, std::string listen_ip, uint16_t port,
                                        const std::optional<std::string>& device_arg, bool prefer_ipv6,
                                        IfacArgs ifac_args) {
  std::optional<std::string> device;
  if (device_arg) {
    // A device whose cleaned text is empty leaves `device` unset, the same as no argument, so the
    // code below has a single form of "no device" to handle.
    if (auto cut = runtime::truncate_trimmed(*device_arg, 64); !cut.empty()) device = std::move(cut);
  }
  return [=](const std::optional<runtime::IfacOptions>& stored) {
    const auto ifac = ifac_settings_from_args(ifac_args, stored);
    auto section = runtime::backbone_server_lines(name, listen_ip, port, prefer_ipv6, device, ifac);
    // Must run before the return below, which moves `section` into the edit; checked later, it
    // would see a moved-from section.
    const bool writable =
        listener_writable(section, name, std::string(kBackboneServerType), "listen_on", listen_ip, port, device, ifac);
    return ListenerEdit{BackboneServerSpec{.name = name,
                                           .listen_ip = listen_ip,
                                           .port = port,
                                           .prefer_ipv6 = prefer_ipv6,
                                           .device = device,
                                           .ifac = ifac},
                        std::move(section), writable};
  };
}

}  // namespace

std::string default_backbone_server_name() { return "Backbone Server"; }

const ListenerKind& backbone_server_kind() {
  // Built on the first call and kept until the program ends, so the listener coroutines may hold
  // the reference across suspensions.
  static const ListenerKind kind{
      .add_operation = "add_backbone_server",
      .update_operation = "update_backbone_server",
      .remove_operation = "remove_backbone_server",
      .type = kBackboneServerType,
      .group = "backbone_server",
      .invalid_config = "Invalid Backbone server config",
      .label = "Backbone server",
      .listener_keys = runtime::kBackboneServerKeys,
      .from_entry = [](const nlohmann::json& entry) -> std::optional<InterfaceSpec> {
        // An entry that gives no backbone spec yields nullopt rather than a spec filled with
        // defaults.
        if (auto spec = backbone_server_from_entry(entry)) return InterfaceSpec{std::move(*spec)};
        return std::nullopt;
      }};
  return kind;
}

// Parameters are taken by value: the coroutine's frame then owns them, while references could
// dangle after the first suspension.
asio::awaitable<void> start_backbone_server_task(StatePtr state, std::filesystem::path dir, BackboneServerSpec spec,
                                                 std::optional<ReplacedListener> replaced) {
  auto task = start_listener_task(std::move(state), backbone_server_kind(), std::move(dir), std::move(spec),
                                  std::move(replaced));
  co_await std::move(task);
}

asio::awaitable<ListenerAnswer> add_backbone_server(CommandContext context, BackboneServerArgs args) {
  std::string listen_ip = runtime::truncate_trimmed(args.listen_ip, 64);
  // A refused address ends the command here, before a builder exists or add_listener is reached.
  if (auto problem = listen_address_problem(listen_ip)) co_return std::unexpected(app_error_bad_request_str(*problem));
  auto build = backbone_server_builder(runtime::truncate_trimmed(args.name, 64), std::move(listen_ip), args.listen_port,
                                       args.device, args.prefer_ipv6, ifac_args_of(args));
  auto adding = add_listener(context.state, backbone_server_kind(), std::move(build));
  co_return co_await std::move(adding);
}

asio::awaitable<ListenerAnswer> update_backbone_server(CommandContext context, UpdateBackboneServerArgs args) {
  std::string name = runtime::truncate_trimmed(args.name, 64);
  std::string listen_ip = runtime::truncate_trimmed(args.listen_ip, 64);
  if (auto problem = listen_address_problem(listen_ip)) co_return std::unexpected(app_error_bad_request_str(*problem));
  // `name` is copied here and moved in the next call, because the builder and update_listener both
  // need it. The builder writes the new name; the old one goes to update_listener alone.
  auto build = backbone_server_builder(name, std::move(listen_ip), args.listen_port, args.device, args.prefer_ipv6,
                                       ifac_args_of(args));
  auto updating = update_listener(context.state, backbone_server_kind(),
                                  runtime::truncate_trimmed(args.old_name, 64), std::move(name), std::move(build));
  co_return co_await std::move(updating);
}

asio::awaitable<ListenerAnswer> remove_backbone_server(CommandContext context, std::string name) {
  auto removing = remove_listener(context.state, backbone_server_kind(), runtime::truncate_trimmed(name, 64));
  co_return co_await std::move(removing);
}

// The names repeat the operation names in backbone_server_kind(), so a rename has to touch both.
// Add and update take a record under "args", while remove takes a bare string under "name".
std::vector<CommandWrapper> backbone_server_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("add_backbone_server", add_backbone_server, param<BackboneServerArgs>("args")));
  out.push_back(
      task_command("update_backbone_server", update_backbone_server, param<UpdateBackboneServerArgs>("args")));
  out.push_back(task_command("remove_backbone_server", remove_backbone_server, param<std::string>("name")));
  return out;
}

}  // namespace corvanta::commands
