/*
 * Turns an identity folder between its plain files and a vault sealed with a passcode, and reads
 * the recovery phrase out of either. The commands check their arguments in the coroutine and then
 * hand the file and key work to the blocking pool, with secrets moved into the job and wiped
 * there. Protecting and unprotecting take one shared mutex and carry the key and phrase in a
 * SealedContent. Both write and check the new form before they remove the old one, so a failure or
 * crash midway leaves at least one form that opens.
 */
#include "corvanta-commands/commands/identity/passcode.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/vault/protection_files.hpp"
#include "corvanta-runtime/vault/vault_key.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"

namespace corvanta::commands {
namespace {

namespace fs = std::filesystem;
using runtime::VaultError;
using Result = std::expected<nlohmann::json, AppError>;

// Present when its metadata can be read.
bool present(const fs::path& path) {
  // A failure of any kind counts as absent, including a link that leads nowhere, since stat
  // follows links. A directory of that name counts as present.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The removal is made durable: a crash must not bring a plain key file back beside its vault.
std::expected<void, VaultError> remove_file(const fs::path& path) {
  // An absent file is a success, so an identity without a seed file goes through the same steps as
  // one with it.
  if (!present(path)) return {};
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(VaultError::io(ec.message()));
  // The removed entry is a change to the directory, so it is the parent that has to be synced.
  base::sync_directory(path.parent_path());
  return {};
}

// The key and phrase that go into a vault; both wiped when it goes.
struct SealedContent {
  base::SecretArray<64> key{};
  // Empty when the identity has no recovery phrase, which is a normal state and not an error.
  std::optional<std::string> phrase;
  std::span<const uint8_t, 64> key_span() const { return std::span<const uint8_t, 64>(key.data(), 64); }
  // Has to be spelled out, because declaring the copy constructor takes away the implicit default
  // one.
  SealedContent() = default;
  // No copies, so there is no second place to wipe. This rules out moving as well, which is why
  // the functions below fill a caller's object instead of returning one.
  SealedContent(const SealedContent&) = delete;
  SealedContent& operator=(const SealedContent&) = delete;
  ~SealedContent() {
    if (phrase) base::secure_zero(*phrase);
  }
};

// Loads the vault, then decrypts the key and after it the phrase. A wrong passcode fails at the
// key. If the phrase fails after the key was copied, the caller's object still wipes that key. A
// vault sealed without a phrase gives an empty optional and succeeds.
std::expected<void, VaultError> open_vault(const fs::path& path, std::string_view passcode, SealedContent& out) {
  auto vault = runtime::load_vault(path);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto key = runtime::decrypt_vault_key(passcode, *vault);
  if (!key) return std::unexpected(std::move(key.error()));
  out.key = *key;
  auto phrase = runtime::decrypt_vault_recovery_phrase(passcode, *vault);
  if (!phrase) return std::unexpected(std::move(phrase.error()));
  out.phrase = std::move(*phrase);
  return {};
}

// Fills the same structure from the plain files. The key is required; a missing seed file just
// leaves the phrase empty, and the vault is then sealed with the key alone.
std::expected<void, VaultError> read_plain_identity(const fs::path& dir, SealedContent& out) {
  auto identity = rns::identity::load_identity_file(dir / "identity");
  if (!identity) return std::unexpected(VaultError::invalid("read identity: " + identity.error().message()));
  auto key = identity->private_key();
  if (!key) return std::unexpected(runtime::identity_without_private_key_error());
  std::copy(key->begin(), key->end(), out.key.begin());
  // Wiped by hand once copied, as are the two buffers of the seed text below; the copy in out is
  // wiped by its destructor.
  base::secure_zero(*key);
  auto seed = base::read_own_file(dir / "identity.seed", runtime::kMaxRecoveryPhraseFileSize);
  if (!seed) return {};
  std::string text(seed->begin(), seed->end());
  base::secure_zero(*seed);
  if (base::is_valid_utf8(text)) out.phrase = runtime::trimmed_string(text);
  base::secure_zero(text);
  return {};
}

AppError vault_failure(const VaultError& error) { return app_error_bad_request(error.message()); }

// Runs a protection change on the blocking pool: {"ok": true}, its vault error as "bad_request",
// or "<label> task panicked".
template <typename Job>
asio::awaitable<Result> run_protection_job(std::shared_ptr<runtime::RuntimeState> state, std::string label, Job job) {
  // Two layers of failure come back: the outer one when the step itself did not finish, the inner
  // one when it finished with a vault error. The state is held by value, so it stays alive while
  // the coroutine waits.
  auto pending = run_blocking_step(state->blocking, std::move(label), std::move(job));
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(vault_failure(done->error()));
  co_return nlohmann::json{{"ok", true}};
}

}  // namespace

// One mutex for the whole process, so changes to different folders also wait for each other. It is
// not recursive: a caller that holds it must not call the protect or unprotect functions.
std::mutex& protection_change_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Gathers the key and phrase from the vault or the plain files, seals them anew, and removes the
// plain files last. Any return before the replacement leaves the folder as it was.
std::expected<void, VaultError> protect_identity_folder(const fs::path& dir, std::string_view passcode,
                                                        std::optional<std::string_view> current,
                                                        const VaultMaker& make) {
  // Two changes at once would share the new vault's temporary file.
  std::lock_guard lock(protection_change_mutex());
  // Checked before anything else, so a folder with this file is refused even when a plain key lies
  // beside it.
  if (present(dir / "identity.hwid"))
    return std::unexpected(VaultError::invalid("hardware identity is unlocked with its PIN, not a passcode"));
  const fs::path vault_path = dir / "identity.enc";
  SealedContent content;
  // The vault goes before the plain file. If an earlier change stopped after placing its vault but
  // before removing the plain files, a new call asks for the current passcode and then clears the
  // leftovers.
  if (present(vault_path)) {
    if (!current) return std::unexpected(VaultError::invalid("current passcode required to change"));
    if (auto opened = open_vault(vault_path, *current, content); !opened) return opened;
  } else if (present(dir / "identity")) {
    if (auto read = read_plain_identity(dir, content); !read) return read;
  } else {
    return std::unexpected(VaultError::invalid("identity not found"));
  }

  // A view into content, which therefore has to live until the new vault has been verified.
  const std::optional<std::string_view> phrase =
      content.phrase ? std::optional<std::string_view>(*content.phrase) : std::nullopt;
  const auto key = content.key_span();
  // An empty maker tests as false and selects create_vault.
  auto vault = make ? make(passcode, key, phrase) : runtime::create_vault(passcode, key, phrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // A vault that fails its check returns here, before the removals below could take the last good
  // copy of the key.
  if (auto replaced = runtime::replace_vault_verified(vault_path, *vault, passcode, key, phrase); !replaced)
    return replaced;
  if (auto removed = remove_file(dir / "identity"); !removed) return removed;
  return remove_file(dir / "identity.seed");
}

// The vault is the last thing removed, so a failure at any step before that still leaves the key
// and phrase sealed in the folder.
std::expected<void, VaultError> unprotect_identity_folder(const fs::path& dir, std::string_view passcode) {
  std::lock_guard lock(protection_change_mutex());
  const fs::path vault_path = dir / "identity.enc";
  if (!present(vault_path)) return std::unexpected(VaultError::invalid("identity is not passcode-protected"));
  SealedContent content;
  if (auto opened = open_vault(vault_path, passcode, content); !opened) return opened;
  // Built just to prove that the bytes make an identity, before anything is written.
  auto identity = rns::identity::identity_from_private_key(content.key_span());
  if (!identity) return std::unexpected(VaultError::invalid("rebuild identity: " + identity.error().message()));
  if (auto written = base::write_private_file(dir / "identity", content.key_span()); !written)
    return std::unexpected(runtime::write_identity_error(rns::identity::IdentityError::from_io(written.error())));
  if (auto loaded = rns::identity::load_identity_file(dir / "identity"); !loaded)
    return std::unexpected(runtime::verify_identity_error(loaded.error()));
  // Written before the vault goes, since the vault holds the phrase too and the plain files had
  // been removed when it was sealed.
  if (content.phrase) {
    if (auto written = runtime::write_seed_sidecar(dir / "identity.seed", *content.phrase); !written) return written;
  }
  return remove_file(vault_path);
}

asio::awaitable<Result> set_identity_passcode(CommandContext context, SetPasscodeArgs args) {
  auto hash = identity_hash_argument(args.hash);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  // Counted in bytes: three two-byte letters make 6 and pass, while "12345" makes 5 and is
  // refused. This runs before any file is looked at.
  if (args.passcode.size() < 6 || args.passcode.size() > 128)
    co_return std::unexpected(app_error_bad_request("PIN must be at least 6 characters"));
  // The job runs on another thread, so it owns the folder path and the secrets. It is mutable so
  // that it can wipe them.
  auto job = [dir = stored_identity_folder(context.state->app_dir, *hash), passcode = std::move(args.passcode),
              current = std::move(args.current)]() mutable {
    auto done = protect_identity_folder(dir, passcode, current, {});
    // Wiped whether the change succeeded or not; the result holds only an error or nothing.
    base::secure_zero(passcode);
    if (current) base::secure_zero(*current);
    return done;
  };
  auto pending = run_protection_job(context.state, "set_passcode", std::move(job));
  co_return co_await std::move(pending);
}

// The passcode's length is not checked here: one that does not fit fails to open the vault and is
// refused as incorrect.
asio::awaitable<Result> remove_identity_passcode(CommandContext context, RemovePasscodeArgs args) {
  auto hash = identity_hash_argument(args.hash);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  auto job = [dir = stored_identity_folder(context.state->app_dir, *hash),
              passcode = std::move(args.passcode)]() mutable {
    auto done = unprotect_identity_folder(dir, passcode);
    base::secure_zero(passcode);
    return done;
  };
  auto pending = run_protection_job(context.state, "remove_passcode", std::move(job));
  co_return co_await std::move(pending);
}

// Calls run_blocking_step directly because its job yields the phrase, where run_protection_job
// answers just {"ok": true}.
asio::awaitable<Result> reveal_identity_mnemonic(CommandContext context, RevealMnemonicArgs args) {
  auto hash = identity_hash_argument(args.hash);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  auto job = [dir = stored_identity_folder(context.state->app_dir, *hash),
              passcode = std::move(args.passcode)]() mutable {
    // Keeps a missing passcode apart from an empty one: for a sealed folder the first is refused
    // as required, the second as incorrect.
    const std::optional<std::string_view> given =
        passcode ? std::optional<std::string_view>(*passcode) : std::nullopt;
    auto phrase = runtime::read_recovery_phrase(dir, given);
    if (passcode) base::secure_zero(*passcode);
    return phrase;
  };
  auto pending = run_blocking_step(context.state->blocking, "reveal_mnemonic", std::move(job));
  auto phrase = co_await std::move(pending);
  if (!phrase) co_return std::unexpected(std::move(phrase.error()));
  if (!*phrase) co_return std::unexpected(vault_failure(phrase->error()));
  nlohmann::json answer = {{"mnemonic", **phrase}};
  // The answer has its own copy by now, so this one can go.
  base::secure_zero(**phrase);
  co_return answer;
}

// Each command takes its record under the key "args", so a call looks like {"args": {"hash": ...,
// "passcode": ...}}.
std::vector<CommandWrapper> identity_passcode_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("set_identity_passcode", set_identity_passcode, param<SetPasscodeArgs>("args")));
  out.push_back(task_command("remove_identity_passcode", remove_identity_passcode, param<RemovePasscodeArgs>("args")));
  out.push_back(task_command("reveal_identity_mnemonic", reveal_identity_mnemonic, param<RevealMnemonicArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
