#include "corvanta-commands/commands/identity/listing.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/identity/log_target.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "rns-tolkey/hwid/hwid_record.hpp"

namespace corvanta::commands {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::json, AppError>;

// An entry counts when its metadata can be read.
bool listed_file_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

std::optional<std::string> read_hwid_text(const fs::path& path) {
  auto bytes = base::read_own_file(path, rns::tolkey::kMaxHwidFileSize);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<uint64_t> serial_of_line(std::string_view line) {
  constexpr std::string_view kKey = "serial";
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = base::trim_white_space(line);
  if (line.size() < kKey.size() || !line.starts_with(kKey)) return std::nullopt;
  std::string_view rest = line.substr(kKey.size());
  while (!rest.empty() && (rest.front() == '=' || rest.front() == ' ')) rest.remove_prefix(1);
  rest = base::trim_white_space(rest);
  return corvanta::runtime::parse_setting_unsigned(rest, std::numeric_limits<uint64_t>::max());
}

bool vault_has_phrase(const fs::path& path) {
  auto vault = runtime::load_vault(path);
  return vault && vault->mnemonic_token.has_value();
}

nlohmann::json member_or(const nlohmann::json& record, const char* key, nlohmann::json fallback, bool text_only) {
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  if (text_only && !it->is_string()) return fallback;
  return *it;
}

}  // namespace

std::optional<uint64_t> scan_hw_serial(std::string_view hwid_text) {
  size_t start = 0;
  for (;;) {
    const size_t end = hwid_text.find('\n', start);
    const size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
    if (auto serial = serial_of_line(hwid_text.substr(start, length))) return serial;
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

void add_protection_flags(nlohmann::json& record, const fs::path& app_dir) {
  if (!record.is_object()) return;
  bool hardware = false;
  bool passcode = false;
  bool mnemonic = false;
  std::optional<uint64_t> serial;
  auto hash = record.find("hash");
  if (hash != record.end() && hash->is_string()) {
    const fs::path dir = app_dir / "identities" / hash->get<std::string>();
    hardware = listed_file_exists(dir / "identity.hwid");
    if (hardware) {
      if (auto text = read_hwid_text(dir / "identity.hwid")) serial = scan_hw_serial(*text);
    }
    passcode = listed_file_exists(dir / "identity.enc");
    mnemonic = listed_file_exists(dir / "identity.seed") || (passcode && vault_has_phrase(dir / "identity.enc"));
  }
  record["is_hardware"] = hardware;
  record["passcode_protected"] = passcode;
  record["has_mnemonic"] = mnemonic;
  if (serial) record["hw_serial"] = *serial;
}

asio::awaitable<Result> api_list_identities(CommandContext context) {
  // The folder probes and vault reads touch files: they go with the query to the blocking pool.
  auto list = [pool = context.state->db, app_dir = context.state->app_dir] {
    nlohmann::json records = nlohmann::json::array();
    for (auto& record : db::list_identities(*pool)) {
      add_protection_flags(record, app_dir);
      records.push_back(std::move(record));
    }
    return records;
  };
  auto pending = db::run_db_task(context.state->blocking, std::move(list));
  auto listed = co_await std::move(pending);
  if (!listed) {
    BASE_LOG(error, kIdentityLogTarget, "list_identities db task panicked", {"error", listed.error()});
    co_return nlohmann::json::array();
  }
  co_return std::move(*listed);
}

asio::awaitable<Result> api_identity(CommandContext context) {
  auto read = [pool = context.state->db] { return db::get_active_identity(*pool); };
  auto pending = db::run_db_task(context.state->blocking, std::move(read));
  auto active = co_await std::move(pending);
  if (!active) BASE_LOG(error, kIdentityLogTarget, "db task panicked", {"error", active.error()});
  bool hardware = false;
  {
    std::lock_guard lock(context.state->lxmf.mutex);
    hardware = context.state->lxmf.value && context.state->lxmf.value->is_hardware_identity;
  }
  const std::optional<nlohmann::json> record = active ? std::move(*active) : std::nullopt;
  if (!record || !record->is_object()) {
    co_return nlohmann::json{{"display_name", ""}, {"exists", false}, {"hash", nullptr},   {"is_hardware", false},
                             {"lxmf_destination", nullptr}, {"nickname", ""}, {"status", ""}};
  }
  co_return nlohmann::json{{"display_name", member_or(*record, "display_name", "", true)},
                           {"exists", true},
                           {"hash", member_or(*record, "hash", nullptr, false)},
                           {"is_hardware", hardware},
                           {"lxmf_destination", member_or(*record, "lxmf_hash", nullptr, false)},
                           {"nickname", member_or(*record, "nickname", "", true)},
                           {"status", member_or(*record, "status", "", true)}};
}

std::vector<CommandWrapper> identity_listing_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_list_identities", api_list_identities));
  out.push_back(task_command("api_identity", api_identity));
  return out;
}

}  // namespace corvanta::commands
