// Instrument.cpp - the simulated USB audio device: its control requests, its
// isochronous endpoints and its injected faults. Host-side simulation code.
#include <Instrument/Instrument.h>

#include <algorithm>
#include <cstring>

namespace tavik::instrument {

// ---- Fault matching -------------------------------------------------------

bool ControlMatch::matches(const SetupPacket &setup) const
{
    // Each field left empty matches anything. valueHigh compares only the high byte of wValue, so
    // a match built by getDescriptor(Configuration) with no index takes both wValue 0x0200 and
    // 0x0201.
    return (!requestType || *requestType == setup.requestType) &&
           (!request || *request == setup.request) &&
           (!value || *value == setup.value) &&
           (!valueHigh || *valueHigh == setup.value >> 8) &&
           (!index || *index == setup.index);
}

// Leaves requestType open, so any bmRequestType with GET_DESCRIPTOR and this type matches. With an
// index the full wValue is pinned as well, e.g. type 3 index 2 gives 0x0302.
ControlMatch ControlMatch::getDescriptor(uint8_t type, std::optional<uint8_t> index)
{
    ControlMatch match;
    match.request = Request::GetDescriptor;
    match.valueHigh = type;
    if (index)
        match.value = static_cast<uint16_t>(type << 8 | *index);
    return match;
}

// The braces fill requestType, request, value, an open valueHigh and index, in that order.
ControlMatch ControlMatch::setCur(uint8_t requestType, uint16_t value, uint16_t index)
{
    return {requestType, Request::SetCur, value, std::nullopt, index};
}

// ---- Life cycle -----------------------------------------------------------

Instrument::Instrument(InstrumentConfig config)
    : config_(std::move(config)),
      deviceDescriptor_(buildDeviceDescriptor(config_)),
      configurationDescriptor_(buildConfigurationDescriptor(config_)),
      source_(makeSilenceSource())
{
    // Drift is set before powerOn because powerOn only calls setRate, and that resets the fraction
    // but leaves the drift alone.
    clock_.setDriftPpm(config_.clockDriftPpm);
    powerOn();
}

Instrument::~Instrument() = default;

// The state a freshly powered device has: unconfigured, streams idle, the
// audio controls at their defaults.
void Instrument::powerOn()
{
    // Takes no lock of its own: the constructor and plugIn, which already holds lock_, are its
    // callers. Faults, statistics, the control log, the microframe count, attached_ and
    // responding_ are left as they were.
    configuration_ = 0;
    outAlternate_ = inAlternate_ = 0;
    outRateHz_ = inRateHz_ = config_.powerOnSampleRate;
    clock_.setRate(inRateHz_);
    mute_ = false;
    volume_[0] = volume_[1] = 0;
    unit14Value_ = 0;
    inPending_ = outSeen_ = outStarted_ = false;
    inSamples_.clear();
}

// Unlike powerOn, this keeps the rates, mute, volume, the unit 14 byte and the last IN samples.
// Only the configuration and the stream state go.
void Instrument::busReset()
{
    std::lock_guard guard(lock_);
    configuration_ = 0;
    outAlternate_ = inAlternate_ = 0;
    inPending_ = outStarted_ = false;
}

bool Instrument::attached() const
{
    std::lock_guard guard(lock_);
    return attached_;
}

// Takes no lock, so callers must hold lock_. An unplugged device reports DeviceGone even when it
// is also set not to respond.
std::optional<UsbResult> Instrument::linkFailure() const
{
    if (!attached_)
        return UsbResult::DeviceGone;
    if (!responding_)
        return UsbResult::NoResponse;
    return std::nullopt;
}

// ---- Control transfers ----------------------------------------------------

ControlOutcome Instrument::control(const SetupPacket &setup, std::span<uint8_t> data)
{
    // Every request is logged, stalled and faulted ones included.
    std::lock_guard guard(lock_);
    const ControlOutcome outcome = controlLocked(setup, data);
    ControlRecord record{setup, {}, outcome.result};
    // An IN request logs only the bytes actually answered; an OUT request logs wLength, capped at
    // the buffer the caller passed.
    const size_t logged = setup.isDeviceToHost()
                              ? outcome.bytes
                              : std::min<size_t>(setup.length, data.size());
    record.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(logged));
    controlLog_.push_back(std::move(record));
    return outcome;
}

