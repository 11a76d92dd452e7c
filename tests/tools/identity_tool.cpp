// Works with identity files from a separate process, for the cross-process scenarios.
//
//   identity_tool generate <path>                 writes a new identity file, prints its public key
//   identity_tool sign <path> <hex message>       prints the signature
//   identity_tool decrypt <path> <hex ciphertext> prints the plaintext
//   identity_tool encrypt <hex public key> <hex plaintext> prints the ciphertext
//
// Output is lower-case hexadecimal and a newline; errors go to stderr with exit status 1.

#include <cstdio>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"

namespace {

using rns::identity::Identity;

int fail(const std::string& text) {
  std::fprintf(stderr, "identity_tool: %s\n", text.c_str());
  return 1;
}

int print_hex(base::ByteSpan bytes) {
  std::printf("%s\n", base::to_hex(bytes).c_str());
  return 0;
}

int generate(const char* path) {
  Identity identity = rns::identity::identity_generate();
  auto saved = rns::identity::save_identity_file(identity, path);
  if (!saved) return fail(saved.error().message());
  return print_hex(identity.public_key());
}

int sign(const Identity& identity, base::ByteSpan message) {
  auto signature = rns::identity::identity_sign(identity, message);
  if (!signature) return fail("identity cannot sign");
  return print_hex(*signature);
}

int decrypt(const Identity& identity, base::ByteSpan ciphertext) {
  auto plaintext = rns::identity::identity_decrypt(identity, ciphertext);
  if (!plaintext) return fail(plaintext.error().message());
  return print_hex(*plaintext);
}

int encrypt(base::ByteSpan public_key, base::ByteSpan plaintext) {
  auto target = rns::identity::identity_from_public_key(public_key);
  if (!target) return fail(target.error().message());
  auto ciphertext = rns::identity::identity_encrypt(*target, plaintext);
  if (!ciphertext) return fail(ciphertext.error().message());
  return print_hex(*ciphertext);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "generate") return generate(argv[2]);
  if (argc != 4) return fail("usage: identity_tool generate|sign|decrypt|encrypt ...");
  std::string_view command = argv[1];
  auto data = base::from_hex(argv[3]);
  if (!data) return fail("not hexadecimal: " + std::string(argv[3]));
  if (command == "encrypt") {
    auto public_key = base::from_hex(argv[2]);
    if (!public_key) return fail("not hexadecimal: " + std::string(argv[2]));
    return encrypt(*public_key, *data);
  }
  auto identity = rns::identity::load_identity_file(argv[2]);
  if (!identity) return fail(identity.error().message());
  if (command == "sign") return sign(*identity, *data);
  if (command == "decrypt") return decrypt(*identity, *data);
  return fail("unknown command: " + std::string(command));
}
