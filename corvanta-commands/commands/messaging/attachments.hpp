#pragma once
// The send of a picture or a file with an optional text: the page's Base64 data is checked and
// decoded, then the shared send sequence queues it with field 5 (files) or 6 (pictures) and
// keeps a copy in the identity's files folder. Answers {"client_msg_id", "msg_id"}.
//
//   dispatcher.invoke_handler("send_lxmf_with_attachment",
//       R"({"args": {"dest_hash": "ab..", "file_data": "JVBERi0=", "file_name": "report.pdf"}})", ...);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"

namespace corvanta::commands {

struct SendWithAttachmentArgs {
  std::string dest_hash;
  std::optional<std::string> content;
  std::optional<std::string> delivery_method;
  std::optional<std::string> image_data;
  std::optional<std::string> image_mime;
  std::optional<std::string> file_data;
  std::optional<std::string> file_name;
  std::optional<std::string> client_msg_id;

  static constexpr auto kRecord = record<SendWithAttachmentArgs>(
      "SendWithAttachmentArgs", field("dest_hash", &SendWithAttachmentArgs::dest_hash),
      field("content", &SendWithAttachmentArgs::content),
      field("delivery_method", &SendWithAttachmentArgs::delivery_method),
      field("image_data", &SendWithAttachmentArgs::image_data),
      field("image_mime", &SendWithAttachmentArgs::image_mime),
      field("file_data", &SendWithAttachmentArgs::file_data), field("file_name", &SendWithAttachmentArgs::file_name),
      field("client_msg_id", &SendWithAttachmentArgs::client_msg_id));
};

extern const SendVariant kAttachmentSend;

// The name shown and sent: cut to 200 characters, reduced to file-name characters, `fallback`
// when nothing is left, and given the extension of a known `mime` when it has none.
std::string attachment_file_name(std::string_view name, std::string_view mime, std::string_view fallback);

asio::awaitable<std::expected<nlohmann::json, AppError>> send_lxmf_with_attachment(CommandContext context,
                                                                                   SendWithAttachmentArgs args);

// The attachment send with the stored-file commands (files.hpp).
std::vector<CommandWrapper> attachment_commands();

}  // namespace corvanta::commands
