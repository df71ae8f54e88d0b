// AudioEngine.h - the simulated Windows audio engine: it finds the WaveRT
// endpoints of the machine's audio filters, negotiates a device format with
// a pin (signal-processing mode, the mode's default format or a data
// intersection, a format proposal), creates the pin, takes a cyclic buffer
// in notification or polling mode and moves audio between that buffer and
// a source or sink: RUN/PAUSE/STOP, packets paced by the notification event
// or by the position in polling mode.
//
// Host code of a user program: everything reaches the drivers through a
// machine::UserPort (kernel streaming requests on handles, events of its own
// process, the buffer mapped into it). One EngineStream per pin. A stream is
// driven either step by step (service(), one engine cycle per call, which
// suits a stepped machine) or paced by a thread of its own (startPaced()).
//
// Samples. Sources and sinks are the instrument's (sine, counter, WAV,
// loopback; analyser, WAV recorder): stereo int32 frames holding signed
// 24-bit audio. The engine converts them to the device format and back:
// 16-bit, packed 24-bit, 24 valid bits in a 32-bit container (left-justified)
// or 32-bit float; channels beyond two are silent, a mono capture is doubled.
#pragma once

#include <KsClient.h>
#include <Instrument/Audio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavik::audio {

enum class BufferMode { Notification, Polling };

struct Endpoint {
    std::u16string filterPath;  // "\\?\..." of the wave filter
    std::u16string filterName;  // its subdevice name
    ULONG pin = 0;              // the streaming pin
    bool capture = false;       // data flows out of the filter
    std::u16string bridgePath;  // the filter a bridge pin of this one is connected to, or ""
    ULONG bridgePin = 0;        // that filter's pin
};

// The streaming pins (sink or both) of every enabled audio filter.
std::vector<Endpoint> findEndpoints(machine::UserPort &port);

struct StreamOptions {
    BufferMode mode = BufferMode::Notification;
    uint32_t bufferMs = 10;           // requested cyclic buffer
    uint32_t notificationCount = 2;   // packets per buffer in notification mode
    std::vector<uint8_t> format;      // a fixed format (KSDATAFORMAT...); empty: negotiate
    // Render in notification mode: the next packet is GetPacketCount() + 1
    // at every cycle, as the Windows engine does; false counts packets itself.
    bool packetCountEachCycle = true;
    bool watchFormatChange = false;   // enable the filter's pin format-change event
    // Paced: a wake this much (or more) later than the device's packet
    // period (polling mode: the poll period) after the one before is
    // counted as late and reported here (with how late, in milliseconds of real time), so that
    // a break can be laid at the engine's door, with the processor the
    // thread went to sleep on (the one a waking event had to reach; -1
    // unknown), on the woken thread. busSpeed scales the period.
    double lateWakeMs = 2.0;
    double busSpeed = 1.0;
    std::function<void(bool capture, double lateMs, int sleptOn)> onLateWake;
    // The time the device's position runs on, in 100 ns units: steady time
    // (times busSpeed) when the engine is paced, the bus's time when the
    // machine is stepped. Polling mode checks the position against it: the
    // offsets it reads wrap at the buffer, so a position that went back
    // reads as one that moved nearly a buffer on, and only the time the
    // device had tells the two apart. Empty: polling mode checks nothing.
    std::function<int64_t()> clock;
};

struct StreamStats {
    uint64_t cycles = 0;         // service calls that ran a cycle
    uint64_t timeouts = 0;       // notification waits that ran out
    uint64_t packets = 0;        // packets written (render) or read (capture)
    uint64_t frames = 0;         // frames moved to or from the buffer
    uint64_t lateErrors = 0;     // SetWritePacket: STATUS_DATA_LATE_ERROR
    uint64_t overrunErrors = 0;  // SetWritePacket: STATUS_DATA_OVERRUN
    uint64_t notReady = 0;       // GetReadPacket: STATUS_DEVICE_NOT_READY
    uint64_t refusedAfterFormatChange = 0;  // requests the old format's stream refused
    // Against Windows' WaveRT contract: packets the engine missed (the
    // packet count moved by more than one between notifications, a capture
    // packet number skipped) and breaches of the contract by the device.
    uint64_t glitches = 0;
    uint64_t contractErrors = 0;
    const char *lastBreach = nullptr;  // what the latest breach was
    NTSTATUS lastError = STATUS_SUCCESS;  // the latest failure of a request
    uint64_t lateWakes = 0;      // wakes late by lateWakeMs or more
    double maxLateWakeMs = 0;
    // Polling mode with a clock: how far the summed position ran ahead of
    // the time since RUN at most, in milliseconds.
    double maxPositionLeadMs = 0;
};

// Device format <-> the instrument's 24-bit stereo frames.
struct SampleLayout {
    uint32_t rateHz = 0;
    uint16_t channels = 0;
    uint16_t containerBytes = 0;
    bool isFloat = false;
    uint32_t blockBytes() const { return uint32_t(channels) * containerBytes; }
};
std::optional<SampleLayout> layoutOf(const std::vector<uint8_t> &format);
void encodeFrames(const int32_t *stereo, size_t frames, const SampleLayout &layout, uint8_t *out);
void decodeFrames(const uint8_t *in, size_t frames, const SampleLayout &layout, int32_t *stereo);

