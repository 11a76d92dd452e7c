/*
 * Answers a request URL from brotli streams held in memory. serve_asset drives the work:
 * request_path turns the URL into a decoded path, Assets::resolve finds the stored entry or falls
 * back to the page, decompress unpacks it, and content_type and page_policy supply the headers.
 * The index in Assets is filled once by its constructor and only read afterwards. It holds
 * pointers into the asset table, which must therefore outlive it.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace corvanta::app {

namespace {

constexpr std::string_view kTarget = "corvanta::app::assets";

// Gives -1 for a character that is no hex digit, which percent_decode takes as the sign of a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%', so the one in "100%" or "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%4a" gives 4 * 16 + 10 = 74, the letter J.
        out.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes the whole escape. Decoded output is not
        // scanned again, so "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string valid_utf8(const std::string& text) {
  // GLib returns a newly allocated string that the caller must release with g_free, which the
  // unique_ptr does. The explicit length keeps the scan from stopping at a zero byte decoded from
  // "%00".
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())),
                                                  &g_free);
  return valid ? std::string(valid.get()) : std::string();
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // Without this check the start position computed below would lie before the beginning of the
  // text.
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
}

std::string_view extension_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"},
      {".txt", "text/plain"},
      {".sh", "text/x-shellscript"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
  }};
  // The dot is part of each suffix and the match is at the end of the path, so "a.json" does not
  // match ".js". An empty result means that no suffix fits.
  for (const auto& [extension, type] : kTypes) {
    if (ends_with_ignoring_case(path, extension)) return type;
  }
  return {};
}

// Only formats whose leading bytes cannot be mistaken; plain text says nothing.
std::string_view sniffed_type(std::span<const uint8_t> body) {
  std::string_view head(reinterpret_cast<const char*>(body.data()), std::min<size_t>(body.size(), 512));
  if (head.starts_with("wOF2") || head.starts_with("wOFF")) return "application/font-woff";
  if (head.starts_with("#!")) return "text/x-shellscript";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its size, so the format name is read at offset 8. A WAV file
  // also starts with "RIFF" but fails this test, and its type comes from the extension.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  // HTML may start with white space, so that is skipped before the tags are compared.
  const size_t text = head.find_first_not_of(" \t\r\n\f");
  if (text != std::string_view::npos) {
    std::string_view rest = head.substr(text);
    if (starts_with_ignoring_case(rest, "<!doctype html") || starts_with_ignoring_case(rest, "<html") ||
        starts_with_ignoring_case(rest, "<head")) {
      return "text/html";
    }
  }
  return {};
}

}  // namespace

std::string request_path(std::string_view url, std::string_view origin) {
  std::string_view path;
  // "corvanta://apple" is not on "corvanta://app".
  if (url.starts_with(origin) &&
      (url.size() == origin.size() || std::string_view("/?#").find(url[origin.size()]) != std::string_view::npos)) {
    path = url.substr(origin.size());
    path = path.substr(0, path.find_first_of("?#"));
  }
  // The slash is removed before decoding, so an escaped one at the end survives: "/a%2F" becomes
  // "a/".
  if (path.ends_with('/')) path.remove_suffix(1);
  // Repair has to follow decoding, because one character can be spread over several escapes, as in
  // "caf%C3%A9".
  std::string decoded = valid_utf8(percent_decode(path));
  // This is tested before the leading slash goes. A path of "//" has become "/" by now, so it
  // yields "" and not "index.html"; resolve still ends at the page for it.
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_key(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return "/" + std::string(path);
}

std::string_view content_type(std::string_view path, std::span<const uint8_t> body) {
  // The path here is the requested one, not the key of the asset that was found, so a missing
  // ".svg" answered with the page is still labelled as SVG.
  if (ends_with_ignoring_case(path, ".svg")) return "image/svg+xml";
  if (std::string_view sniffed = sniffed_type(body); !sniffed.empty()) return sniffed;
  if (std::string_view by_extension = extension_type(path); !by_extension.empty()) return by_extension;
  return "application/octet-stream";
}

std::string page_policy(std::string_view policy, const AssetTable& table, std::string_view key) {
  std::span<const std::string_view> page_scripts;
  std::span<const std::string_view> page_styles;
  // A key without an entry leaves both spans empty, and then only the table's shared script hashes
  // are added.
  for (const PageHashes& page : table.pages) {
    if (page.key == key) {
      page_scripts = page.scripts;
      page_styles = page.styles;
    }
  }
  std::string out;
  size_t at = 0;
  // After the last directive, at becomes size + 2 and ends the loop. For "a; b" the starts are 0
  // and 3, then 6 exceeds the length 4.
  while (at <= policy.size()) {
    size_t end = policy.find("; ", at);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(at, end - at);
    if (!out.empty()) out += "; ";
    out += directive;
    // The space in the prefix keeps longer names such as "script-src-elem" from matching.
    if (directive.starts_with("script-src ") || directive == "script-src") {
      for (std::string_view hash : table.script_hashes) (out += ' ') += hash;
      for (std::string_view hash : page_scripts) (out += ' ') += hash;
    } else if (directive.starts_with("style-src ") || directive == "style-src") {
      for (std::string_view hash : page_styles) (out += ' ') += hash;
    }
    at = end + 2;
  }
  return out;
}

std::optional<std::string> decompress(std::string_view stored, size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  // The buffer must not start empty, because doubling zero would never make room.
  out.resize(std::max<size_t>(size_hint, 256));
  size_t available_in = stored.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  size_t written = 0;
  for (;;) {
    size_t available_out = out.size() - written;
    // The output pointer is computed anew each round, since resize may have moved the buffer. The
    // input pointer and count carry over, so decoding continues where it stopped.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + written);
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      out.resize(written);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // With no hint, 1000 bytes of output take the buffer from 256 to 512 to 1024, and success
      // then trims it to 1000.
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or a stream that stops short
  }
}

Assets::Assets(const AssetTable& table) : table_(table) {
  by_key_.reserve(table.assets.size());
  // Keys are views and values are pointers into the table's own array, so nothing is copied. If a
  // key occurs twice, emplace keeps the first entry.
  for (const StoredAsset& asset : table.assets) by_key_.emplace(asset.key, &asset);
}

const StoredAsset* Assets::find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

std::optional<std::string> Assets::lookup(std::string_view key) const {
  const StoredAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  // An empty result can therefore mean an unknown key or a stream that cannot be decoded; find
  // tells the two apart.
  return decompress(asset->stored, asset->plain_size);
}

const StoredAsset* Assets::resolve(std::string_view path) const {
  const std::string key = asset_key(path);
  // The candidates are tried in order: "index" misses as "/index" and is found as "/index.html",
  // while "settings" misses three times and gets the page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const StoredAsset* asset = find(candidate)) return asset;
  }
  return nullptr;
}

AssetResponse serve_asset(const Assets& assets, std::string_view policy, std::string_view origin,
                          std::string_view url) {
  const std::string path = request_path(url, origin);
  const StoredAsset* asset = assets.resolve(path);
  std::optional<std::string> body;
  if (asset != nullptr) body = decompress(asset->stored, asset->plain_size);
  // Covers both a path with no entry, which needs a table without "/index.html", and an entry
  // whose stream cannot be decoded.
  if (!body) {
    const std::string error = "asset not found: " + path;
    BASE_LOG(error, kTarget, "asset request failed", {"error", error});
    return {500, "text/plain", error, std::nullopt};
  }
  AssetResponse response;
  const auto* bytes = reinterpret_cast<const uint8_t*>(body->data());
  // The type must be worked out before the body is moved into the response below, because bytes
  // points into it.
  response.content_type = std::string(content_type(path, std::span(bytes, body->size())));
  // The stored key decides here, not the requested path, so "/settings" answered with the page
  // still carries the page's policy.
  if (asset->key.ends_with(".html")) response.content_security_policy = page_policy(policy, assets.table(), asset->key);
  response.body = std::move(*body);
  return response;
}

}  // namespace corvanta::app
