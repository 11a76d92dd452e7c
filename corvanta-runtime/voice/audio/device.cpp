/*
 * Gives sample formats the short names used in error texts and tells which ones the voice streams
 * accept.
 */
#include "corvanta-runtime/voice/audio/device.hpp"

namespace corvanta::runtime::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::U8: return "u8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::U32: return "u32";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  // Reached only by a value outside the enumerators, as the switch names each of them.
  return "unknown";
}

bool is_stream_format(SampleFormat format) {
  return format == SampleFormat::I16 || format == SampleFormat::U16 || format == SampleFormat::F32;
}

}  // namespace corvanta::runtime::audio
