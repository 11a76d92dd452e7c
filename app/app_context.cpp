/*
 * Builds the application context and answers questions from it. build_app_context fills one
 * AppContext from fixed values, from the parsed version, from a policy that may be widened by the
 * build's update origin, and from an icon computed pixel by pixel. It hands the context out as a
 * pointer to const, so callers can read it and call allows but not change it. The asset table is
 * kept by reference inside the context and has to outlive it.
 */
#include "app/app_context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace corvanta::app {

namespace {

// Accepts plain decimal digits only: the whole text must be consumed, so "3.4" or "3x" fails. "0"
// passes but "01" does not, and a number too large for 64 bits is reported by from_chars as an
// error.
std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Distance outside a rounded rectangle [x0, x1] × [y0, y1] with corner radius r; 0 inside.
double outside_rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  // Clamping to the rectangle shrunk by r gives the nearest point of its core, and everything
  // within r of the core is inside. The point (3.5, 3.5) against 3..29 with r = 6 clamps to (9,
  // 9), about 7.78 away, so the result is about 1.78. Each side must be at least 2r long, or
  // std::clamp gets its bounds reversed.
  const double cx = std::clamp(x, x0 + r, x1 - r);
  const double cy = std::clamp(y, y0 + r, y1 - r);
  return std::max(0.0, std::hypot(x - cx, y - cy) - r);
}

}  // namespace

bool AppContext::allows(std::string_view facility, std::string_view call, std::string_view window) const {
  // Window and grant are compared exactly, including case, and a call with no entry in
  // kFacilityGrants is refused.
  if (window != "main") return false;
  return std::ranges::any_of(kFacilityGrants, [&](const FacilityGrant& grant) {
    return grant.facility == facility && grant.call == call;
  });
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is cut off first, because it may itself contain '-': "1.0.0+a-b" has build
  // "a-b" and no pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (version.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (version.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::array<uint64_t*, 3> parts = {&version.major, &version.minor, &version.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = i + 1 < parts.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = dot < text.size() ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::vector<uint8_t> default_window_icon() {
  std::vector<uint8_t> rgba(kIconSize * kIconSize * 4, 0);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Shapes are tested at the pixel's centre, hence the half.
      const double px = x + 0.5;
      const double py = y + 0.5;
      uint8_t* pixel = &rgba[(y * kIconSize + x) * 4];
      if (outside_rounded_rect(px, py, 3, 3, 29, 29, 6) > 0) continue;  // transparent margin
      pixel[0] = 250, pixel[1] = 247, pixel[2] = 243, pixel[3] = 255;
      // The bubble: a rounded body with a tail at its lower left, drawn as a 1.5 px outline.
      const double body = outside_rounded_rect(px, py, 8.5, 9, 23.5, 20, 4);
      const double inner = outside_rounded_rect(px, py, 10, 10.5, 22, 18.5, 2.5);
      // The tail is a diagonal band inside a small box: the centre (12.5, 20.5) gives 2.5 + 1.5 =
      // 4, between 3.5 and 6, and is painted.
      const bool tail = py > 19 && py < 24.5 && px > 10 && px < 14.5 && (px - 10) + (py - 19) < 6 &&
                        (px - 10) + (py - 19) > 3.5;
      if ((body == 0 && inner > 0) || tail) pixel[0] = 232, pixel[1] = 106, pixel[2] = 37;
    }
  }
  return rgba;
}

// The HTTPS origin of the release host that the Settings view's update check asks; set by the build.
#ifndef CORVANTA_UPDATE_ORIGIN
#define CORVANTA_UPDATE_ORIGIN ""
#endif
constexpr std::string_view kUpdateOrigin = CORVANTA_UPDATE_ORIGIN;

std::string content_security_policy(std::string_view update_origin) {
  std::string policy(kContentSecurityPolicy);
  if (update_origin.empty()) return policy;
  constexpr std::string_view kConnect = "connect-src 'self'";
  // The search text must occur in kContentSecurityPolicy exactly as written here, since the result
  // is used without a check. Inserting right behind it keeps the origin inside the connect-src
  // directive.
  const size_t at = policy.find(kConnect);
  policy.insert(at + kConnect.size(), " " + std::string(update_origin));
  return policy;
}

std::shared_ptr<const AppContext> build_app_context(const AssetTable& table) {
  auto context = std::make_shared<AppContext>(table);
  context->product_name = "Corvanta";
  context->version = "1.0.25";
  // The result is dereferenced unchecked, so the version string above must stay in a form that
  // parse_semantic_version accepts.
  context->semantic_version = *parse_semantic_version(context->version);
  context->package_name = "corvanta";
  context->description = "Corvanta: An all-in-one Reticulum & LXMF client";
  context->authors = "The Corvanta contributors";
  context->identifier = "org.corvanta.Corvanta";
  context->frontend_dir = "ui";
  context->content_security_policy = content_security_policy(kUpdateOrigin);
  context->icon_rgba = default_window_icon();
  context->packaging_icons = {"icons/32x32.png",    "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
                              "icons/icon.png",     "icons/icon.icns", "icons/icon.ico"};
  return context;
}

}  // namespace corvanta::app
