#pragma once

#include <array>
#include <cstdint>

// The Standard MIDI File vocabulary the encoder speaks.
namespace smf {

inline constexpr std::array<std::uint8_t, 4> kHeaderChunk = {'M', 'T', 'h', 'd'};
inline constexpr std::array<std::uint8_t, 4> kTrackChunk = {'M', 'T', 'r', 'k'};
inline constexpr std::uint8_t kHeaderLength = 6;
inline constexpr std::uint8_t kFormatMultiTrack = 1;
inline constexpr std::uint8_t kTicksPerQuarter = 192;

// Channel voice status bytes, channel 0; the channel is added to them.
inline constexpr std::uint8_t kNoteOn = 0x90;
inline constexpr std::uint8_t kControlChange = 0xB0;
inline constexpr std::uint8_t kProgramChange = 0xC0;

inline constexpr std::uint8_t kChannelVolume = 0x07;
inline constexpr std::uint8_t kPan = 0x0A;
inline constexpr std::uint8_t kFullVolume = 0x7F;
inline constexpr std::uint8_t kPanCentre = 0x40;
inline constexpr std::uint8_t kDataMax = 0x7F;  // data bytes have their top bit clear

inline constexpr std::uint8_t kMeta = 0xFF;
inline constexpr std::uint8_t kMetaText = 0x01;
inline constexpr std::uint8_t kMetaCopyright = 0x02;
inline constexpr std::uint8_t kMetaTrackName = 0x03;
inline constexpr std::uint8_t kMetaMidiPort = 0x21;
inline constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr std::uint8_t kMetaSetTempo = 0x51;
inline constexpr std::uint8_t kMetaTimeSignature = 0x58;

// MIDI clocks per metronome click, and 32nd notes per quarter note.
inline constexpr std::uint8_t kClocksPerClick = 24;
inline constexpr std::uint8_t kThirtySecondsPerQuarter = 8;

// Delta times are variable-length quantities: seven bits a byte, most
// significant first, every byte but the last with its top bit set.
inline constexpr unsigned kDeltaBitsPerByte = 7;
inline constexpr std::uint8_t kDeltaMore = 0x80;
inline constexpr std::uint8_t kDeltaLowBits = 0x7F;
// The largest delta time four bytes hold.
inline constexpr std::uint32_t kMaxDelta = 0x0FFFFFFF;

}  // namespace smf
