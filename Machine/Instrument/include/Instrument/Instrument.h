// Instrument.h - the simulated USB 2.0 high-speed audio device.
//
// Host-side simulation code with no knowledge of IRPs or URBs: the device on
// the stand-in bus's port (a usb::UsbDevice). The bus that serves
// IOCTL_INTERNAL_USB_SUBMIT_URB turns each URB into calls here (a control
// transfer with its setup packet and data stage; per microframe
// startMicroframe, then one inPacket / outPacket per isochronous packet) and
// maps each UsbResult to a USBD status. Tests drive the same calls directly
// and observe every state change, every control request byte for byte, the
// OUT audio through the analyser, and the faults they injected.
//
// Thread safety: every public member takes the instrument's lock, so the bus
// thread, driver threads and the test may call concurrently.
#pragma once

#include <Instrument/Audio.h>
#include <Instrument/Clock.h>
#include <Instrument/Descriptors.h>
#include <Instrument/Wire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tavik::instrument {

// One control transfer as the device saw it: the data is what the host sent
// (host to device) or what the device answered (device to host).
struct ControlRecord {
    SetupPacket setup;
    std::vector<uint8_t> data;
    UsbResult result = UsbResult::Ok;
};

using usb::ControlOutcome;

// Which control requests a fault applies to; an empty field matches anything.
struct ControlMatch {
    std::optional<uint8_t> requestType;
    std::optional<uint8_t> request;
    std::optional<uint16_t> value;
    std::optional<uint8_t> valueHigh;  // wValue bits 15..8 (a descriptor type)
    std::optional<uint16_t> index;

    bool matches(const SetupPacket &setup) const;
    static ControlMatch any() { return {}; }
    // GET_DESCRIPTOR of a type (and index), any recipient and language.
    static ControlMatch getDescriptor(uint8_t type, std::optional<uint8_t> index = {});
    static ControlMatch setCur(uint8_t requestType, uint16_t value, uint16_t index);
};

inline constexpr uint32_t kEveryTime = UINT32_MAX;

struct ControlFault {
    enum class Kind {
        Stall,             // STALL, the request has no effect
        NoResponse,        // no handshake, no effect
        TransactionError,  // corrupted, no effect
        ShortAnswer,       // answer at most answerBytes bytes
        WrongType,         // byte 1 of the answer becomes descriptorType
    };
    ControlMatch match;
    Kind kind = Kind::Stall;
    uint32_t count = kEveryTime;   // matching requests affected, then the fault ends
    uint32_t answerBytes = 0;      // ShortAnswer
    uint8_t descriptorType = 0;    // WrongType
};

// Fails isochronous packets on one endpoint: skip packets pass, then count fail.
struct PacketFault {
    uint8_t endpoint = kInEndpoint;
    UsbResult result = UsbResult::TransactionError;
    uint32_t count = kEveryTime;
    uint32_t skip = 0;
};

struct StreamStats {
    uint64_t packets = 0;           // packets moved
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t emptyPackets = 0;      // zero-length packets moved
    uint64_t missedMicroframes = 0; // streaming microframes without a packet
    uint64_t failedPackets = 0;     // packets answered with an error
    uint64_t oversizedPackets = 0;  // OUT packets above the endpoint's maximum
    uint64_t partialFrameBytes = 0; // OUT bytes that did not make a whole frame
};

class Instrument final : public usb::UsbDevice {
public:
    explicit Instrument(InstrumentConfig config = {});
    ~Instrument() override;
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;

    // ---- The bus side ------------------------------------------------------
    // A whole control transfer. Device-to-host: the answer goes to data (at
    // most min(setup.length, data.size()) bytes). Host-to-device: data holds
    // the host's data stage (setup.length bytes are expected).
    ControlOutcome control(const SetupPacket &setup, std::span<uint8_t> data) override;
    // A bus reset: address 0, unconfigured, every interface at alternate 0.
    void busReset();
    // A new 125 us microframe begins; the device clock produces its frames.
    void startMicroframe() override;
    // The IN packet of the current microframe on endpoint (at most once per
    // microframe; a second read gets an empty packet).
    UsbResult inPacket(uint8_t endpoint, std::span<uint8_t> buffer, uint32_t &bytes) override;
    // One OUT packet of the current microframe.
    UsbResult outPacket(uint8_t endpoint, std::span<const uint8_t> data) override;
    bool attached() const override;
    // Maximum packet bytes of an endpoint at its current alternate setting;
    // 0 when the endpoint is not active.
    uint16_t maxPacketBytes(uint8_t endpoint) const;
    // The descriptors as the device serves them (with replacements applied).
    std::vector<uint8_t> deviceDescriptor() const;
    std::vector<uint8_t> configurationDescriptor() const;
    // Any descriptor as GET_DESCRIPTOR(type, index) would answer it, without
    // the control transfer: no fault applies and nothing is logged (the hub
    // reads its enumeration data this way). Empty when the device has none.
    std::optional<std::vector<uint8_t>> descriptor(uint8_t type, uint8_t index) const override;

