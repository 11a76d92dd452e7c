#pragma once
// The editors of the `interfaces` section: add, replace, remove, pause and resume one
// subsection while every other line of the file stays as it was. Each answers true when the
// file was written. They take no lock: callers hold the runtime's configuration lock around
// the whole read-modify-write.
//
// Sections are found as the instance's reader finds them (a bracketed line inside a multi-line
// value is no header, a key line that starts with "[" is no header). Before writing, an editor
// reads its result back and compares it with what it meant: the new subsection as given and
// every other section, subsection and key as it was. Anything else, and a file the reader
// refuses already, is answered with false and the file left alone.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta-runtime/rns_config/sections.hpp"

namespace corvanta::runtime {

// Adds the subsection `section_text` (as the section builders give it), replacing any of the
// same name. A missing file starts empty.
bool add_interface_to_config(const std::filesystem::path& dir, std::string_view name, std::string_view section_text);
// The same on `text`, the file's content as config_text_to_edit read it under the same lock.
bool add_interface_to_config_text(const std::filesystem::path& dir, std::string_view text, std::string_view name,
                                  std::string_view section_text);
// The file's text for an edit: nothing when a file stands there that is no UTF-8 text (it is
// not replaced); an empty text for a missing file when `missing_is_empty`.
std::optional<std::string> config_text_to_edit(const std::filesystem::path& dir, bool missing_is_empty);
// Replaces the subsections named in `replaced` and the one named in `section_text` by that one.
bool replace_interface_in_config_text(const std::filesystem::path& dir, std::string_view text,
                                      std::span<const std::string> replaced, std::string_view section_text);
// Removes every subsection of these names, with the blank and comment lines up to the next
// header; true also when none was there.
bool remove_interface_from_config(const std::filesystem::path& dir, std::string_view name);
bool remove_interfaces_from_config(const std::filesystem::path& dir, std::span<const std::string> names);
// Replaces the subsection `old_name` by `section_text` (named `new_name`), carrying over the
// old key lines no group manages; a subsection already named `new_name` is replaced too.
// False when `old_name` is not there.
bool update_interface_in_config(const std::filesystem::path& dir, std::string_view old_name, std::string_view new_name,
                                std::string_view section_text, std::span<const ManagedKeys> managed);
// The same on the file's `text` as the caller read it under the lock.
bool update_interface_in_config(const std::filesystem::path& dir, std::string_view text, std::string_view old_name,
                                std::string_view new_name, std::string_view section_text,
                                std::span<const ManagedKeys> managed);
bool update_tcp_connection_in_config(const std::filesystem::path& dir, std::string_view old_name,
                                     std::string_view new_name, std::string_view host, uint16_t port,
                                     const IfacOptions& ifac);
// Pauses (false) or resumes (true) every subsection of that name.
bool set_interface_enabled_in_config(const std::filesystem::path& dir, std::string_view name, bool enabled);

struct StrippedText {
  std::string text;
  bool removed = false;
};
// `text` without the subsections of these names in `interfaces` (line ends made "\n"); nothing
// when the reader refuses `text`.
std::optional<StrippedText> strip_interface_sections(std::string_view text, std::span<const std::string> names);
// `text` with `section_text` at the end of its `interfaces` section, which is appended when the
// text has none; nothing when the reader refuses `text`.
std::optional<std::string> insert_interface_section(std::string_view text, std::string_view section_text);
// The lines of the subsection `name` of `interfaces`, its nested ones included.
std::optional<std::string> interface_subsection_text(std::string_view text, std::string_view name);

}  // namespace corvanta::runtime
