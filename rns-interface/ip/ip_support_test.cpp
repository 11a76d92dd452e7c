/*
 * Checks how resolve_bind_text splits and resolves bind texts, comparing the endpoints in their
 * display form. The texts expected to succeed have a numeric or an empty host, so the results do
 * not hang on any name lookup.
 */
#include "rns-interface/ip/ip_support.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

namespace rns::iface {
namespace ip_support_test {

// The endpoints' texts, or "error" when the text does not resolve.
std::vector<std::string> resolved_texts(const std::string& bind_text) {
  // The context is never run: the resolve call is synchronous and needs just an executor.
  asio::io_context io;
  auto endpoints = resolve_bind_text(io.get_executor(), bind_text);
  if (!endpoints) return {"error"};
  std::vector<std::string> texts;
  for (const auto& endpoint : *endpoints) texts.push_back(endpoint_text(endpoint));
  return texts;
}

TEST(ResolveBindText, TakesThePortAfterTheLastColonOutsideBrackets) {
  // A valid row lists the texts after resolving, which can differ from the input: the unbracketed
  // IPv4-mapped address comes back in brackets.
  const struct {
    const char* text;
    std::vector<std::string> resolved;
  } cases[] = {
      {"127.0.0.1:4242", {"127.0.0.1:4242"}},
      {"127.0.0.1:0", {"127.0.0.1:0"}},
      {"127.0.0.1:65535", {"127.0.0.1:65535"}},
      {"[::1]:4242", {"[::1]:4242"}},
      {"::ffff:127.0.0.1:4242", {"[::ffff:127.0.0.1]:4242"}},
      // Without a port there is nothing to bind: never the host, nor the whole text, as port.
      {"4242", {"error"}},
      {"127.0.0.1", {"error"}},
      {"localhost", {"error"}},
      {"[::1]", {"error"}},
      {"::1", {"error"}},
      {"", {"error"}},
      {"127.0.0.1:", {"error"}},
      {"127.0.0.1:65536", {"error"}},
      {"127.0.0.1:99999999999999999999", {"error"}},
      {"127.0.0.1:+42", {"error"}},
      {"127.0.0.1:42x", {"error"}},
      {"[::1]4242", {"error"}},
  };
  // The text is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(resolved_texts(c.text), c.resolved) << c.text;
}

TEST(ResolveBindText, EmptyHostIsEveryLocalAddress) {
  asio::io_context io;
  auto endpoints = resolve_bind_text(io.get_executor(), ":4242");
  ASSERT_TRUE(endpoints);
  ASSERT_FALSE(endpoints->empty());
  // Whether the IPv4 wildcard, the IPv6 one or both come back depends on the host, so each
  // endpoint is checked instead of comparing a fixed list.
  for (const auto& endpoint : *endpoints) {
    EXPECT_TRUE(endpoint.address().is_unspecified()) << endpoint;
    EXPECT_EQ(endpoint.port(), 4242) << endpoint;
  }
}

}  // namespace ip_support_test
}  // namespace rns::iface