ControlOutcome Instrument::controlLocked(const SetupPacket &setup, std::span<uint8_t> data)
{
    // The link is checked before the fault list, so an unplugged or silent device uses up no
    // counted faults.
    if (auto failure = linkFailure())
        return {*failure, 0};

    // The first matching fault in insertion order wins. It is copied into applied because erasing
    // it from the vector invalidates the pointer.
    ControlFault *fault = matchControlFault(setup);
    std::optional<ControlFault> applied;
    if (fault) {
        applied = *fault;
        // A count of 2 fires twice, and the fault is removed on the second use; kEveryTime is
        // never decremented.
        if (fault->count != kEveryTime && --fault->count == 0)
            controlFaults_.erase(controlFaults_.begin() + (fault - controlFaults_.data()));
        // ShortAnswer and WrongType are counted here even though the request still runs normally
        // below.
        ++faultsDelivered_;
        switch (applied->kind) {
        case ControlFault::Kind::Stall: return {UsbResult::Stall, 0};
        case ControlFault::Kind::NoResponse: return {UsbResult::NoResponse, 0};
        case ControlFault::Kind::TransactionError: return {UsbResult::TransactionError, 0};
        default: break;
        }
    }

    // Vendor and reserved request types fall through to this stall.
    ControlOutcome outcome{UsbResult::Stall, 0};
    switch (setup.requestType & RequestType::TypeMask) {
    case RequestType::Standard: outcome = standardRequest(setup, data); break;
    case RequestType::Class: outcome = classRequest(setup, data); break;
    default: break;  // no vendor requests
    }

    // The answer-altering faults act only on a successful IN answer. On an OUT or a stalled
    // request they are still used up. For example, ShortAnswer with answerBytes 8 on the 18-byte
    // device descriptor returns 8 bytes.
    if (applied && outcome.result == UsbResult::Ok && setup.isDeviceToHost()) {
        if (applied->kind == ControlFault::Kind::ShortAnswer)
            outcome.bytes = std::min(outcome.bytes, applied->answerBytes);
        else if (applied->kind == ControlFault::Kind::WrongType && outcome.bytes >= 2)
            data[1] = applied->descriptorType;
    }
    return outcome;
}

// The returned pointer is valid only until controlFaults_ changes.
ControlFault *Instrument::matchControlFault(const SetupPacket &setup)
{
    for (ControlFault &fault : controlFaults_)
        if (fault.match.matches(setup))
            return &fault;
    return nullptr;
}

ControlOutcome Instrument::answer(std::span<uint8_t> data, const SetupPacket &setup,
                                  std::span<const uint8_t> bytes)
{
    // The answer is the shortest of the three lengths. A host asking for 9 bytes of the
    // configuration descriptor gets just its header, wTotalLength included.
    const size_t count = std::min({bytes.size(), static_cast<size_t>(setup.length), data.size()});
    std::copy_n(bytes.begin(), count, data.begin());
    return {UsbResult::Ok, static_cast<uint32_t>(count)};
}

