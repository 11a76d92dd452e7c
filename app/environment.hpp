#pragma once
// How the desktop program reads its environment: on/off flags, the data directory and the
// WebKitGTK DMA-BUF workaround.
//
//   if (env_flag_enabled("CORVANTA_DIAGNOSTICS")) setup_logging(...);
//   auto dir = data_directory(DataDirEnvironment::from_process(), context->identifier);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::app {

// The text of a variable when it is set, whatever it holds.
std::optional<std::string> env_text(const char* name);

// A flag's value: trimmed, ASCII lower-cased, on only for "1", "yes", "true" or "on". Unset or
// not valid UTF-8 is off.
bool flag_text_enabled(std::optional<std::string_view> value);
bool env_flag_enabled(const char* name);

// What the data directory is chosen from.
struct DataDirEnvironment {
  std::optional<std::string> corvanta_data_dir;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> user_profile;
  std::optional<std::string> passwd_home;  // the user's entry in the password database

  static DataDirEnvironment from_process();
};

// The home directory: HOME when not empty, else the password database's entry.
std::optional<std::filesystem::path> home_directory(const DataDirEnvironment& env);
// XDG_DATA_HOME when it is absolute, else ".local/share" under the home directory.
std::optional<std::filesystem::path> user_data_directory(const DataDirEnvironment& env);

// CORVANTA_DATA_DIR when valid and not blank (kept untrimmed); else the user's data directory
// joined with `identifier`; else HOME, USERPROFILE or "." joined with "corvanta-data".
std::filesystem::path data_directory(const DataDirEnvironment& env, std::string_view identifier);

// Whether the DMA-BUF renderer must be turned off: a Wayland session, no opt-out, the variable
// not present, and WebKitGTK older than 2.46.
struct DmabufInputs {
  bool wayland = false;
  unsigned major = 0;
  unsigned minor = 0;
  bool opted_out = false;
  bool variable_present = false;
};
bool dmabuf_workaround_applies(const DmabufInputs& inputs);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 when the rule applies, from the WebKitGTK library loaded
// at run time; true when it did. Changes the environment: call it before other threads exist.
bool apply_webkit_dmabuf_workaround();

}  // namespace corvanta::app
