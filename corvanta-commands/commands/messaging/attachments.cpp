#include "corvanta-commands/commands/messaging/attachments.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/messaging/files.hpp"
#include "corvanta-commands/commands/messaging/log_target.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/inbound/text.hpp"

namespace corvanta::commands {
namespace {

constexpr size_t kNameChars = 200;
constexpr size_t kMimeChars = 200;
constexpr size_t kMaxExtensionChars = 8;

struct MimeExtension {
  std::string_view mime;
  std::string_view extension;
};
constexpr std::array<MimeExtension, 13> kMimeExtensions{{
    {"image/jpeg", "jpg"},
    {"image/jpg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"image/webp", "webp"},
    {"image/heic", "heic"},
    {"image/heif", "heif"},
    {"text/plain", "txt"},
    {"text/csv", "csv"},
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/json", "json"},
}};

bool has_short_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return !extension.empty() && extension.size() <= kMaxExtensionChars &&
         std::all_of(extension.begin(), extension.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return lower;
}

}  // namespace

const SendVariant kAttachmentSend{
    .label = "send_attachment",
    .title_chars = 0,
    .forced_method = std::nullopt,
    .queued_notice = "Message with attachment queued for delivery",
    .queued_log_prefix = "",
    .failure_event_has_client_id = false,
    .failure_logged = false,
    .queued_logged = false,
    .payload_kind = kPayloadAttachment,
};

std::string attachment_file_name(std::string_view name, std::string_view mime, std::string_view fallback) {
  const std::string cut = runtime::truncate_trimmed(name, kNameChars);
  std::u32string kept;
  for (char32_t c : runtime::utf8_code_points(cut)) {
    if (runtime::is_file_name_character(c)) kept.push_back(c);
  }
  const std::string cleaned = runtime::utf8_encode(kept);
  std::string result(base::trim_white_space(cleaned));
  if (result.empty()) result = std::string(fallback);
  if (has_short_extension(result)) return result;
  const std::string type = ascii_lower(base::trim_white_space(mime));
  for (const auto& [known, extension] : kMimeExtensions) {
    if (type == known) return result + "." + std::string(extension);
  }
  return result;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> send_lxmf_with_attachment(CommandContext context,
                                                                                   SendWithAttachmentArgs args) {
  const bool image = args.image_data && !args.image_data->empty();
  const std::string fallback = image ? "image" : "attachment";
  const std::string mime = image ? runtime::truncate_trimmed(args.image_mime.value_or("image/png"), kMimeChars) : "";
  AttachmentInput attachment{
      .image = image,
      .name = attachment_file_name(args.file_name.value_or(fallback), mime, fallback),
      .mime = mime,
      .data_base64 = image ? std::move(*args.image_data) : std::move(args.file_data).value_or(""),
  };
  BASE_LOG(debug, kMessagingLogTarget, "command.send_lxmf_with_attachment", {"image", image},
           {"data_len", attachment.data_base64.size()});
  SendRequest request{.dest_hash = std::move(args.dest_hash),
                      .content = std::move(args.content).value_or(""),
                      .title = std::nullopt,
                      .method = parse_delivery_method(args.delivery_method),
                      .client_msg_id = std::move(args.client_msg_id),
                      .reply_to = std::nullopt,
                      .reply_preview = std::nullopt,
                      .attachment = std::move(attachment)};
  auto sequence = run_send_sequence(std::move(context.state), kAttachmentSend, std::move(request));
  co_return co_await std::move(sequence);
}

std::vector<CommandWrapper> attachment_commands() {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("send_lxmf_with_attachment", send_lxmf_with_attachment,
                                  param<SendWithAttachmentArgs>("args")));
  for (auto& wrapper : file_commands()) wrappers.push_back(std::move(wrapper));
  return wrappers;
}

}  // namespace corvanta::commands