std::optional<std::vector<uint8_t>> Instrument::descriptorBytes(uint8_t type, uint8_t index) const
{
    // Replacements are looked up before the built-in table, so they can override a descriptor or
    // serve one the device otherwise lacks.
    if (auto replaced = replacedDescriptors_.find({type, index}); replaced != replacedDescriptors_.end())
        return replaced->second;
    switch (type) {
    case DescriptorType::Device:
        if (index == 0) return deviceDescriptor_;
        break;
    case DescriptorType::Configuration:
        if (index == 0) return configurationDescriptor_;
        break;
    case DescriptorType::DeviceQualifier:
        if (index == 0) return buildDeviceQualifier();
        break;
    case DescriptorType::String:
        // Any language id is served the one language the device has.
        if (index == 0) return buildLanguageDescriptor();
        if (index == kManufacturerString) return buildStringDescriptor(config_.manufacturer);
        if (index == kProductString) return buildStringDescriptor(config_.product);
        // The serial string exists only when the device descriptor names it; otherwise its
        // iSerialNumber is 0.
        if (index == kSerialString && !config_.serialNumber.empty())
            return buildStringDescriptor(config_.serialNumber);
        break;
    default:
        break;
    }
    return std::nullopt;
}

ControlOutcome Instrument::standardRequest(const SetupPacket &setup, std::span<uint8_t> data)
{
    constexpr ControlOutcome stall{UsbResult::Stall, 0};
    constexpr ControlOutcome ok{UsbResult::Ok, 0};
    const uint8_t recipient = setup.requestType & RequestType::RecipientMask;
    const uint8_t in = setup.requestType & RequestType::DeviceToHost;
    // The low byte of wIndex is read both ways, and which reading counts depends on the recipient.
    const uint8_t interfaceNumber = static_cast<uint8_t>(setup.index);
    const uint8_t endpoint = static_cast<uint8_t>(setup.index);
    const bool knownInterface = interfaceNumber == kControlInterface ||
                                interfaceNumber == kOutInterface || interfaceNumber == kInInterface;
    // 0x00 and 0x80 are the two directions of the default control endpoint.
    const bool knownEndpoint = endpoint == 0x00 || endpoint == 0x80 ||
                               endpoint == kOutEndpoint || endpoint == kInEndpoint;

    switch (setup.request) {
    case Request::GetDescriptor: {
        if (!in || recipient != RequestType::RecipientDevice)
            return stall;
        const auto bytes = descriptorBytes(static_cast<uint8_t>(setup.value >> 8),
                                           static_cast<uint8_t>(setup.value));
        return bytes ? answer(data, setup, *bytes) : stall;
    }
    // Only validated; the device keeps no address.
    case Request::SetAddress:
        return !in && recipient == RequestType::RecipientDevice && setup.value <= 127 ? ok : stall;
    case Request::SetConfiguration:
        if (in || recipient != RequestType::RecipientDevice || setup.value > 1)
            return stall;
        // A (re)configuration puts every interface back to alternate 0.
        configuration_ = static_cast<uint8_t>(setup.value);
        outAlternate_ = inAlternate_ = 0;
        inPending_ = outStarted_ = false;
        return ok;
    case Request::GetConfiguration: {
        if (!in || recipient != RequestType::RecipientDevice)
            return stall;
        const uint8_t value = configuration_;
        return answer(data, setup, {&value, 1});
    }
    case Request::SetInterface: {
        // Interfaces have no alternates until a configuration is set.
        if (in || recipient != RequestType::RecipientInterface || configuration_ == 0)
            return stall;
        // The control interface has only alternate 0.
        if (interfaceNumber == kControlInterface)
            return setup.value == 0 ? ok : stall;
        if (!knownInterface || setup.value >= kStreamingAlternateCount)
            return stall;
        const uint8_t alternate = static_cast<uint8_t>(setup.value);
        if (interfaceNumber == kOutInterface) {
            outAlternate_ = alternate;
            // Missed OUT microframes start counting again only with this stream's first packet.
            outStarted_ = false;
        } else {
            inAlternate_ = alternate;
            inPending_ = false;
            // The last packet was the old stream's: the microframe that ends
            // next must not count it as silence the new loop went through
            // (after a rate change it held the old rate's frames, and the
            // loop kept that much more delay for as long as it ran).
            inSamples_.clear();
            clock_.restart();  // the stream starts on a frame boundary
            // Alternate 0 stops the stream, so the source restarts only when a stream starts; a
            // loopback source, for one, refills its delay with silence.
            if (alternate != 0)
                source_->restart();
        }
        return ok;
    }
    case Request::GetInterface: {
        if (!in || recipient != RequestType::RecipientInterface || configuration_ == 0 ||
            !knownInterface)
            return stall;
        // The control interface always reports alternate 0.
        const uint8_t value = interfaceNumber == kOutInterface ? outAlternate_
                              : interfaceNumber == kInInterface ? inAlternate_ : 0;
        return answer(data, setup, {&value, 1});
    }
    case Request::GetStatus: {
        if (!in)
            return stall;
        // Recipient values above endpoint (other, reserved) stall; a device recipient always
        // succeeds.
        if ((recipient == RequestType::RecipientInterface && !knownInterface) ||
            (recipient == RequestType::RecipientEndpoint && !knownEndpoint) ||
            recipient > RequestType::RecipientEndpoint)
            return stall;
        const uint8_t status[2] = {0, 0};  // bus powered, no remote wake-up, no halt
        return answer(data, setup, status);
    }
    case Request::ClearFeature:
        // Isochronous endpoints never halt, so clearing a halt is a no-op.
        if (in || (recipient == RequestType::RecipientEndpoint && !knownEndpoint))
            return stall;
        return ok;
    // Anything not listed above stalls, SET_FEATURE included.
    default:
        return stall;
    }
}

