// EngineStream.cpp - one stream of the simulated audio engine: endpoint
// discovery, format negotiation, pin and buffer set-up, state changes and
// the render and capture cycles in notification and polling mode.
//
// Host code of a user program. service() and the paced thread hold the
// stream's lock for a whole cycle, so a test may step a stream and read its
// counters from another thread.
#include <AudioEngine/AudioEngine.h>

#include <HostScheduling.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tavik::audio {

namespace {

// What the engine asks for when it negotiates by intersection.
constexpr uint32_t kClientMaxChannels = 2;
constexpr uint32_t kClientMinBits = 16;
constexpr uint32_t kClientMaxBits = 32;
constexpr uint32_t kClientMinRateHz = 8000;
constexpr uint32_t kClientMaxRateHz = 384000;

// How far a device's position may run ahead of the time it has had, in
// polling mode: what it takes from the buffer ahead of playing it (a FIFO,
// a ring the device's own blocks are taken from), or what one capture step
// brings at once after the engine looked late.
constexpr double kPositionLeadMs = 60.0;

bool isStreamingPin(ks::KsFilter &filter, ULONG pin)
{
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
    return NT_SUCCESS(filter.communication(pin, &communication)) &&
           (communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH);
}

// A failed KS request that only says the property is not offered.
bool notOffered(NTSTATUS status)
{
    return status == STATUS_NOT_FOUND || status == STATUS_NOT_SUPPORTED || status == STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

std::vector<Endpoint> findEndpoints(machine::UserPort &port)
{
    std::vector<Endpoint> endpoints;
    for (const ks::FilterInfo &info : ks::audioFilters(port)) {
        std::unique_ptr<ks::KsFilter> filter;
        ULONG pins = 0;
        if (!NT_SUCCESS(ks::KsFilter::open(port, info.path, &filter)) || !NT_SUCCESS(filter->pinCount(&pins)))
            continue;
        Endpoint bridge;
        for (ULONG pin = 0; pin < pins; ++pin) {
            ULONG otherPin = 0;
            std::u16string otherPath;
            if (!isStreamingPin(*filter, pin) && NT_SUCCESS(filter->physicalConnection(pin, &otherPin, &otherPath))) {
                bridge.bridgePath = otherPath;
                bridge.bridgePin = otherPin;
            }
        }
        for (ULONG pin = 0; pin < pins; ++pin) {
            KSPIN_DATAFLOW flow = KSPIN_DATAFLOW_IN;
            if (!isStreamingPin(*filter, pin) || !NT_SUCCESS(filter->dataFlow(pin, &flow)))
                continue;
            Endpoint endpoint = bridge;
            endpoint.filterPath = info.path;
            endpoint.filterName = info.name;
            endpoint.pin = pin;
            endpoint.capture = flow == KSPIN_DATAFLOW_OUT;
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

EngineStream::EngineStream(machine::UserPort &port, const Endpoint &endpoint) : port_(port), endpoint_(endpoint) {}

EngineStream::~EngineStream()
{
    stopPaced();
    if (pin_ != nullptr) {
        moveTo(KSSTATE_STOP);
        if (notification_ != nullptr)
            pin_->unregisterNotificationEvent(notification_);
    }
    pin_.reset();
    formatWatch_.reset();
    filter_.reset();
    if (notification_ != nullptr)
        port_.closeHandle(notification_);
    if (formatEvent_ != nullptr)
        port_.closeHandle(formatEvent_);
}

NTSTATUS EngineStream::open(machine::UserPort &port, const Endpoint &endpoint, const StreamOptions &options,
                            std::unique_ptr<EngineStream> *stream)
{
    std::unique_ptr<EngineStream> created(new EngineStream(port, endpoint));
    NTSTATUS status = ks::KsFilter::open(port, endpoint.filterPath, &created->filter_);
    if (!NT_SUCCESS(status))
        return status;
    if (!isStreamingPin(*created->filter_, endpoint.pin))
        return STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> createFormat;
    status = created->negotiate(options, &createFormat);
    if (!NT_SUCCESS(status))
        return status;
    status = created->filter_->createPin(endpoint.pin, createFormat, &created->pin_);
    if (!NT_SUCCESS(status))
        return status;
    status = created->allocate(options);
    if (!NT_SUCCESS(status))
        return status;
    if (options.watchFormatChange) {
        created->formatEvent_ = port.createEvent(false, false);
        status = created->filter_->enablePinEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE,
                                                  endpoint.pin, created->formatEvent_, &created->formatWatch_);
        if (!NT_SUCCESS(status))
            return status;
    }
    *stream = std::move(created);
    return STATUS_SUCCESS;
}

NTSTATUS EngineStream::negotiate(const StreamOptions &options, std::vector<uint8_t> *createFormat)
{
    ULONG pin = endpoint_.pin;
    // The signal-processing mode: default processing when offered, else raw.
    std::vector<GUID> modes;
    if (NT_SUCCESS(filter_->signalProcessingModes(pin, &modes))) {
        for (const GUID &mode : modes)
            if (mode == AUDIO_SIGNALPROCESSINGMODE_DEFAULT)
                mode_ = mode;
        for (const GUID &mode : modes)
            if (!mode_ && mode == AUDIO_SIGNALPROCESSINGMODE_RAW)
                mode_ = mode;
    }
    std::vector<uint8_t> format = options.format;
    if (format.empty() && mode_)
        filter_->proposeFormat2(pin, *mode_, &format);
    if (format.empty()) {
        NTSTATUS status = filter_->intersect(
            pin, {ks::audioRange(kClientMaxChannels, kClientMinBits, kClientMaxBits, kClientMinRateHz, kClientMaxRateHz)},
            &format);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (options.format.empty()) {
        NTSTATUS status = filter_->proposeFormat(pin, format);
        if (!NT_SUCCESS(status) && !notOffered(status))
            return status;
    }
    std::optional<SampleLayout> layout = layoutOf(format);
    if (!layout)
        return STATUS_NO_MATCH;
    layout_ = *layout;
    format_ = format;
    *createFormat = mode_ ? ks::withModeAttribute(format, *mode_) : format;
    return STATUS_SUCCESS;
}

NTSTATUS EngineStream::allocate(const StreamOptions &options)
{
    bool notification = false;
    if (options.mode == BufferMode::Notification)
        pin_->notificationSupported(&notification);
    packetCountEachCycle_ = options.packetCountEachCycle;
    uint32_t count = notification ? std::max<uint32_t>(options.notificationCount, 1) : 1;
    uint32_t packetFrames = std::max<uint32_t>(layout_.rateHz * options.bufferMs / 1000 / count, 1);
    uint32_t requested = packetFrames * count * layout_.blockBytes();
    NTSTATUS status = notification ? pin_->allocateBufferWithNotification(count, requested, &buffer_)
                                   : pin_->allocateBuffer(requested, &buffer_);
    if (!NT_SUCCESS(status))
        return status;
    bufferMode_ = notification ? BufferMode::Notification : BufferMode::Polling;
    lateWakeMs_ = options.lateWakeMs;
    busSpeed_ = options.busSpeed > 0 ? options.busSpeed : 1.0;
    onLateWake_ = options.onLateWake;
    clock_ = options.clock;
    notificationCount_ = count;
    packetBytes_ = buffer_.bytes / count / layout_.blockBytes() * layout_.blockBytes();
    if (packetBytes_ == 0)
        return STATUS_INVALID_BUFFER_SIZE;
    if (notification) {
        notification_ = port_.createEvent(false, false);
        if (notification_ == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        status = pin_->registerNotificationEvent(notification_);
        if (!NT_SUCCESS(status)) {
            port_.closeHandle(notification_);
            notification_ = nullptr;
        }
    }
    return status;
}

void EngineStream::setSource(std::shared_ptr<instrument::AudioSource> source)
{
    std::lock_guard<std::mutex> guard(lock_);
    source_ = std::move(source);
}

void EngineStream::setSink(std::shared_ptr<instrument::AudioSink> sink)
{
    std::lock_guard<std::mutex> guard(lock_);
    sink_ = std::move(sink);
}

StreamStats EngineStream::stats() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

// A request the device refuses once it has announced a new format is the
// old stream winding down until the engine opens the new one, not a fault.
void EngineStream::failed(NTSTATUS status)
{
    if (formatChangeSeen())
        stats_.refusedAfterFormatChange++;
    else
        stats_.lastError = status;
}

bool EngineStream::formatChangeSeen()
{
    if (!formatChangeSeen_ && formatEvent_ != nullptr && port_.waitEvent(formatEvent_, 0) == STATUS_SUCCESS)
        formatChangeSeen_ = true;
    return formatChangeSeen_;
}

// ---- moving samples ----------------------------------------------------------

void EngineStream::writeFrames(uint64_t byteOffset, uint32_t bytes)
{
    uint32_t frames = bytes / layout_.blockBytes();
    frames_.assign(size_t(frames) * 2, 0);
    if (source_ != nullptr)
        source_->produce(frames_, instrument::StreamFormat{layout_.rateHz, 3});
    bytes_.resize(bytes);
    encodeFrames(frames_.data(), frames, layout_, bytes_.data());
    // The copy wraps at the end of the cyclic buffer.
    uint32_t start = static_cast<uint32_t>(byteOffset % buffer_.bytes);
    uint32_t first = std::min(bytes, buffer_.bytes - start);
    std::memcpy(buffer_.address + start, bytes_.data(), first);
    std::memcpy(buffer_.address, bytes_.data() + first, bytes - first);
    stats_.frames += frames;
}

void EngineStream::readFrames(uint64_t byteOffset, uint32_t bytes)
{
    uint32_t frames = bytes / layout_.blockBytes();
    bytes_.resize(bytes);
    uint32_t start = static_cast<uint32_t>(byteOffset % buffer_.bytes);
    uint32_t first = std::min(bytes, buffer_.bytes - start);
    std::memcpy(bytes_.data(), buffer_.address + start, first);
    std::memcpy(bytes_.data() + first, buffer_.address, bytes - first);
    frames_.assign(size_t(frames) * 2, 0);
    decodeFrames(bytes_.data(), frames, layout_, frames_.data());
    if (sink_ != nullptr)
        sink_->consume(frames_, instrument::StreamFormat{layout_.rateHz, 3});
    stats_.frames += frames;
}

void EngineStream::renderPacket(ULONG packetNumber)
{
    writeFrames(uint64_t(packetNumber % notificationCount_) * packetBytes_, packetBytes_);
    NTSTATUS status = pin_->setWritePacket(packetNumber);
    if (status == STATUS_DATA_LATE_ERROR)
        stats_.lateErrors++;
    else if (status == STATUS_DATA_OVERRUN)
        stats_.overrunErrors++;
    if (!NT_SUCCESS(status))
        failed(status);
    else
        stats_.packets++;
    nextPacket_ = packetNumber + 1;
}

// Windows' contract: the packet count is the number of packets the device
// has completely taken from the buffer, so packet `count` is the one it is
// taking now and count + 1 the one the engine writes. Between two
// notifications the count moves by one packet; more is a glitch (packets
// the engine did not write in time), less than nothing a fault.
void EngineStream::renderCycle()
{
    ULONG next = nextPacket_;
    if (packetCountEachCycle_) {
        ULONG count = 0;
        NTSTATUS status = pin_->packetCount(&count);
        if (!NT_SUCCESS(status)) {
            failed(status);
            return;
        }
        if (haveCount_ && LONG(count - lastCount_) < 0)
            breach("the packet count went back");
        else if (haveCount_ && count - lastCount_ > 1)
            stats_.glitches++;
        haveCount_ = true;
        lastCount_ = count;
        if (LONG(count + 1 - nextPacket_) < 0)
            return;  // the packet after the playing one is written already
        next = count + 1;
    }
    renderPacket(next);
    checkPresentation();
}

// The presentation position moves forward only, and it lies between the
// packets the device has finished and the packets the engine has written.
void EngineStream::checkPresentation()
{
    KSAUDIO_PRESENTATION_POSITION position{};
    if (!NT_SUCCESS(pin_->presentationPosition(&position)))
        return;
    const uint64_t packetFrames = packetBytes_ / layout_.blockBytes();
    if (havePresentation_ && position.u64PositionInBlock < lastPresentation_)
        breach("the presentation position went back");
    else if (haveCount_ && (position.u64PositionInBlock < uint64_t(lastCount_) * packetFrames ||
                            position.u64PositionInBlock > uint64_t(nextPacket_) * packetFrames))
        breach("the presentation position disagrees with the packet count");
    havePresentation_ = true;
    lastPresentation_ = position.u64PositionInBlock;
}

void EngineStream::breach(const char *what)
{
    stats_.contractErrors++;
    stats_.lastBreach = what;
}

// Each state in Windows' order, and the pin reports the state it was set to.
NTSTATUS EngineStream::moveTo(KSSTATE target)
{
    static const KSSTATE kOrder[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
    while (state_ != target) {
        const KSSTATE step = kOrder[state_ < target ? state_ + 1 : state_ - 1];
        NTSTATUS status = pin_->setState(step);
        if (!NT_SUCCESS(status)) {
            breach("a state change was refused");
            return status;
        }
        KSSTATE reported = KSSTATE_STOP;
        if (NT_SUCCESS(pin_->state(&reported)) && reported != step)
            breach("the pin reports another state than it was set to");
        state_ = step;
    }
    return STATUS_SUCCESS;
}

void EngineStream::captureCycle()
{
    // Every completed packet the device hands out, oldest first.
    for (uint32_t i = 0; i < notificationCount_; ++i) {
        KSRTAUDIO_GETREADPACKET_INFO info{};
        NTSTATUS status = pin_->getReadPacket(&info);
        if (status == STATUS_DEVICE_NOT_READY) {
            stats_.notReady++;
            return;
        }
        if (!NT_SUCCESS(status)) {
            failed(status);
            return;
        }
        // Packets come one after the other; a skipped number is a packet
        // the engine never got, an old one a fault.
        if (haveReadPacket_ && LONG(info.PacketNumber - lastReadPacket_) <= 0)
            breach("a capture packet number came again");
        else if (haveReadPacket_ && info.PacketNumber - lastReadPacket_ > 1)
            stats_.glitches++;
        haveReadPacket_ = true;
        lastReadPacket_ = info.PacketNumber;
        readFrames(uint64_t(info.PacketNumber % notificationCount_) * packetBytes_, packetBytes_);
        stats_.packets++;
        if (!info.MoreData)
            return;
    }
}

bool EngineStream::readPosition(KSAUDIO_POSITION *position)
{
    NTSTATUS status = pin_->position(position);
    if (!NT_SUCCESS(status))
        failed(status);
    return NT_SUCCESS(status);
}

void EngineStream::pollRender()
{
    KSAUDIO_POSITION position{};
    if (!readPosition(&position))
        return;
    // Keep the whole buffer ahead of the play position.
    uint64_t offset = position.PlayOffset % buffer_.bytes;
    played_ += (offset + buffer_.bytes - lastOffset_) % buffer_.bytes;
    lastOffset_ = offset;
    checkPosition();
    uint64_t due = played_ + buffer_.bytes - written_;
    uint32_t bytes = static_cast<uint32_t>(due / layout_.blockBytes() * layout_.blockBytes());
    if (bytes != 0) {
        writeFrames(written_, bytes);
        written_ += bytes;
    }
}

void EngineStream::pollCapture()
{
    KSAUDIO_POSITION position{};
    if (!readPosition(&position))
        return;
    // Everything the device wrote since the last cycle.
    uint64_t offset = position.WriteOffset % buffer_.bytes;
    uint32_t bytes = static_cast<uint32_t>((offset + buffer_.bytes - lastOffset_) % buffer_.bytes);
    bytes = bytes / layout_.blockBytes() * layout_.blockBytes();
    played_ += bytes;
    checkPosition();
    if (bytes != 0) {
        readFrames(lastOffset_, bytes);
        lastOffset_ = (lastOffset_ + bytes) % buffer_.bytes;
    }
}

/*
 * Polling mode reads only an offset that wraps at the buffer, so a position
 * that went back by some bytes reads as one that moved on by a buffer less
 * those bytes: each jump back adds a buffer to the position the engine
 * sums. The sum may lead the time since RUN by a device's lead only; a
 * jump back shows at once when the buffer is longer than that lead, and a
 * repeated one within a few looks at any buffer size. A breach is counted
 * once: the next lead is measured from it.
 */
void EngineStream::checkPosition()
{
    if (!clock_ || !runAt_)
        return;
    const int64_t now = clock_();
    const double bytesPerMs = double(layout_.rateHz) * layout_.blockBytes() / 1000.0;
    const double leadMs = double(played_ - leadBase_) / bytesPerMs - double(now - *runAt_) / 10000.0;
    stats_.maxPositionLeadMs = std::max(stats_.maxPositionLeadMs, leadMs);
    if (leadMs > kPositionLeadMs) {
        breach("the position went back (it ran ahead of the time the device had)");
        leadBase_ = played_;
        runAt_ = now;
    }
}

// ---- states and cycles ---------------------------------------------------------

NTSTATUS EngineStream::start()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (running_)
        return STATUS_SUCCESS;
    bool prime = !endpoint_.capture && !primed_;
    if (prime) {
        NTSTATUS status = moveTo(KSSTATE_PAUSE);
        if (!NT_SUCCESS(status))
            return status;
        if (bufferMode_ == BufferMode::Notification) {
            renderPacket(0);
        } else {
            writeFrames(0, buffer_.bytes / layout_.blockBytes() * layout_.blockBytes());
            written_ = buffer_.bytes;
        }
        primed_ = true;
    }
    // The time the position is checked against starts before the device's.
    if (bufferMode_ == BufferMode::Polling && clock_ && !runAt_)
        runAt_ = clock_();
    NTSTATUS status = moveTo(KSSTATE_RUN);
    if (!NT_SUCCESS(status))
        return status;
    running_ = true;
    // The first cycle runs at once: the packet after the playing one, or in
    // polling mode the first position, so that the device has a step to
    // play before the engine's first period has passed.
    if (prime)
        bufferMode_ == BufferMode::Notification ? renderCycle() : pollRender();
    return STATUS_SUCCESS;
}

NTSTATUS EngineStream::pause()
{
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    lastWake_.reset();
    return moveTo(KSSTATE_PAUSE);
}

NTSTATUS EngineStream::stop()
{
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    lastWake_.reset();
    primed_ = false;
    nextPacket_ = 0;
    written_ = played_ = lastOffset_ = leadBase_ = 0;
    runAt_.reset();
    haveCount_ = havePresentation_ = haveReadPacket_ = false;
    return moveTo(KSSTATE_STOP);
}

NTSTATUS EngineStream::service(uint32_t timeoutMs)
{
    if (bufferMode_ == BufferMode::Notification) {
        sleptOn_ = sched_getcpu();
        NTSTATUS status = port_.waitEvent(notification_, timeoutMs);
        if (status == STATUS_TIMEOUT) {
            std::lock_guard<std::mutex> guard(lock_);
            stats_.timeouts++;
            return status;
        }
        if (!NT_SUCCESS(status))
            return status;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_)
        return STATUS_INVALID_DEVICE_STATE;
    if (bufferMode_ == BufferMode::Notification)
        noteWake(1000.0 * (packetBytes_ / layout_.blockBytes()) / layout_.rateHz / busSpeed_);
    else if (pollPeriodMs_ != 0)
        noteWake(pollPeriodMs_);
    stats_.cycles++;
    bool capture = endpoint_.capture;
    if (bufferMode_ == BufferMode::Notification)
        capture ? captureCycle() : renderCycle();
    else
        capture ? pollCapture() : pollRender();
    return STATUS_SUCCESS;
}

/*
 * How late this wake is: how much longer than one period (a packet's, or
 * the poll's) it came after the one before. The device's events are not evenly spaced (they
 * follow TavikDRV's blocks and the bus's milliseconds), so only a wake more
 * than half a period beyond the period, and at least lateWakeMs beyond it,
 * counts as late; a late wake is not carried into the next one.
 */
void EngineStream::noteWake(double periodMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (lastWake_) {
        const double lateMs = std::chrono::duration<double, std::milli>(now - *lastWake_).count() - periodMs;
        if (lateMs >= lateWakeMs_ && lateMs > periodMs / 2) {
            stats_.lateWakes++;
            stats_.maxLateWakeMs = std::max(stats_.maxLateWakeMs, lateMs);
            if (onLateWake_)
                onLateWake_(endpoint_.capture, lateMs, sleptOn_);
        }
    }
    lastWake_ = now;
}

void EngineStream::startPaced(uint32_t pollPeriodMs)
{
    stopPaced();
    pacedStop_.store(false, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(lock_);
        pollPeriodMs_ = bufferMode_ == BufferMode::Polling ? pollPeriodMs : 0;
    }
    paced_ = std::thread([this, pollPeriodMs] {
        /* The engine's threads are MMCSS tasks on Windows. */
        host::ScheduleCurrentThread(host::ThreadClass::MultimediaTask);
        while (!pacedStop_.load(std::memory_order_acquire)) {
            if (bufferMode_ == BufferMode::Polling) {
                sleptOn_ = sched_getcpu();
                std::this_thread::sleep_for(std::chrono::milliseconds(pollPeriodMs));
            }
            service(bufferMode_ == BufferMode::Notification ? 50 : 0);
        }
    });
}

void EngineStream::stopPaced()
{
    if (!paced_.joinable())
        return;
    pacedStop_.store(true, std::memory_order_release);
    paced_.join();
    std::lock_guard<std::mutex> guard(lock_);
    pollPeriodMs_ = 0;
    lastWake_.reset();
}

bool EngineStream::formatChanged()
{
    std::lock_guard<std::mutex> guard(lock_);
    return formatChangeSeen();
}

}  // namespace tavik::audio