    // ---- State -------------------------------------------------------------
    uint8_t configuration() const;
    uint8_t alternateSetting(uint8_t interfaceNumber) const;
    uint32_t sampleRate(uint8_t endpoint) const;
    bool mute() const;
    int16_t volume(int channel) const;   // channel 1 or 2, as decoded (high byte first)
    uint8_t unit14Value() const;
    uint64_t microframes() const;
    StreamStats streamStats(uint8_t endpoint) const;
    std::vector<ControlRecord> controlLog() const;
    void clearControlLog();

    // ---- Audio -------------------------------------------------------------
    void setSource(std::unique_ptr<AudioSource> source);
    void setDriftPpm(double ppm);
    void expect(const Expectation &expectation);
    void keepOutFrames(size_t limitFrames);
    AnalyserReport analysis() const;
    std::vector<int32_t> keptOutSamples() const;
    void resetAnalysis();
    // Records the OUT stream to a WAV file until stopRecording.
    void startRecording(const std::string &path);
    void stopRecording();

    // ---- Faults ------------------------------------------------------------
    void addControlFault(const ControlFault &fault);
    void addPacketFault(const PacketFault &fault);
    // Serve these bytes for GET_DESCRIPTOR(type, index) instead of the real ones.
    void replaceDescriptor(uint8_t type, uint8_t index, std::vector<uint8_t> bytes);
    void setResponding(bool responding);
    bool responding() const override;
    // Surprise unplug: every transaction now ends DeviceGone. plugIn powers the
    // device up again in its power-on state.
    void unplug() override;
    void plugIn() override;
    void clearFaults();
    uint64_t faultsDelivered() const;

private:
    ControlOutcome controlLocked(const SetupPacket &setup, std::span<uint8_t> data);
    ControlOutcome standardRequest(const SetupPacket &setup, std::span<uint8_t> data);
    ControlOutcome classRequest(const SetupPacket &setup, std::span<uint8_t> data);
    ControlOutcome answer(std::span<uint8_t> data, const SetupPacket &setup,
                          std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> descriptorBytes(uint8_t type, uint8_t index) const;
    ControlFault *matchControlFault(const SetupPacket &setup);
    std::optional<UsbResult> takePacketFault(uint8_t endpoint);
    std::optional<UsbResult> linkFailure() const;
    const AlternateFormat *activeFormat(uint8_t endpoint) const;
    void powerOn();
    void finishMicroframe();
    void produceInFrames();

    mutable std::mutex lock_;
    const InstrumentConfig config_;
    const std::vector<uint8_t> deviceDescriptor_;
    const std::vector<uint8_t> configurationDescriptor_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> replacedDescriptors_;

    // Device state (power-on values in powerOn()).
    bool attached_ = true;
    bool responding_ = true;
    uint8_t configuration_ = 0;
    uint8_t outAlternate_ = 0;
    uint8_t inAlternate_ = 0;
    uint32_t outRateHz_ = 0;
    uint32_t inRateHz_ = 0;
    bool mute_ = false;
    int16_t volume_[2] = {0, 0};
    uint8_t unit14Value_ = 0;

    std::vector<ControlRecord> controlLog_;
    std::vector<ControlFault> controlFaults_;
    std::vector<PacketFault> packetFaults_;
    uint64_t faultsDelivered_ = 0;

    // Streaming.
    DeviceClock clock_;
    uint64_t microframes_ = 0;
    std::vector<int32_t> inSamples_;   // frames of the current microframe
    bool inPending_ = false;           // not yet read by the host
    bool outSeen_ = false;             // an OUT packet arrived this microframe
    bool outStarted_ = false;          // OUT packets flow at this alternate
    StreamStats outStats_;
    StreamStats inStats_;
    std::unique_ptr<AudioSource> source_;
    Analyser analyser_;
    std::unique_ptr<WavRecorder> recorder_;
    std::vector<int32_t> scratch_;
};

}  // namespace tavik::instrument