// Audio-class requests. The device routes interface requests by the entity
// in wIndex bits 15..8 and ignores the interface number in bits 7..0, as
// audio firmware commonly does.
ControlOutcome Instrument::classRequest(const SetupPacket &setup, std::span<uint8_t> data)
{
    constexpr ControlOutcome stall{UsbResult::Stall, 0};
    const uint8_t recipient = setup.requestType & RequestType::RecipientMask;
    const bool in = setup.isDeviceToHost();
    // Only GET_CUR on IN and SET_CUR on OUT are served; GET_MIN, GET_MAX and GET_RES stall.
    if ((in && setup.request != Request::GetCur) || (!in && setup.request != Request::SetCur))
        return stall;
    // SET_CUR carries exactly the control's size; anything else is stalled.
    const auto hostData = [&](size_t expected) -> std::span<const uint8_t> {
        // An empty span stands for a stall. For example, a volume SET_CUR with wLength 1 is
        // refused even though one byte would fit the buffer.
        if (setup.length != expected || data.size() < expected)
            return {};
        return data.first(expected);
    };

    if (recipient == RequestType::RecipientInterface) {
        // wIndex 0x0A00 and 0x0A02 both reach feature unit 10.
        const uint8_t entity = static_cast<uint8_t>(setup.index >> 8);
        const uint8_t control = static_cast<uint8_t>(setup.value >> 8);
        const uint8_t channel = static_cast<uint8_t>(setup.value);
        // Mute exists only on the master channel 0. Any nonzero byte mutes, and it reads back as
        // 1.
        if (entity == kFeatureUnit && control == kMuteControl && channel == 0) {
            if (in) {
                const uint8_t value = mute_ ? 1 : 0;
                return answer(data, setup, {&value, 1});
            }
            const auto bytes = hostData(1);
            if (bytes.empty())
                return stall;
            mute_ = bytes[0] != 0;
            return {UsbResult::Ok, 1};
        }
        if (entity == kFeatureUnit && control == kVolumeControl && (channel == 1 || channel == 2)) {
            // The host sends the volume high-order byte first.
            if (in) {
                // A volume of -256 is stored as 0xFF00 and answered as bytes FF 00.
                const uint16_t raw = static_cast<uint16_t>(volume_[channel - 1]);
                const uint8_t value[2] = {static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw)};
                return answer(data, setup, value);
            }
            const auto bytes = hostData(2);
            if (bytes.empty())
                return stall;
            volume_[channel - 1] = static_cast<int16_t>(bytes[0] << 8 | bytes[1]);
            return {UsbResult::Ok, 2};
        }
        // The vendor control keeps whatever byte the host sends, unchecked.
        if (entity == kExtensionUnit && control == 1 && channel == 0) {
            if (in)
                return answer(data, setup, {&unit14Value_, 1});
            const auto bytes = hostData(1);
            if (bytes.empty())
                return stall;
            unit14Value_ = bytes[0];
            return {UsbResult::Ok, 1};
        }
        return stall;
    }

    if (recipient == RequestType::RecipientEndpoint) {
        const uint8_t endpoint = static_cast<uint8_t>(setup.index);
        // Sampling frequency is control 1 in the high byte, with the low byte 0, so wValue must be
        // exactly 0x0100.
        if ((endpoint != kOutEndpoint && endpoint != kInEndpoint) ||
            setup.value != kSamplingFreqControl << 8)
            return stall;
        uint32_t &rate = endpoint == kOutEndpoint ? outRateHz_ : inRateHz_;
        if (in) {
            // Little-endian 24 bits: 48000 (0x00BB80) goes out as 80 BB 00.
            const uint8_t value[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                                      static_cast<uint8_t>(rate >> 16)};
            return answer(data, setup, value);
        }
        const auto bytes = hostData(3);
        if (bytes.empty())
            return stall;
        const uint32_t requested = bytes[0] | bytes[1] << 8 | bytes[2] << 16;
        // Only a rate from the configured list, the one the descriptors advertise, is accepted.
        if (std::find(config_.sampleRates.begin(), config_.sampleRates.end(), requested) ==
            config_.sampleRates.end())
            return stall;
        rate = requested;
        // Only the IN rate paces the device clock; the OUT rate only labels unpacked OUT samples
        // for the source, analyser and recorder.
        if (endpoint == kInEndpoint)
            clock_.setRate(requested);
        return {UsbResult::Ok, 3};
    }
    return stall;
}

