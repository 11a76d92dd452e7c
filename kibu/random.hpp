#pragma once
// Unpredictable bytes from the operating system, for nonces and made-up session ids. A failing
// source ends the process: nothing may go out with a guessable nonce.

#include <array>
#include <cstdint>
#include <string>

namespace kibu {

std::array<uint8_t, 8> random_nonce();
// 16 lower-case hexadecimal characters from 8 random bytes.
std::string random_session_id();

}  // namespace kibu
