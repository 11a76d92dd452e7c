// A null modem between two pseudo-terminals, for tests in other processes and for trying the
// serial interfaces by hand. Prints "A <device>" and "B <device>", then takes commands on
// standard input: "unplug a", "unplug b"; ends at "quit" or the end of its input.

#include "tests/serial_fixtures/null_modem.hpp"

#include <exception>
#include <iostream>
#include <string>

int main() {
  using rns::serial_fixtures::NullModem;
  try {
    NullModem modem;
    std::cout << "A " << modem.path(NullModem::Side::A) << "\nB " << modem.path(NullModem::Side::B) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line == "unplug a") modem.unplug(NullModem::Side::A);
      else if (line == "unplug b") modem.unplug(NullModem::Side::B);
      else {
        std::cerr << "unknown command: " << line << std::endl;
        continue;
      }
      std::cout << "unplugged" << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "null_modem: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