// ---- Isochronous endpoints ------------------------------------------------

const AlternateFormat *Instrument::activeFormat(uint8_t endpoint) const
{
    // Null while unconfigured, at alternate 0, or for any other endpoint, which is taken as
    // alternate 0. A non-null result points into the constant table.
    if (configuration_ == 0)
        return nullptr;
    const uint8_t alternate = endpoint == kOutEndpoint ? outAlternate_
                              : endpoint == kInEndpoint ? inAlternate_ : 0;
    for (const AlternateFormat &format : kStreamingAlternates)
        if (format.alternate == alternate)
            return &format;
    return nullptr;
}

uint16_t Instrument::maxPacketBytes(uint8_t endpoint) const
{
    std::lock_guard guard(lock_);
    const AlternateFormat *format = activeFormat(endpoint);
    // 0 means the endpoint has no packets at its current alternate.
    return format ? format->maxPacketBytes : 0;
}

void Instrument::startMicroframe()
{
    std::lock_guard guard(lock_);
    // The old microframe must be settled before the new IN packet is made; done the other way
    // round, the fresh packet would count as missed.
    finishMicroframe();
    ++microframes_;
    produceInFrames();
}

// Accounts for the microframe that just ended: an IN packet nobody read is
// lost (isochronous data is not kept), and an OUT stream that was flowing
// but sent nothing left the device without samples for 125 us.
void Instrument::finishMicroframe()
{
    // A packet still pending when the microframe ends was never read by the host.
    if (inPending_)
        ++inStats_.missedMicroframes;
    inPending_ = false;
    // OUT misses count only after the current stream sent its first packet, so a stream that has
    // not begun yet is not charged.
    if (outStarted_ && !outSeen_ && activeFormat(kOutEndpoint))
        ++outStats_.missedMicroframes;
    // The IN stream went on while the output was silent.
    if (!outSeen_ && activeFormat(kInEndpoint) && !linkFailure())
        source_->observeSilentOut(inSamples_.size() / kChannels);
    // Cleared here so the next microframe starts unseen until an OUT packet arrives.
    outSeen_ = false;
}

