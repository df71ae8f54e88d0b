// Wire.h - what crosses the simulated cable as the instrument sees it: the
// bus's setup packets and transaction outcomes (UsbDevice.h), the
// instrument's interface/endpoint/entity numbers and the audio sample packing
// of its isochronous endpoints.
//
// Host-side simulation code; ordinary C++, no Windows types.
#pragma once

#include <UsbDevice.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavik::instrument {

// The bus's wire types: how a transaction ended and the setup packet.
using usb::SetupPacket;
using usb::UsbResult;
const char *toString(UsbResult result);

// bmRequestType values the instrument decodes.
namespace RequestType {
inline constexpr uint8_t DeviceToHost = 0x80;
inline constexpr uint8_t Standard = 0x00;
inline constexpr uint8_t Class = 0x20;
inline constexpr uint8_t TypeMask = 0x60;
inline constexpr uint8_t RecipientDevice = 0x00;
inline constexpr uint8_t RecipientInterface = 0x01;
inline constexpr uint8_t RecipientEndpoint = 0x02;
inline constexpr uint8_t RecipientMask = 0x1F;
}  // namespace RequestType

namespace Request {
inline constexpr uint8_t GetStatus = 0x00;
inline constexpr uint8_t ClearFeature = 0x01;
inline constexpr uint8_t SetFeature = 0x03;
inline constexpr uint8_t SetAddress = 0x05;
inline constexpr uint8_t GetDescriptor = 0x06;
inline constexpr uint8_t GetConfiguration = 0x08;
inline constexpr uint8_t SetConfiguration = 0x09;
inline constexpr uint8_t GetInterface = 0x0A;
inline constexpr uint8_t SetInterface = 0x0B;
// Audio class
inline constexpr uint8_t SetCur = 0x01;
inline constexpr uint8_t GetCur = 0x81;
}  // namespace Request

namespace DescriptorType {
inline constexpr uint8_t Device = 0x01;
inline constexpr uint8_t Configuration = 0x02;
inline constexpr uint8_t String = 0x03;
inline constexpr uint8_t Interface = 0x04;
inline constexpr uint8_t Endpoint = 0x05;
inline constexpr uint8_t DeviceQualifier = 0x06;
inline constexpr uint8_t ClassInterface = 0x24;
inline constexpr uint8_t ClassEndpoint = 0x25;
}  // namespace DescriptorType

// The instrument's topology. Interface 1 does not exist: the numbers of the
// configuration are 0, 2 and 3.
inline constexpr uint8_t kControlInterface = 0;
inline constexpr uint8_t kOutInterface = 2;      // render: host -> device
inline constexpr uint8_t kInInterface = 3;       // capture: device -> host
inline constexpr uint8_t kOutEndpoint = 0x03;
inline constexpr uint8_t kInEndpoint = 0x82;
inline constexpr uint8_t kFeatureUnit = 10;      // master mute, volume on channels 1 and 2
inline constexpr uint8_t kExtensionUnit = 14;    // one vendor byte, control 1
inline constexpr uint8_t kMuteControl = 0x01;
inline constexpr uint8_t kVolumeControl = 0x02;
inline constexpr uint8_t kSamplingFreqControl = 0x01;
inline constexpr int kChannels = 2;
inline constexpr uint32_t kMicroframesPerSecond = 8000;

// Streaming alternate settings: 0 has no endpoint; 1 carries 16-bit samples
// (104-byte packets), 2 carries 24-bit samples (156-byte packets). Both hold
// 26 stereo frames, two more than 192 kHz needs per microframe.
struct AlternateFormat {
    uint8_t alternate;
    uint8_t bytesPerSample;
    uint16_t maxPacketBytes;
};
inline constexpr std::array<AlternateFormat, 2> kStreamingAlternates{{
    {1, 2, 104},
    {2, 3, 156},
}};
inline constexpr uint8_t kStreamingAlternateCount = 3;  // 0, 1, 2

// Audio inside the simulation is one int32 per sample holding a signed 24-bit
// value (-8388608..8388607). A 16-bit wire sample is the top 16 bits of it, so
// 16-bit values survive a round trip exactly.
inline constexpr int32_t kFullScale24 = 0x7FFFFF;

// Frame bytes on the wire: two samples, left then right, little-endian.
inline constexpr uint32_t frameBytes(uint8_t bytesPerSample) { return kChannels * bytesPerSample; }

// Packs interleaved 24-bit samples into wire bytes; out must hold
// samples.size() x bytesPerSample bytes.
void packSamples(std::span<const int32_t> samples, uint8_t bytesPerSample, uint8_t *out);
// Unpacks wire bytes (a whole number of samples) into 24-bit samples.
void unpackSamples(std::span<const uint8_t> bytes, uint8_t bytesPerSample, int32_t *out);

}  // namespace tavik::instrument
