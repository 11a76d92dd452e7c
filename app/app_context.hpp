#pragma once
// The application context: the fixed record the shell reads once at start, before any window:
// package information, the content security policy, the embedded assets, the default window
// icon and which of the shell's own facility calls the page may make. Nothing in it changes at
// run time.
//
//   auto context = build_app_context();
//   if (!context->allows("notification", "notify")) refuse();

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"

namespace corvanta::app {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  bool operator==(const SemanticVersion&) const = default;
};

// The page's only connections are to its own origin: commands travel as web view messages.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
    "frame-ancestors 'none'; form-action 'self'";

// The policy that also lets the page ask the release host for the latest version; an empty
// origin (no release host in the build) gives kContentSecurityPolicy.
std::string content_security_policy(std::string_view update_origin);

inline constexpr int kIconSize = 32;

// A facility call the page in window "main" may make.
struct FacilityGrant {
  std::string_view facility;
  std::string_view call;
};

// Event subscription and the three notification calls; every other facility call is refused.
inline constexpr std::array<FacilityGrant, 5> kFacilityGrants = {{
    {"event", "listen"},
    {"event", "unlisten"},
    {"notification", "is_permission_granted"},
    {"notification", "request_permission"},
    {"notification", "notify"},
}};

struct AppContext {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string package_name;
  std::string description;
  std::string authors;
  std::string identifier;
  std::string frontend_dir;  // where the page's files came from at build time
  std::string content_security_policy;
  std::vector<uint8_t> icon_rgba;  // kIconSize² pixels, rows top to bottom, RGBA
  Assets assets;
  std::vector<std::string> packaging_icons;

  explicit AppContext(const AssetTable& table) : assets(table) {}

  // Whether the page in `window` may call `facility`.`call`.
  bool allows(std::string_view facility, std::string_view call, std::string_view window = "main") const;
};

// "1.0.25" → {1, 0, 25}; "1.2.3-rc.1+b5" keeps its pre-release and build parts.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// The light cream rounded square with an orange speech bubble.
std::vector<uint8_t> default_window_icon();

std::shared_ptr<const AppContext> build_app_context(const AssetTable& table = embedded_assets());

}  // namespace corvanta::app