void Instrument::produceInFrames()
{
    const AlternateFormat *format = activeFormat(kInEndpoint);
    // With no IN stream or a failed link the clock is not advanced at all.
    if (!format || linkFailure())
        return;
    // A clock fast enough to need more than a maximum packet drops the excess.
    const uint32_t maxFrames = format->maxPacketBytes / frameBytes(format->bytesPerSample);
    // The clock still advances by its full count, so frames above the cap are lost, not carried to
    // the next microframe.
    const uint32_t frames = std::min(clock_.nextMicroframeFrames(), maxFrames);
    inSamples_.resize(static_cast<size_t>(frames) * kChannels);
    source_->produce(inSamples_, StreamFormat{inRateHz_, format->bytesPerSample});
    inPending_ = true;
}

std::optional<UsbResult> Instrument::takePacketFault(uint8_t endpoint)
{
    // Only the first fault listed for this endpoint is considered, so while it is still skipping
    // packets, later faults for the same endpoint wait behind it.
    for (auto fault = packetFaults_.begin(); fault != packetFaults_.end(); ++fault) {
        if (fault->endpoint != endpoint)
            continue;
        if (fault->skip > 0) {
            --fault->skip;
            return std::nullopt;
        }
        const UsbResult result = fault->result;
        // Returning right after the erase keeps the invalidated iterator unused.
        if (fault->count != kEveryTime && --fault->count == 0)
            packetFaults_.erase(fault);
        ++faultsDelivered_;
        return result;
    }
    return std::nullopt;
}

UsbResult Instrument::inPacket(uint8_t endpoint, std::span<uint8_t> buffer, uint32_t &bytes)
{
    std::lock_guard guard(lock_);
    // Cleared first, so every failure reports zero bytes.
    bytes = 0;
    if (auto failure = linkFailure())
        return *failure;
    const AlternateFormat *format = endpoint == kInEndpoint ? activeFormat(endpoint) : nullptr;
    // Any endpoint other than kInEndpoint, or the IN endpoint at alternate 0, gives no response.
    if (!format)
        return UsbResult::NoResponse;  // no such endpoint at this alternate
    if (auto fault = takePacketFault(endpoint)) {
        // The fault takes this microframe's samples with it, so finishMicroframe does not also
        // count it as missed.
        inPending_ = false;  // the microframe's samples are lost
        ++inStats_.failedPackets;
        return *fault;
    }
    // Already read, or nothing produced this microframe: a zero-length packet that still succeeds.
    if (!inPending_) {
        ++inStats_.emptyPackets;
        ++inStats_.packets;
        return UsbResult::Ok;
    }
    // For example, 6 frames of 24-bit stereo are 12 samples times 3, or 36 bytes.
    const uint32_t packetBytes = static_cast<uint32_t>(inSamples_.size()) * format->bytesPerSample;
    if (packetBytes > buffer.size()) {
        // More data than the host's buffer: a babble the controller reports.
        inPending_ = false;
        ++inStats_.failedPackets;
        return UsbResult::TransactionError;
    }
    packSamples(inSamples_, format->bytesPerSample, buffer.data());
    bytes = packetBytes;
    inPending_ = false;
    ++inStats_.packets;
    inStats_.frames += inSamples_.size() / kChannels;
    inStats_.bytes += packetBytes;
    // A produced packet can hold no frames when the clock yields 0 for this microframe.
    if (packetBytes == 0)
        ++inStats_.emptyPackets;
    return UsbResult::Ok;
}

