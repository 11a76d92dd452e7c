#pragma once
// What the KISS modem interfaces (KISS TNC, AX.25 KISS) share: the two ends of the port their
// tasks read from and write to, and the reader loop that turns read chunks into KISS frames.
// The ends are functions so that the tasks run the same over a serial port and in tests.

#include "base/bytes.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/io.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rns::iface {

inline constexpr uint32_t kKissModemMtu = 564;
inline constexpr size_t kKissModemTxCapacity = 256;
inline constexpr size_t kKissModemReadSize = 1024;

inline constexpr uint8_t kKissCmdData = 0x00;
inline constexpr uint8_t kKissCmdTxDelay = 0x01;
inline constexpr uint8_t kKissCmdPersistence = 0x02;
inline constexpr uint8_t kKissCmdSlotTime = 0x03;
inline constexpr uint8_t kKissCmdTxTail = 0x04;
inline constexpr uint8_t kKissCmdReady = 0x0F;

// One read of at most the buffer's size: the count read, 0 when the read timed out, or the
// error's text (the port is gone then).
using PortReadResult = std::expected<size_t, std::string>;
using PortRead = std::function<asio::awaitable<PortReadResult>(std::span<uint8_t>)>;
// Writes all bytes and waits until they are sent; the error's text on failure.
using PortWrite = std::function<asio::awaitable<std::expected<void, std::string>>(base::ByteVec)>;

// Log texts and target of one modem kind's reader.
struct KissReaderTexts {
  const char* target;
  const char* read_error;
};

// What a modem kind does with the frames of one read: returns the packets to hand to the
// transport, in order, and updates the ready flag from READY reports.
using KissFrameSorter = std::function<std::vector<base::ByteVec>(std::vector<KissFrame>&)>;

// Everything a modem reader works with; the shared parts are shared with the handle.
struct KissReaderInputs {
  PortRead read;
  uint64_t id = 0;
  TransportInbox inbox;
  SharedFlag online;
  SharedCounter rx_bytes;
};

// Reads chunks until a read fails, the inbox closes or the interface goes offline; the KISS
// port bits of every command byte are dropped before `sort` sees the frames.
asio::awaitable<void> run_kiss_port_reader(KissReaderInputs in, KissFrameSorter sort, KissReaderTexts texts);

// The read end over a serial port; the port closes when the last copy of the function goes.
PortRead serial_port_read(std::shared_ptr<SerialPort> port);
// The write end over a serial port.
PortWrite serial_port_write(std::shared_ptr<SerialPort> port);

// Writes `block` to `setup` in one write and closes it; errors are left to the first packet.
asio::awaitable<void> write_setup_block(SerialPort setup, base::ByteVec block);

// TXDELAY, TXTAIL and SLOTTIME units from milliseconds: tens of milliseconds, at most 255.
uint8_t kiss_time_units(uint32_t milliseconds);

}  // namespace rns::iface
