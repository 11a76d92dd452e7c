/*
 * Reads the process environment and derives flags, folders and the WebKit workaround from it. The
 * rules themselves, data_directory and dmabuf_workaround_applies, see just the values passed to
 * them; from_process and apply_webkit_dmabuf_workaround collect those values from the running
 * process. That split lets the rules be tested without touching real variables. Only
 * apply_webkit_dmabuf_workaround changes the environment.
 */
#include "app/environment.hpp"

#include <pwd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/decorations.hpp"
#include "base/text/utf8.hpp"

namespace corvanta::app {

namespace {

// Makes an empty value count as unset, so that the callers move on to their next fallback.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> password_database_home() {
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A zero return with a null `found` means the user has no entry, which is not an error to
  // getpwuid_r, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the text is copied before the buffer goes away.
  return non_empty(found->pw_dir != nullptr ? std::optional<std::string>(found->pw_dir) : std::nullopt);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool flag_text_enabled(std::optional<std::string_view> value) {
  if (!value || !base::is_valid_utf8(*value)) return false;
  std::string text(base::trim_white_space(*value));
  // Changes A to Z by hand, so the result does not depend on the locale: " TRUE " is trimmed and
  // becomes "true".
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text == "1" || text == "yes" || text == "true" || text == "on";
}

bool env_flag_enabled(const char* name) {
  // The named local keeps the text alive while the view made from it is read.
  auto text = env_text(name);
  return flag_text_enabled(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

DataDirEnvironment DataDirEnvironment::from_process() {
  return {.corvanta_data_dir = env_text("CORVANTA_DATA_DIR"),
          .xdg_data_home = env_text("XDG_DATA_HOME"),
          .home = env_text("HOME"),
          .user_profile = env_text("USERPROFILE"),
          .passwd_home = password_database_home()};
}

std::optional<std::filesystem::path> home_directory(const DataDirEnvironment& env) {
  if (auto home = non_empty(env.home)) return std::filesystem::path(*home);
  if (auto home = non_empty(env.passwd_home)) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_directory(const DataDirEnvironment& env) {
  // A relative value such as "x/y" is ignored, as is an empty one, and the home directory decides.
  if (env.xdg_data_home && env.xdg_data_home->starts_with('/')) return std::filesystem::path(*env.xdg_data_home);
  if (auto home = home_directory(env)) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path data_directory(const DataDirEnvironment& env, std::string_view identifier) {
  if (const auto& chosen = env.corvanta_data_dir;
      chosen && base::is_valid_utf8(*chosen) && !base::trim_white_space(*chosen).empty()) {
    // The chosen folder is used as it is, without `identifier` below it.
    return std::filesystem::path(*chosen);
  }
  if (auto user = user_data_directory(env)) return *user / identifier;
  // With no usable variable and no password entry the result is "./corvanta-data", relative to the
  // working directory.
  std::filesystem::path base = ".";
  if (auto home = non_empty(env.home)) {
    base = *home;
  } else if (auto profile = non_empty(env.user_profile)) {
    base = *profile;
  }
  return base / "corvanta-data";
}

bool dmabuf_workaround_applies(const DmabufInputs& in) {
  // The minor number counts only within major 2: 2.44 is older, 2.46 and 3.0 are not.
  const bool older = in.major < 2 || (in.major == 2 && in.minor < 46);
  return in.wayland && !in.opted_out && !in.variable_present && older;
}

bool apply_webkit_dmabuf_workaround() {
  const DmabufInputs inputs{.wayland = is_tiling_wayland_session().wayland,
                            .major = webkit_get_major_version(),
                            .minor = webkit_get_minor_version(),
                            .opted_out = env_flag_enabled("CORVANTA_DISABLE_WEBKIT_DMABUF_WORKAROUND"),
                            .variable_present = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr};
  // After a successful call the variable is present, so a second call in the same process returns
  // false.
  if (!dmabuf_workaround_applies(inputs)) return false;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  return true;
}

}  // namespace corvanta::app