UsbResult Instrument::outPacket(uint8_t endpoint, std::span<const uint8_t> data)
{
    std::lock_guard guard(lock_);
    if (auto failure = linkFailure())
        return *failure;
    const AlternateFormat *format = endpoint == kOutEndpoint ? activeFormat(endpoint) : nullptr;
    if (!format)
        return UsbResult::NoResponse;
    // Set before the fault check, so even a failed packet keeps the microframe from being counted
    // as missed and from feeding silence into the loop.
    outSeen_ = outStarted_ = true;
    if (auto fault = takePacketFault(endpoint)) {
        ++outStats_.failedPackets;
        return *fault;
    }
    // An oversized packet is dropped whole; none of its samples reach the source or the analyser.
    if (data.size() > format->maxPacketBytes) {
        ++outStats_.oversizedPackets;
        ++outStats_.failedPackets;
        return UsbResult::TransactionError;
    }
    const uint32_t bytesPerFrame = frameBytes(format->bytesPerSample);
    const size_t frames = data.size() / bytesPerFrame;
    // Trailing bytes short of a whole frame are dropped and counted. For example, 100 bytes at 24
    // bits are 16 frames of 6 bytes, with 4 left over.
    outStats_.partialFrameBytes += data.size() - frames * bytesPerFrame;
    scratch_.resize(frames * kChannels);
    unpackSamples(data.first(frames * bytesPerFrame), format->bytesPerSample, scratch_.data());
    const StreamFormat stream{outRateHz_, format->bytesPerSample};
    // The source, the analyser and the recorder all see the same unpacked frames, in this order.
    source_->observeOut(scratch_, stream);
    analyser_.consume(scratch_, stream);
    if (recorder_)
        recorder_->consume(scratch_, stream);
    ++outStats_.packets;
    outStats_.frames += frames;
    outStats_.bytes += data.size();
    if (data.empty())
        ++outStats_.emptyPackets;
    return UsbResult::Ok;
}

std::vector<uint8_t> Instrument::deviceDescriptor() const
{
    std::lock_guard guard(lock_);
    // Always yields a value: a replacement, or the built device descriptor at index 0.
    return *descriptorBytes(DescriptorType::Device, 0);
}

std::vector<uint8_t> Instrument::configurationDescriptor() const
{
    std::lock_guard guard(lock_);
    return *descriptorBytes(DescriptorType::Configuration, 0);
}

std::optional<std::vector<uint8_t>> Instrument::descriptor(uint8_t type, uint8_t index) const
{
    std::lock_guard guard(lock_);
    return descriptorBytes(type, index);
}

// ---- State ----------------------------------------------------------------

uint8_t Instrument::configuration() const
{
    std::lock_guard guard(lock_);
    return configuration_;
}

uint8_t Instrument::alternateSetting(uint8_t interfaceNumber) const
{
    std::lock_guard guard(lock_);
    // The control interface and unknown numbers read as 0.
    return interfaceNumber == kOutInterface ? outAlternate_
           : interfaceNumber == kInInterface ? inAlternate_ : 0;
}

uint32_t Instrument::sampleRate(uint8_t endpoint) const
{
    std::lock_guard guard(lock_);
    return endpoint == kOutEndpoint ? outRateHz_ : endpoint == kInEndpoint ? inRateHz_ : 0;
}

bool Instrument::mute() const
{
    std::lock_guard guard(lock_);
    return mute_;
}

int16_t Instrument::volume(int channel) const
{
    std::lock_guard guard(lock_);
    // Only channels 1 and 2 have a volume; any other channel reads 0.
    return channel == 1 || channel == 2 ? volume_[channel - 1] : 0;
}

uint8_t Instrument::unit14Value() const
{
    std::lock_guard guard(lock_);
    return unit14Value_;
}

uint64_t Instrument::microframes() const
{
    std::lock_guard guard(lock_);
    return microframes_;
}

StreamStats Instrument::streamStats(uint8_t endpoint) const
{
    std::lock_guard guard(lock_);
    return endpoint == kOutEndpoint ? outStats_ : endpoint == kInEndpoint ? inStats_ : StreamStats{};
}

std::vector<ControlRecord> Instrument::controlLog() const
{
    std::lock_guard guard(lock_);
    // Returns a copy, so the caller can read it while transfers continue.
    return controlLog_;
}

void Instrument::clearControlLog()
{
    std::lock_guard guard(lock_);
    controlLog_.clear();
}

