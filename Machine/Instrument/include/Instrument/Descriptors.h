// Descriptors.h - the instrument's identity and the descriptor bytes it
// serves: device, device qualifier, the one configuration (audio control
// interface 0, streaming OUT interface 2 and IN interface 3, audio class 1.0
// layout) and the UTF-16 string descriptors.
//
// Host-side simulation code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik::instrument {

struct InstrumentConfig {
    uint16_t vendorId = 0x7A1C;
    uint16_t productId = 0x0001;
    uint16_t deviceRelease = 0x0100;  // bcdDevice
    std::u16string manufacturer = u"ZEL";
    std::u16string product = u"Tavik";
    std::u16string serialNumber;      // empty: the device has no serial string
    // bInterval of the isochronous endpoints. High speed: a packet every
    // 2^(bInterval-1) microframes; 1 = every 125 us. The data model always
    // runs one packet per microframe; the value only changes what the host
    // reads in the descriptor.
    uint8_t outInterval = 1;
    uint8_t inInterval = 1;
    // Rates the device accepts and announces, and the one it powers up with.
    std::vector<uint32_t> sampleRates{44100, 48000, 88200, 96000, 176400, 192000};
    uint32_t powerOnSampleRate = 48000;
    // Device clock against the host's, parts per million (+ runs fast).
    double clockDriftPpm = 0.0;
};

// String indices of the device descriptor.
inline constexpr uint8_t kManufacturerString = 1;
inline constexpr uint8_t kProductString = 2;
inline constexpr uint8_t kSerialString = 3;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

std::vector<uint8_t> buildDeviceDescriptor(const InstrumentConfig &config);
std::vector<uint8_t> buildDeviceQualifier();
std::vector<uint8_t> buildConfigurationDescriptor(const InstrumentConfig &config);
std::vector<uint8_t> buildStringDescriptor(const std::u16string &text);
std::vector<uint8_t> buildLanguageDescriptor();

}  // namespace tavik::instrument