class EngineStream {
public:
    static NTSTATUS open(machine::UserPort &port, const Endpoint &endpoint, const StreamOptions &options,
                         std::unique_ptr<EngineStream> *stream);
    ~EngineStream();
    EngineStream(const EngineStream &) = delete;
    EngineStream &operator=(const EngineStream &) = delete;

    void setSource(std::shared_ptr<instrument::AudioSource> source);
    void setSink(std::shared_ptr<instrument::AudioSink> sink);

    const std::vector<uint8_t> &format() const { return format_; }  // without attributes
    const SampleLayout &layout() const { return layout_; }
    std::optional<GUID> mode() const { return mode_; }
    BufferMode bufferMode() const { return bufferMode_; }
    uint32_t bufferBytes() const { return buffer_.bytes; }
    uint32_t packetBytes() const { return packetBytes_; }
    uint32_t packetCount() const { return notificationCount_; }
    const uint8_t *bufferAddress() const { return buffer_.address; }
    ks::KsPin &pin() { return *pin_; }

    // Render: prefills (the first packet, or the whole polling buffer) in
    // PAUSE, then RUN, then runs the first cycle at once so that the packet
    // after the playing one is written; after pause() it only resumes.
    // Capture: RUN.
    NTSTATUS start();
    NTSTATUS pause();
    NTSTATUS stop();
    // One engine cycle. Notification mode waits up to timeoutMs for the
    // event (STATUS_TIMEOUT when it does not come); polling mode reads the
    // position and moves what is due.
    NTSTATUS service(uint32_t timeoutMs);
    // A thread runs service() until stopPaced(): event-paced, or every
    // pollPeriodMs in polling mode (a poll that comes late counts as a late
    // wake, as a notification does).
    void startPaced(uint32_t pollPeriodMs = 5);
    void stopPaced();
    // The pin's format-change event was signalled (it stays seen).
    bool formatChanged();

    StreamStats stats() const;

private:
    EngineStream(machine::UserPort &port, const Endpoint &endpoint);
    NTSTATUS negotiate(const StreamOptions &options, std::vector<uint8_t> *createFormat);
    NTSTATUS allocate(const StreamOptions &options);
    void writeFrames(uint64_t byteOffset, uint32_t bytes);
    void readFrames(uint64_t byteOffset, uint32_t bytes);
    void renderPacket(ULONG packetNumber);
    void renderCycle();
    void captureCycle();
    bool readPosition(KSAUDIO_POSITION *position);
    void pollRender();
    void pollCapture();
    void failed(NTSTATUS status);
    bool formatChangeSeen();  // with lock_ held
    void breach(const char *what);
    void checkPresentation();
    void checkPosition();
    NTSTATUS moveTo(KSSTATE target);

    machine::UserPort &port_;
    Endpoint endpoint_;
    std::unique_ptr<ks::KsFilter> filter_;
    std::unique_ptr<ks::KsPin> pin_;
    std::unique_ptr<ks::KsEventRegistration> formatWatch_;
    HANDLE notification_ = nullptr;
    HANDLE formatEvent_ = nullptr;
    std::vector<uint8_t> format_;
    std::optional<GUID> mode_;
    SampleLayout layout_;
    BufferMode bufferMode_ = BufferMode::Notification;
    bool packetCountEachCycle_ = true;
    ks::KsBuffer buffer_;
    uint32_t notificationCount_ = 0;
    uint32_t packetBytes_ = 0;
    bool running_ = false;
    bool primed_ = false;  // render: the buffer was prefilled since the last STOP
    bool formatChangeSeen_ = false;
    KSSTATE state_ = KSSTATE_STOP;  // the pin's, as the engine set it
    bool haveCount_ = false;        // render: the count at the last cycle
    ULONG lastCount_ = 0;
    bool havePresentation_ = false;
    uint64_t lastPresentation_ = 0;
    bool haveReadPacket_ = false;   // capture: the last packet number read
    ULONG lastReadPacket_ = 0;
    void noteWake(double periodMs);
    double lateWakeMs_ = 2.0;
    double busSpeed_ = 1.0;
    std::function<void(bool, double, int)> onLateWake_;
    std::function<int64_t()> clock_;
    std::optional<int64_t> runAt_;  // polling: the clock at RUN since the last STOP
    uint64_t leadBase_ = 0;         // polling: the position a breach was counted at
    int sleptOn_ = -1; // the processor of the last wait for the notification or the poll
    uint32_t pollPeriodMs_ = 0;  // paced polling: the period it sleeps
    std::optional<std::chrono::steady_clock::time_point> lastWake_;

    mutable std::mutex lock_;  // cycles, sources, sinks and counters
    std::shared_ptr<instrument::AudioSource> source_;
    std::shared_ptr<instrument::AudioSink> sink_;
    StreamStats stats_;
    ULONG nextPacket_ = 0;      // render, own packet count
    uint64_t written_ = 0;      // polling render: bytes written in total
    uint64_t played_ = 0;       // polling: bytes the position moved in total
    uint64_t lastOffset_ = 0;   // polling: the position at the last cycle
    std::vector<int32_t> frames_;
    std::vector<uint8_t> bytes_;

    std::thread paced_;
    std::atomic<bool> pacedStop_{false};
};

}  // namespace tavik::audio
