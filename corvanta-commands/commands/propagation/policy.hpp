#pragma once
// The node's proof-of-work policy: whether inbound messages must carry a stamp and of what
// cost, and whether this node hosts an Offline Inbox for others at what cost. Each change is
// stored in the settings first, then applied to the runtime, the LXMF router and the hosted
// node, and announced.
//
//   auto status = co_await set_stamp_settings(ctx, {.enforce = true});   // cost 8

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kStampCostRefusedText = "stamp cost must be 0..32";
inline constexpr uint8_t kMaxStampCost = 32;
// The cost asked when stamps are switched on without one.
inline constexpr uint8_t kDefaultRequiredStampCost = 8;

struct StampSettingsArgs {
  bool enforce = false;
  std::optional<uint8_t> required_cost;
  static constexpr auto kRecord =
      record<StampSettingsArgs>("StampSettingsArgs", defaulted_field("enforce", &StampSettingsArgs::enforce),
                                field("required_cost", &StampSettingsArgs::required_cost));
};

struct PropagationHostingArgs {
  bool enabled = false;
  std::optional<uint8_t> stamp_cost;  // absent: the current hosted cost
  static constexpr auto kRecord = record<PropagationHostingArgs>(
      "PropagationHostingArgs", defaulted_field("enabled", &PropagationHostingArgs::enabled),
      field("stamp_cost", &PropagationHostingArgs::stamp_cost));
};

// The status payload with the new policy; "bad_request" for a cost above 32,
// "database_unavailable" when the settings cannot be stored (nothing changes then).
asio::awaitable<std::expected<nlohmann::json, AppError>> set_stamp_settings(CommandContext context,
                                                                            StampSettingsArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> set_propagation_hosting(CommandContext context,
                                                                                 PropagationHostingArgs args);

// set_stamp_settings, set_propagation_hosting.
std::vector<CommandWrapper> propagation_policy_commands();

}  // namespace corvanta::commands
