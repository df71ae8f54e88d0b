// Descriptors.cpp - builds the descriptor bytes the instrument serves.
// Host-side simulation code.
//
// The configuration follows the audio class 1.0 layout:
//   interface 0  audio control: input terminal 1 (USB stream) -> feature
//                unit 10 (master mute, volume on channels 1 and 2) -> output
//                terminal 3 (speaker); input terminal 4 (line) -> extension
//                unit 14 (one vendor control) -> output terminal 5 (USB stream)
//   interface 2  streaming OUT, endpoint 0x03, alternates 0 / 1 / 2
//   interface 3  streaming IN, endpoint 0x82, alternates 0 / 1 / 2
// Both data endpoints are asynchronous isochronous endpoints without an
// explicit feedback endpoint: the host paces OUT by what IN delivers.
#include <Instrument/Descriptors.h>
#include <Instrument/Wire.h>

#include <algorithm>

namespace tavik::instrument {
namespace {

constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControlSubclass = 0x01;
constexpr uint8_t kAudioStreamingSubclass = 0x02;
constexpr uint8_t kIsochronousAsync = 0x05;  // transfer type 01, sync type 01

// Audio-control entity descriptor subtypes.
constexpr uint8_t kAcHeader = 0x01, kAcInputTerminal = 0x02, kAcOutputTerminal = 0x03,
                  kAcFeatureUnit = 0x06, kAcExtensionUnit = 0x08;
constexpr uint8_t kUsbStreamingTerminalId = 1, kSpeakerTerminalId = 3,
                  kLineInTerminalId = 4, kUsbCaptureTerminalId = 5;

class Writer {
public:
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) { u8(static_cast<uint8_t>(v)); u8(static_cast<uint8_t>(v >> 8)); }
    void u24(uint32_t v) { u16(static_cast<uint16_t>(v)); u8(static_cast<uint8_t>(v >> 16)); }
    void put16(size_t at, uint16_t v)
    {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    std::vector<uint8_t> bytes;
};

void interfaceDescriptor(Writer &w, uint8_t number, uint8_t alternate, uint8_t endpoints,
                         uint8_t subclass)
{
    for (uint8_t v : {uint8_t{9}, DescriptorType::Interface, number, alternate, endpoints,
                      kAudioClass, subclass, uint8_t{0}, uint8_t{0}})
        w.u8(v);
}

void audioControl(Writer &w)
{
    interfaceDescriptor(w, kControlInterface, 0, 0, kAudioControlSubclass);

    const size_t header = w.bytes.size();
    for (uint8_t v : {uint8_t{10}, DescriptorType::ClassInterface, kAcHeader})
        w.u8(v);
    w.u16(0x0100);       // bcdADC 1.0
    w.u16(0);            // wTotalLength of the class-specific part, patched below
    w.u8(2);             // bInCollection
    w.u8(kOutInterface);
    w.u8(kInInterface);

    auto inputTerminal = [&](uint8_t id, uint16_t type) {
        for (uint8_t v : {uint8_t{12}, DescriptorType::ClassInterface, kAcInputTerminal, id})
            w.u8(v);
        w.u16(type);
        w.u8(0);         // bAssocTerminal
        w.u8(kChannels);
        w.u16(0x0003);   // left front, right front
        w.u8(0);         // iChannelNames
        w.u8(0);         // iTerminal
    };
    auto outputTerminal = [&](uint8_t id, uint16_t type, uint8_t source) {
        for (uint8_t v : {uint8_t{9}, DescriptorType::ClassInterface, kAcOutputTerminal, id})
            w.u8(v);
        w.u16(type);
        w.u8(0);         // bAssocTerminal
        w.u8(source);
        w.u8(0);         // iTerminal
    };

    inputTerminal(kUsbStreamingTerminalId, 0x0101);
    // Feature unit: bControlSize 1; master: mute; channels 1 and 2: volume.
    for (uint8_t v : {uint8_t{10}, DescriptorType::ClassInterface, kAcFeatureUnit, kFeatureUnit,
                      kUsbStreamingTerminalId, uint8_t{1}, uint8_t{0x01}, uint8_t{0x02},
                      uint8_t{0x02}, uint8_t{0}})
        w.u8(v);
    outputTerminal(kSpeakerTerminalId, 0x0301, kFeatureUnit);

    inputTerminal(kLineInTerminalId, 0x0603);
    // Extension unit: one input pin, one control byte with control 1 enabled.
    for (uint8_t v : {uint8_t{15}, DescriptorType::ClassInterface, kAcExtensionUnit, kExtensionUnit})
        w.u8(v);
    w.u16(0x0001);       // wExtensionCode (vendor)
    w.u8(1);             // bNrInPins
    w.u8(kLineInTerminalId);
    w.u8(kChannels);
    w.u16(0x0003);
    w.u8(0);             // iChannelNames
    w.u8(1);             // bControlSize
    w.u8(0x01);          // bmControls: control 1
    w.u8(0);             // iExtension
    outputTerminal(kUsbCaptureTerminalId, 0x0101, kExtensionUnit);

    w.put16(header + 5, static_cast<uint16_t>(w.bytes.size() - header));
}

void streamingInterface(Writer &w, const InstrumentConfig &config, uint8_t number,
                        uint8_t endpoint, uint8_t terminalLink, uint8_t interval)
{
    interfaceDescriptor(w, number, 0, 0, kAudioStreamingSubclass);
    const size_t rates = std::min<size_t>(config.sampleRates.size(), 63);
    for (const AlternateFormat &format : kStreamingAlternates) {
        interfaceDescriptor(w, number, format.alternate, 1, kAudioStreamingSubclass);
        // AS_GENERAL: terminal, delay 1 frame, PCM.
        for (uint8_t v : {uint8_t{7}, DescriptorType::ClassInterface, uint8_t{0x01}, terminalLink,
                          uint8_t{1}})
            w.u8(v);
        w.u16(0x0001);
        // FORMAT_TYPE I with the discrete rate list.
        w.u8(static_cast<uint8_t>(8 + 3 * rates));
        w.u8(DescriptorType::ClassInterface);
        w.u8(0x02);
        w.u8(0x01);
        w.u8(kChannels);
        w.u8(format.bytesPerSample);
        w.u8(static_cast<uint8_t>(8 * format.bytesPerSample));
        w.u8(static_cast<uint8_t>(rates));
        for (size_t i = 0; i < rates; ++i)
            w.u24(config.sampleRates[i]);
        // Standard endpoint, audio-class length 9 (bRefresh, bSynchAddress).
        for (uint8_t v : {uint8_t{9}, DescriptorType::Endpoint, endpoint, kIsochronousAsync})
            w.u8(v);
        w.u16(format.maxPacketBytes);
        w.u8(interval);
        w.u8(0);
        w.u8(0);
        // EP_GENERAL: sampling frequency control.
        for (uint8_t v : {uint8_t{7}, DescriptorType::ClassEndpoint, uint8_t{0x01}, uint8_t{0x01},
                          uint8_t{0}})
            w.u8(v);
        w.u16(0);
    }
}

}  // namespace

std::vector<uint8_t> buildDeviceDescriptor(const InstrumentConfig &config)
{
    Writer w;
    w.u8(18);
    w.u8(DescriptorType::Device);
    w.u16(0x0200);   // USB 2.0
    w.u8(0);         // class per interface
    w.u8(0);
    w.u8(0);
    w.u8(64);        // bMaxPacketSize0
    w.u16(config.vendorId);
    w.u16(config.productId);
    w.u16(config.deviceRelease);
    w.u8(kManufacturerString);
    w.u8(kProductString);
    w.u8(config.serialNumber.empty() ? 0 : kSerialString);
    w.u8(1);         // bNumConfigurations
    return std::move(w.bytes);
}

std::vector<uint8_t> buildDeviceQualifier()
{
    return {10, DescriptorType::DeviceQualifier, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
}

std::vector<uint8_t> buildConfigurationDescriptor(const InstrumentConfig &config)
{
    Writer w;
    for (uint8_t v : {uint8_t{9}, DescriptorType::Configuration, uint8_t{0}, uint8_t{0},
                      uint8_t{3},      // bNumInterfaces: 0, 2 and 3
                      uint8_t{1},      // bConfigurationValue
                      uint8_t{0},      // iConfiguration
                      uint8_t{0x80},   // bus powered
                      uint8_t{250}})   // 500 mA
        w.u8(v);
    audioControl(w);
    streamingInterface(w, config, kOutInterface, kOutEndpoint, kUsbStreamingTerminalId,
                       config.outInterval);
    streamingInterface(w, config, kInInterface, kInEndpoint, kUsbCaptureTerminalId,
                       config.inInterval);
    w.put16(2, static_cast<uint16_t>(w.bytes.size()));
    return std::move(w.bytes);
}

std::vector<uint8_t> buildStringDescriptor(const std::u16string &text)
{
    // bLength is one byte: at most 126 UTF-16 units fit.
    const size_t units = std::min<size_t>(text.size(), 126);
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * units), DescriptorType::String};
    for (size_t i = 0; i < units; ++i) {
        bytes.push_back(static_cast<uint8_t>(text[i]));
        bytes.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
    return bytes;
}

std::vector<uint8_t> buildLanguageDescriptor()
{
    return {4, DescriptorType::String, static_cast<uint8_t>(kLanguageEnglishUs),
            static_cast<uint8_t>(kLanguageEnglishUs >> 8)};
}

}  // namespace tavik::instrument
