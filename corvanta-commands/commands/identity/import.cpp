/*
 * Previews or imports an identity from text that carries its material in base64 or hexadecimal.
 * Each command undoes that outer encoding and wipes the text, whether or not it decoded. The
 * preview then decodes the material on the blocking pool and answers with label and hashes, while
 * both imports go through import_material to the shared import-and-activate step. Bytes that
 * arrive here may themselves be hex, base64, base32 or a backup, which is a second layer handled
 * by decode_identity_import.
 */
#include "corvanta-commands/commands/identity/import.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/identity/creation.hpp"
#include "corvanta-commands/commands/identity/export.hpp"
#include "corvanta-commands/commands/identity/import_decoding.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;

// What the preview shows of the material: its label and the identity's two hashes.
struct Preview {
  std::string format;
  IdentityHashes hashes;
};

// Blocking: a backup's key derivations run here.
std::expected<Preview, std::string> preview_material(base::ByteVec material, std::optional<std::string> pin) {
  // The decoder gets only views of the material and the PIN, so both stay intact until it returns.
  // They are wiped next, before the result is looked at, so that a refusal wipes them too.
  auto decoded = decode_identity_import(material, pin);
  base::secure_zero(material);
  if (pin) base::secure_zero(*pin);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The preview has no use for the phrase, so it is wiped here instead of travelling on.
  if (decoded->phrase) base::secure_zero(*decoded->phrase);
  auto identity = rns::identity::identity_from_private_key(decoded->key);
  if (!identity) return std::unexpected("Invalid identity key: " + identity.error().message());
  return Preview{std::move(decoded->format), identity_hashes(*identity)};
}

asio::awaitable<Result> import_material(CommandContext context, std::optional<base::ByteVec> material,
                                        const char* transport_error, ImportIdentityArgs args) {
  // Both imports bring their failed decoding here, each with its own message, so the refusal is
  // made in one place.
  if (!material) co_return std::unexpected(app_error_bad_request(transport_error));
  std::vector<uint8_t> bytes = std::move(*material);
  auto pending =
      import_identity_and_activate(context.state, std::move(bytes), std::move(args.nickname), std::move(args.passcode));
  co_return co_await std::move(pending);
}

}  // namespace

asio::awaitable<Result> api_preview_identity_import_base64(CommandContext context, ImportIdentityArgs args) {
  auto material = base::base64_decode(base::trim_white_space(args.key));
  base::secure_zero(args.key);
  if (!material) co_return std::unexpected(app_error_bad_request("Invalid base64 identity data"));
  // The job moves its captures out when it runs, which is why it is mutable and can run only once.
  auto job = [material = std::move(*material), pin = std::move(args.passcode)]() mutable {
    return preview_material(std::move(material), std::move(pin));
  };
  auto pending = base::run_blocking(context.state->blocking, std::move(job));
  auto previewed = co_await std::move(pending);
  // Two results are nested: the outer one tells whether the job ran to its end, the inner one
  // whether the material was accepted. The first failure is internal, the second is the caller's
  // and keeps the decoder's text.
  if (!previewed) co_return std::unexpected(app_error_internal("identity import preview task panicked"));
  if (!*previewed) co_return std::unexpected(app_error_bad_request(previewed->error()));
  const Preview& preview = **previewed;
  co_return nlohmann::json{{"activatable", true},
                           {"format", preview.format},
                           {"identity_hash", preview.hashes.identity_hash},
                           {"kind", "private"},
                           {"lxmf_hash", preview.hashes.lxmf_hash}};
}

asio::awaitable<Result> api_import_identity_base64(CommandContext context, ImportIdentityArgs args) {
  // White space is trimmed at the ends only. An empty key decodes to zero bytes, so its refusal
  // comes from the material decoder and not from this step.
  auto material = base::base64_decode(base::trim_white_space(args.key));
  base::secure_zero(args.key);
  auto pending = import_material(std::move(context), std::move(material), "Invalid base64 key data", std::move(args));
  co_return co_await std::move(pending);
}

asio::awaitable<Result> api_import_identity(CommandContext context, ImportIdentityArgs args) {
  auto material = base::from_hex(base::trim_white_space(args.key));
  base::secure_zero(args.key);
  auto pending = import_material(std::move(context), std::move(material), "Invalid hex key data", std::move(args));
  co_return co_await std::move(pending);
}

std::vector<CommandWrapper> identity_import_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_preview_identity_import_base64", api_preview_identity_import_base64,
                             param<ImportIdentityArgs>("args")));
  out.push_back(
      task_command("api_import_identity_base64", api_import_identity_base64, param<ImportIdentityArgs>("args")));
  out.push_back(task_command("api_import_identity", api_import_identity, param<ImportIdentityArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