// ---- Audio ----------------------------------------------------------------

void Instrument::setSource(std::unique_ptr<AudioSource> source)
{
    std::lock_guard guard(lock_);
    // A null source becomes silence, so the microframe code can call source_ without checking it.
    source_ = source ? std::move(source) : makeSilenceSource();
}

void Instrument::setDriftPpm(double ppm)
{
    std::lock_guard guard(lock_);
    // Changes the rate of drift from the next microframe on; the leftover fraction of a frame is
    // kept.
    clock_.setDriftPpm(ppm);
}

void Instrument::expect(const Expectation &expectation)
{
    std::lock_guard guard(lock_);
    analyser_.expect(expectation);
}

void Instrument::keepOutFrames(size_t limitFrames)
{
    std::lock_guard guard(lock_);
    analyser_.keepFrames(limitFrames);
}

AnalyserReport Instrument::analysis() const
{
    std::lock_guard guard(lock_);
    return analyser_.report();
}

std::vector<int32_t> Instrument::keptOutSamples() const
{
    std::lock_guard guard(lock_);
    return analyser_.keptSamples();
}

void Instrument::resetAnalysis()
{
    std::lock_guard guard(lock_);
    // The analyser keeps its expectation and its keep limit; only the counts and the kept samples
    // go.
    analyser_.reset();
    outStats_ = {};
    inStats_ = {};
}

void Instrument::startRecording(const std::string &path)
{
    auto recorder = std::make_unique<WavRecorder>(path);  // may throw; outside the lock
    std::lock_guard guard(lock_);
    // Any earlier recorder is destroyed here, still under the lock, and its destructor closes its
    // file.
    recorder_ = std::move(recorder);
}

void Instrument::stopRecording()
{
    std::unique_ptr<WavRecorder> recorder;
    {
        std::lock_guard guard(lock_);
        // The recorder is destroyed when this function returns, after the lock is released, so the
        // WAV header is finished outside the lock.
        recorder = std::move(recorder_);
    }
}

// ---- Faults ---------------------------------------------------------------

void Instrument::addControlFault(const ControlFault &fault)
{
    std::lock_guard guard(lock_);
    // A count of zero adds nothing.
    if (fault.count != 0)
        controlFaults_.push_back(fault);
}

void Instrument::addPacketFault(const PacketFault &fault)
{
    std::lock_guard guard(lock_);
    if (fault.count != 0)
        packetFaults_.push_back(fault);
}

void Instrument::replaceDescriptor(uint8_t type, uint8_t index, std::vector<uint8_t> bytes)
{
    std::lock_guard guard(lock_);
    // A replacement lasts until clearFaults and is served both to GET_DESCRIPTOR and to the
    // descriptor accessors.
    replacedDescriptors_[{type, index}] = std::move(bytes);
}

void Instrument::setResponding(bool responding)
{
    std::lock_guard guard(lock_);
    responding_ = responding;
    // The packet made for this microframe is discarded, so it is not counted as missed.
    inPending_ = false;
}

bool Instrument::responding() const
{
    std::lock_guard guard(lock_);
    return responding_;
}

void Instrument::unplug()
{
    std::lock_guard guard(lock_);
    // All device state is kept while unplugged; plugIn runs powerOn again.
    attached_ = false;
    inPending_ = false;
}

void Instrument::plugIn()
{
    std::lock_guard guard(lock_);
    attached_ = true;
    powerOn();
}

void Instrument::clearFaults()
{
    std::lock_guard guard(lock_);
    controlFaults_.clear();
    packetFaults_.clear();
    replacedDescriptors_.clear();
    // Restores responding but not attachment; plugIn handles that.
    responding_ = true;
}

uint64_t Instrument::faultsDelivered() const
{
    std::lock_guard guard(lock_);
    // Counts every fault that fired, control and packet faults alike, including those that only
    // altered an answer.
    return faultsDelivered_;
}

}  // namespace tavik::instrument
