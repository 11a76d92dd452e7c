/*
 * Answers three commands about stored attachments: the list of the active identity's files, the
 * content of one file, and the size limits for sending. The two file commands first copy the
 * identity's folder out of the shared state under its mutex, then do the disk work on the blocking
 * pool, so neither the lock nor the event loop waits for the disk. A list that can't be made comes
 * back empty, while a download that fails for whatever reason answers "File not found". The limits
 * come from constants, plus one value looked up for the chosen propagation node.
 */
#include "corvanta-commands/commands/messaging/files.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text/base64.hpp"
#include "base/blocking_pool.hpp"
#include "base/file.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/messaging/log_target.hpp"
#include "corvanta-commands/commands/messaging/mime_types.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/inbound/text.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

namespace fs = std::filesystem;

// The page gets the same answer for no identity, an unusable name and a failed read; where a read
// or its task failed, the cause goes to the log.
AppError file_not_found() { return AppError{"not_found", "File not found"}; }

// Seconds since the epoch with the fraction; 0.0 when unreadable or before the epoch.
double modified_seconds(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto written = entry.last_write_time(ec);
  if (ec) return 0.0;
  // The epoch of file_clock is up to the implementation, so the time is converted to the system
  // clock before it counts as seconds since 1970.
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const double seconds = std::chrono::duration<double>(since_epoch).count();
  return seconds < 0.0 ? 0.0 : seconds;
}

// Returns the path by value, so callers can use it after the lock is gone. Nothing means that no
// identity is loaded.
std::optional<fs::path> active_files_dir(runtime::RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return std::nullopt;
  return runtime::identity_files_dir(*state.lxmf.value);
}

}  // namespace

std::string stored_file_display_name(std::string_view stored_name) {
  const auto underscore = stored_name.find('_');
  // Only the first "_" splits: "17_my_notes.txt" gives "my_notes.txt", and "17_" gives an empty
  // name.
  return std::string(underscore == std::string_view::npos ? stored_name : stored_name.substr(underscore + 1));
}

std::string mime_type_of_file_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".png" gets the default type. In ".."
  // the last dot is at index 1 and would pass that check, hence the separate comparison.
  // "a.tar.gz" is looked up as "gz".
  if (dot != std::string_view::npos && dot != 0 && file_name != "..") {
    if (auto mime = mime_type_for_extension(file_name.substr(dot + 1))) return std::string(*mime);
  }
  return "application/octet-stream";
}

