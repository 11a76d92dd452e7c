#pragma once
// The contact-card commands: an identity's own card for its QR code, the preview of a scanned
// card, and its import as a trusted contact whose key the LXMF layer knows at once.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// What the card needs of a hardware identity record ("identity.hwid"): the identity section's
// hash and the keys section's two public keys, as written (hexadecimal).
struct HwidPublicRecord {
  std::string hash;
  std::string x25519_pub;
  std::string ed25519_pub;
};
// Reads a record; the error reads "invalid .hwid file: ...". Blocking.
using HwidRecordReader = std::function<std::expected<HwidPublicRecord, std::string>(const std::filesystem::path&)>;

struct ContactCardOptions {
  // Empty: records are not read, and an inactive hardware identity has no card.
  HwidRecordReader read_hwid;
};

asio::awaitable<std::expected<nlohmann::json, AppError>> api_contact_card(CommandContext context,
                                                                           std::optional<std::string> hash_hex,
                                                                           ContactCardOptions options);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_preview_contact_card(CommandContext context,
                                                                                   std::string payload);
asio::awaitable<std::expected<nlohmann::json, AppError>> import_contact_card(CommandContext context,
                                                                              std::string payload);

std::vector<CommandWrapper> contact_card_commands(ContactCardOptions options = {});

}  // namespace corvanta::commands
