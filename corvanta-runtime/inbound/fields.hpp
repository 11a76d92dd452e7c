#pragma once
// What an inbound message's fields say beyond its text: a reaction to or a reply to an earlier
// message (four forms peers use), and one attachment (a file or an image) to write to disk.
// Malformed fields give no annotation or no attachment; nothing here logs them.
//
//   auto annotation = classify_inbound_fields(message);
//   if (auto* reaction = std::get_if<InboundReaction>(&annotation)) apply(*reaction);

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "corvanta-runtime/lxmf/fields.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

struct LxmfManager;

struct InboundReaction {
  std::string target;
  std::string emoji;
  std::string action;
  friend bool operator==(const InboundReaction&, const InboundReaction&) = default;
};
struct InboundReply {
  std::optional<std::string> target_sender;
  std::string target;
  std::string preview;
  friend bool operator==(const InboundReply&, const InboundReply&) = default;
};
using InboundAnnotation = std::variant<std::monostate, InboundReaction, InboundReply>;

enum class AttachmentKind { File, Image };
struct InboundAttachment {
  AttachmentKind kind = AttachmentKind::File;
  std::string filename;
  std::string stored_name;
  friend bool operator==(const InboundAttachment&, const InboundAttachment&) = default;
};

// The bytes a field carries: a binary's or text's own bytes, else its MessagePack encoding.
std::optional<base::ByteVec> field_bytes(const lxmf::LxmfMessage& message, uint8_t key);

// Content longer than this is never read as a JSON reaction (a real one takes about 150 bytes).
inline constexpr size_t kMaxJsonReactionBytes = 1024;

// The first match of: compact reaction (0x40, which masks the reply fields), reply fields,
// chat extension ("corvanta.chat.v2"/"v1"), JSON reaction ("corvanta.reaction", content of
// at most kMaxJsonReactionBytes).
InboundAnnotation classify_inbound_fields(const lxmf::LxmfMessage& message);

// A text string's text, or a binary's bytes when they are valid UTF-8.
std::optional<std::string> value_bytes_from_msgpack(const msgpack::object& value);
// 32 bytes as hex, or 64 bytes of hex text (lower-cased).
std::optional<std::string> hash_hex_from_bytes(base::ByteSpan bytes);
// The hex of the first `key` entry holding a 32-byte binary.
std::optional<std::string> map_get_hash_hex(const msgpack::object& map, std::string_view key);
// The text of the first `key` entry holding a text string.
std::optional<std::string> map_get_text(const msgpack::object& map, std::string_view key);
inline std::string default_reaction_action() { return "add"; }

// Unicode letters and digits, blank, "-", "." and "_": what a kept file name is made of.
bool is_file_name_character(char32_t c);

// The longest file name, in bytes, the usual Linux file systems take.
inline constexpr size_t kMaxFileNameBytes = 255;

// Letters, digits, blank, "-", "." and "_" of `name`, in at most `max_bytes` of UTF-8: a longer
// name is cut between characters and keeps its extension. Nothing when that leaves nothing but
// dots and blanks.
std::optional<std::string> sanitize_file_name(std::string_view name, size_t max_bytes = kMaxFileNameBytes);

// The attachment the fields carry (the first file, else the image), before it is written.
struct PendingAttachment {
  AttachmentKind kind = AttachmentKind::File;
  std::string filename;  // as sent; "image.<ext>" for an image
  std::string mime;      // images only
  base::ByteVec data;
};
std::optional<PendingAttachment> find_inbound_attachment(const lxmf::LxmfMessage& message);

// app_dir/identities/<identity>/files, read from the manager (call under its lock).
std::filesystem::path identity_files_dir(const LxmfManager& manager);

// "<ms>_<safe name>", short enough that the counter store_attachment_file may add still fits.
std::string attachment_stored_name(uint64_t now_ms, std::string_view name);

// A write that failed: the name the message row still carries (its file is missing; empty when
// every name was taken) and why.
struct AttachmentWriteError {
  std::string stored_name;
  base::IoError error;
};

// Writes `data` below `dir` (created 0700) as attachment_stored_name, with a counter before the
// first dot when that name is taken; the stored name. Blocking.
std::expected<std::string, AttachmentWriteError> store_attachment_file(const std::filesystem::path& dir,
                                                                       uint64_t now_ms, std::string_view name,
                                                                       base::ByteSpan data);

}  // namespace corvanta::runtime