std::optional<fs::path> find_stored_file(const fs::path& dir, std::string_view stored_name) {
  // The cleaned name has no separator and is never only dots: it stays a name inside `dir`.
  const auto safe = runtime::sanitize_file_name(stored_name);
  if (!safe) return std::nullopt;
  fs::path path = dir / *safe;
  std::error_code ec;
  // The overload with an error code returns false for a missing or unreadable path instead of
  // throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

nlohmann::json list_stored_files(const fs::path& dir) {
  (void)base::create_private_directories(dir);
  // Keeps the time beside the JSON, so sorting needn't read it back from there, where it may be
  // null.
  struct Entry {
    double timestamp;
    nlohmann::json json;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return nlohmann::json::array();
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code kind_error;
    // Folders and entries whose kind can't be read are left out; the rest of the list still comes.
    if (!entry.is_regular_file(kind_error)) continue;
    // File names can be arbitrary bytes, and nlohmann::json throws when it dumps a string that
    // isn't valid UTF-8.
    const std::string stored = runtime::utf8_lossy(entry.path().filename().string());
    std::error_code size_error;
    // On failure file_size returns the largest possible value, so the entry below shows 0 instead.
    const auto size = entry.file_size(size_error);
    const double timestamp = modified_seconds(entry);
    entries.push_back(Entry{timestamp,
                            nlohmann::json{{"name", stored_file_display_name(stored)},
                                           {"size", size_error ? 0 : size},
                                           {"stored_name", stored},
                                           {"timestamp", std::isfinite(timestamp) ? nlohmann::json(timestamp)
                                                                                  : nlohmann::json(nullptr)}}});
  }
  // Non-finite times compare as 0.0, because a NaN would break the strict ordering that the sort
  // requires. Files with equal times keep the order in which the folder gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return (std::isfinite(a.timestamp) ? a.timestamp : 0.0) > (std::isfinite(b.timestamp) ? b.timestamp : 0.0);
  });
  nlohmann::json list = nlohmann::json::array();
  for (auto& entry : entries) list.push_back(std::move(entry.json));
  return list;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_files(CommandContext context) {
  auto dir = active_files_dir(*context.state);
  if (!dir) co_return nlohmann::json::array();
  auto step = run_blocking_step(context.state->blocking, "api_files", [dir = std::move(*dir)] {
    return list_stored_files(dir);
  });
  auto listed = co_await std::move(step);
  // A failed background task looks like an empty folder to the page.
  if (!listed) co_return nlohmann::json::array();
  co_return std::move(*listed);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_file_download(CommandContext context,
                                                                           std::string stored_name) {
  auto dir = active_files_dir(*context.state);
  if (!dir) co_return std::unexpected(file_not_found());
  // The result has three layers: the task itself may fail, the name may match no file (nullopt),
  // or the file may be there but not readable (the error inside the pair). The code after the
  // await takes them apart in this order.
  auto step = run_blocking_step(context.state->blocking, "api_file_download",
                                [dir = std::move(*dir), stored_name = std::move(stored_name)]()
                                    -> std::optional<std::pair<fs::path, std::expected<base::ByteVec, std::string>>> {
                                  auto path = find_stored_file(dir, stored_name);
                                  if (!path) return std::nullopt;
                                  // The limit keeps a file above kMaxAttachmentBytes from being
                                  // loaded whole into memory.
                                  auto bytes = base::read_own_file(*path, kMaxAttachmentBytes);
                                  if (!bytes) return std::pair{*path, std::unexpected(bytes.error().message())};
                                  return std::pair{*path, std::expected<base::ByteVec, std::string>(std::move(*bytes))};
                                });
  auto found = co_await std::move(step);
  if (!found) {
    BASE_LOG(warn, kMessagingLogTarget, "file-download read failed", {"error", "background task failed"});
    co_return std::unexpected(file_not_found());
  }
  if (!*found) co_return std::unexpected(file_not_found());
  auto& [path, bytes] = **found;
  if (!bytes) {
    BASE_LOG(warn, kMessagingLogTarget, "file-download read failed", {"error", bytes.error()});
    co_return std::unexpected(file_not_found());
  }
  // Taken from the path that was found, so the reply describes the cleaned name and not the one
  // requested.
  const std::string name = runtime::utf8_lossy(path.filename().string());
  co_return nlohmann::json{{"mime", mime_type_of_file_name(name)},
                           {"filename", stored_file_display_name(name)},
                           {"data_base64", base::base64_encode(*bytes)}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_lxmf_limits(CommandContext context) {
  runtime::RuntimeState& state = *context.state;
  // The node's key is copied out as hex under the first lock, and the second is taken after that
  // one is released. The two mutexes are never held together, so no lock order has to be kept.
  std::optional<std::string> node;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (state.lxmf.value && state.lxmf.value->router.outbound_propagation_node) {
      node = base::to_hex(*state.lxmf.value->router.outbound_propagation_node);
    }
  }
  // Null tells the page that the limit is unknown: no node chosen, node not discovered, or its
  // field missing, not a number or not finite.
  nlohmann::json limit = nullptr;
  if (node) {
    std::lock_guard lock(state.discovered_propagation_nodes.mutex);
    auto it = state.discovered_propagation_nodes.value.find(*node);
    if (it != state.discovered_propagation_nodes.value.end() && it->second.is_object()) {
      auto field = it->second.find("transfer_limit_kb");
      if (field != it->second.end() && field->is_number()) {
        const double kb = field->get<double>();
        if (std::isfinite(kb)) limit = kb;
      }
    }
  }
  co_return nlohmann::json{{"max_message_bytes", kMaxMessageBytes},
                           {"max_attachment_bytes", kMaxAttachmentBytes},
                           {"efficient_resource_bytes", kEfficientResourceBytes},
                           {"default_propagation_limit_kb", kDefaultPropagationLimitKb},
                           {"propagation_transfer_limit_kb", limit}};
}

std::vector<CommandWrapper> file_commands() {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("api_files", api_files));
  // "storedName" is the key the page must use in its arguments, as in {"storedName": "..."}.
  wrappers.push_back(task_command("api_file_download", api_file_download, param<std::string>("storedName")));
  wrappers.push_back(task_command("api_lxmf_limits", api_lxmf_limits));
  return wrappers;
}

}  // namespace corvanta::commands
