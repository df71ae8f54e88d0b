// InstrumentTest.cpp - the simulated instrument driven directly, the way the
// bus drives it: control transfers, microframes, IN and OUT packets, faults.
#include <Instrument/Instrument.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <numeric>
#include <set>
#include <unistd.h>

namespace tavik::instrument {
namespace {

// bmRequestType for a class request sent host-to-device to an interface, per the USB setup-packet
// bit layout; the audio-class tests address feature units this way, with wIndex carrying the
// entity ID in its high byte and the interface in its low byte.
constexpr uint8_t kSetCurInterface = 0x21;
// bmRequestType for a class request sent host-to-device to an endpoint; wIndex then carries the
// endpoint address, as in SetRate.
constexpr uint8_t kSetCurEndpoint = 0x22;

// Builds a standard GET_DESCRIPTOR setup packet: 0x80 marks device-to-host to the device, and
// wValue puts the type in the high byte and the index in the low one. For example, type 3 with
// index 2 gives wValue 0x0302. The language ID goes in wIndex, and length is the most the host
// accepts.
SetupPacket GetDescriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t language = 0)
{
    return {0x80, Request::GetDescriptor, static_cast<uint16_t>(type << 8 | index), language, length};
}

class InstrumentTest : public ::testing::Test {
protected:
    // Each TEST_F gets a fresh Instrument built from the given config, so state set in one test
    // never reaches another. Within one test, however, the device persists across loop cases.
    explicit InstrumentTest(InstrumentConfig config = {}) : device(std::move(config)) {}

    // Runs one control transfer and leaves its data stage in lastData, so tests can inspect the
    // answer or the payload sent.
    ControlOutcome Send(const SetupPacket &setup, std::vector<uint8_t> data = {})
    {
        // The buffer is grown to wLength so the device has room to write an IN answer. A short OUT
        // payload is zero-padded: length 3 with {1} becomes {1, 0, 0}.
        data.resize(std::max<size_t>(data.size(), setup.length));
        lastData = data;
        const ControlOutcome outcome = device.control(setup, lastData);
        // For IN requests the buffer is cut to the bytes the device actually returned. A 64-byte
        // request for the 18-byte device descriptor therefore leaves 18 bytes. OUT requests keep
        // the padded payload.
        lastData.resize(setup.isDeviceToHost() ? outcome.bytes : lastData.size());
        return outcome;
    }

    // Configuration 1 with the streaming interfaces at the given alternates.
    void Configure(uint8_t outAlternate, uint8_t inAlternate)
    {
        // SET_CONFIGURATION 1 must come first, because SET_INTERFACE stalls while unconfigured.
        // Since this helper returns void, a failed ASSERT only returns from it; callers that need
        // to stop must check for the failure themselves.
        ASSERT_EQ(Send({0x00, Request::SetConfiguration, 1, 0, 0}).result, UsbResult::Ok);
        ASSERT_EQ(Send({0x01, Request::SetInterface, outAlternate, kOutInterface, 0}).result, UsbResult::Ok);
        ASSERT_EQ(Send({0x01, Request::SetInterface, inAlternate, kInInterface, 0}).result, UsbResult::Ok);
    }

    void SetRate(uint8_t endpoint, uint32_t rate)
    {
        // SET_CUR of the sampling-frequency control: the rate goes as three little-endian bytes,
        // and wIndex names the endpoint. For example, 44100 (0x00AC44) is sent as {0x44, 0xAC,
        // 0x00}.
        ASSERT_EQ(Send({kSetCurEndpoint, Request::SetCur, 0x0100, endpoint, 3},
                       {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)}).result,
                  UsbResult::Ok);
    }

    // One microframe's IN packet.
    std::vector<uint8_t> ReadIn(UsbResult expected = UsbResult::Ok)
    {
        // The buffer holds 156 bytes. The device reports in bytes how much it filled, and the
        // vector is trimmed to that count, which may be zero.
        std::vector<uint8_t> buffer(156);
        uint32_t bytes = 0;
        // EXPECT rather than ASSERT, so the helper can run inside loops and still return whatever
        // was written when the result differs.
        EXPECT_EQ(device.inPacket(kInEndpoint, buffer, bytes), expected);
        buffer.resize(bytes);
        return buffer;
    }

    // One microframe: its IN packet (24-bit) appended to in as samples.
    void AppendIn(std::vector<int32_t> &in)
    {
        // A new microframe must begin before its IN packet can be read; the device serves one
        // packet per microframe.
        device.startMicroframe();
        const auto packet = ReadIn();
        const size_t first = in.size();
        // This assumes the 24-bit alternate: 3 bytes per sample. A 36-byte packet appends 12
        // samples.
        in.resize(first + packet.size() / 3);
        unpackSamples(packet, 3, in.data() + first);
    }

    // Frame counts of n microframes of IN packets.
    std::vector<uint32_t> InPacketFrames(int microframes, uint8_t bytesPerSample)
    {
        std::vector<uint32_t> frames;
        for (int i = 0; i < microframes; ++i) {
            device.startMicroframe();
            const auto packet = ReadIn();
            // Each packet must hold whole frames; a remainder would mean a frame split across
            // packets.
            EXPECT_EQ(packet.size() % frameBytes(bytesPerSample), 0u);
            frames.push_back(static_cast<uint32_t>(packet.size() / frameBytes(bytesPerSample)));
        }
        return frames;
    }

    // The simulated device under test, driven directly by each test.
    Instrument device;
    // The data stage of the most recent Send: the answer for IN requests, the padded payload for
    // OUT ones.
    std::vector<uint8_t> lastData;
};

// ---- Descriptors and standard requests -------------------------------------

TEST_F(InstrumentTest, ServesDeviceStringAndConfigurationDescriptors)
{
    // Although 64 bytes are requested, the device answers only its 18-byte descriptor.
    ASSERT_EQ(Send(GetDescriptor(DescriptorType::Device, 0, 64)).bytes, 18u);
    EXPECT_EQ(lastData[0], 18);
    EXPECT_EQ(lastData[1], DescriptorType::Device);
    // bcdUSB sits at offsets 2 and 3, little-endian.
    EXPECT_EQ(lastData[2] | lastData[3] << 8, 0x0200);  // USB 2.0
    // Offsets 14 and 15 hold the string indices of manufacturer and product; offset 16, checked in
    // the config test, holds the serial number index.
    EXPECT_EQ(lastData[14], kManufacturerString);
    EXPECT_EQ(lastData[15], kProductString);

    // The configuration is read as the host does: 9 bytes, then wTotalLength.
    ASSERT_EQ(Send(GetDescriptor(DescriptorType::Configuration, 0, 9)).bytes, 9u);
    // wTotalLength is little-endian at offsets 2 and 3 of the 9-byte header, and it sizes the
    // second, full read.
    const uint16_t total = lastData[2] | lastData[3] << 8;
    EXPECT_EQ(lastData[4], 3);  // interfaces 0, 2 and 3
    ASSERT_EQ(Send(GetDescriptor(DescriptorType::Configuration, 0, total)).bytes, total);
    EXPECT_EQ(lastData, device.configurationDescriptor());
    // Every descriptor's bLength chains exactly to wTotalLength.
    size_t at = 0;
    // The walk stops at a bLength below 2; otherwise a zero length would never advance. It ends
    // exactly at total only if no descriptor overruns.
    while (at < lastData.size() && lastData[at] >= 2)
        at += lastData[at];
    EXPECT_EQ(at, total);

    // String 0 lists the language IDs. The others are UTF-16LE text behind bLength and type 3:
    // three characters give 2 + 3 × 2 = 8 bytes.
    struct { uint8_t index; std::vector<uint8_t> bytes; } strings[] = {
        {0, {4, 3, 0x09, 0x04}},
        {kManufacturerString, {8, 3, 'Z', 0, 'E', 0, 'L', 0}},
        {kProductString, {12, 3, 'T', 0, 'a', 0, 'v', 0, 'i', 0, 'k', 0}},
    };
    for (const auto &s : strings) {
        // A 255-byte request lets each string return at its own length, so the comparison is
        // exact.
        Send(GetDescriptor(DescriptorType::String, s.index, 255));
        EXPECT_EQ(lastData, s.bytes) << "string " << int(s.index);
    }
    // No serial string by default, and no second configuration.
    EXPECT_EQ(Send(GetDescriptor(DescriptorType::String, kSerialString, 255)).result, UsbResult::Stall);
    EXPECT_EQ(Send(GetDescriptor(DescriptorType::Configuration, 1, 9)).result, UsbResult::Stall);
}

TEST(InstrumentConfigTest, IdentityAndIntervalsAreConfigurable)
{
    InstrumentConfig config;
    // Letter case differs from the default so the answer visibly comes from the config.
    config.manufacturer = u"zEl";
    config.serialNumber = u"42";
    config.inInterval = 7;
    Instrument device(config);
    const auto configuration = device.configurationDescriptor();
    std::set<std::pair<int, int>> endpoints;  // address, bInterval
    // Descriptors are walked by their bLength. In an endpoint descriptor, offset 2 is
    // bEndpointAddress and offset 6 is bInterval.
    for (size_t at = 0; at < configuration.size(); at += configuration[at])
        if (configuration[at + 1] == DescriptorType::Endpoint)
            endpoints.insert({configuration[at + 2], configuration[at + 6]});
    // Only the IN interval was configured; the OUT endpoint keeps an interval of 1.
    EXPECT_EQ(endpoints, (std::set<std::pair<int, int>>{{kOutEndpoint, 1}, {kInEndpoint, 7}}));

    std::vector<uint8_t> answer(255);
    // The device is called directly, with no Send; the answer is compared over its first 8 bytes.
    device.control(GetDescriptor(DescriptorType::String, kManufacturerString, 255), answer);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + 8),
              (std::vector<uint8_t>{8, 3, 'z', 0, 'E', 0, 'l', 0}));
    // Once a serial number is set, the device descriptor points at its string index, where the
    // default device stalls that string.
    EXPECT_EQ(device.deviceDescriptor()[16], kSerialString);
}

TEST_F(InstrumentTest, ConfigurationAndAlternateSettings)
{
    // Interfaces cannot be selected before the device is configured.
    EXPECT_EQ(Send({0x01, Request::SetInterface, 2, kOutInterface, 0}).result, UsbResult::Stall);
    // OUT at alternate 2 and IN at alternate 1; the packet sizes below follow from the alternates
    // chosen.
    Configure(2, 1);
    EXPECT_EQ(device.configuration(), 1);
    EXPECT_EQ(device.alternateSetting(kOutInterface), 2);
    EXPECT_EQ(device.alternateSetting(kInInterface), 1);
    EXPECT_EQ(device.maxPacketBytes(kOutEndpoint), 156);
    EXPECT_EQ(device.maxPacketBytes(kInEndpoint), 104);
    // GET_INTERFACE (0x81: device-to-host, interface recipient) returns the current alternate in
    // one byte.
    Send({0x81, Request::GetInterface, 0, kOutInterface, 1});
    EXPECT_EQ(lastData, std::vector<uint8_t>{2});

    // Alternate 3 and interface 1 do not exist; alternate 0 has no endpoint.
    EXPECT_EQ(Send({0x01, Request::SetInterface, 3, kInInterface, 0}).result, UsbResult::Stall);
    // Interface 1 is not among the interfaces 0, 2 and 3 listed in the configuration.
    EXPECT_EQ(Send({0x01, Request::SetInterface, 0, 1, 0}).result, UsbResult::Stall);
    EXPECT_EQ(Send({0x01, Request::SetInterface, 0, kInInterface, 0}).result, UsbResult::Ok);
    // With alternate 0 the IN endpoint has no packet size, so the read in the next microframe
    // draws no response.
    EXPECT_EQ(device.maxPacketBytes(kInEndpoint), 0);
    device.startMicroframe();
    ReadIn(UsbResult::NoResponse);

    // Deconfiguring drops every alternate back to 0.
    Send({0x00, Request::SetConfiguration, 0, 0, 0});
    EXPECT_EQ(device.configuration(), 0);
    EXPECT_EQ(device.alternateSetting(kOutInterface), 0);
}

// ---- Audio-class requests --------------------------------------------------

TEST_F(InstrumentTest, ClassRequestsChangeStateAndAreLoggedByteForByte)
{
    // One SET_CUR request, its payload and the result expected from it.
    struct Case {
        const char *name;
        SetupPacket setup;
        std::vector<uint8_t> data;
        UsbResult result;
    };
    // Rates are three little-endian bytes: 96000 (0x017700) is {0x00, 0x77, 0x01}. wIndex 0x0A01
    // means entity 10 on interface 1. For volume, wValue holds the control in its high byte and
    // the channel in its low one. Volume bytes {0xFF, 0xFA} read back as -6, so the high byte
    // comes first.
    const Case cases[] = {
        {"rate 96000 OUT", {kSetCurEndpoint, 1, 0x0100, 0x0003, 3}, {0x00, 0x77, 0x01}, UsbResult::Ok},
        {"rate 44100 IN", {kSetCurEndpoint, 1, 0x0100, 0x0082, 3}, {0x44, 0xAC, 0x00}, UsbResult::Ok},
        {"mute on", {kSetCurInterface, 1, 0x0100, 0x0A01, 1}, {1}, UsbResult::Ok},
        {"volume ch1 -6 dB", {kSetCurInterface, 1, 0x0201, 0x0A01, 2}, {0xFF, 0xFA}, UsbResult::Ok},
        {"volume ch2 -42 dB", {kSetCurInterface, 1, 0x0202, 0x0A01, 2}, {0xFF, 0xD6}, UsbResult::Ok},
        {"entity 14", {kSetCurInterface, 1, 0x0100, 0x0E01, 1}, {2}, UsbResult::Ok},
        // Rejected: an unsupported rate, a channel without volume, a wrong
        // length, an unknown entity, an endpoint that does not exist.
        {"rate 12345", {kSetCurEndpoint, 1, 0x0100, 0x0003, 3}, {0x39, 0x30, 0x00}, UsbResult::Stall},
        {"volume ch3", {kSetCurInterface, 1, 0x0203, 0x0A01, 2}, {0, 0}, UsbResult::Stall},
        {"mute 2 bytes", {kSetCurInterface, 1, 0x0100, 0x0A01, 2}, {0, 0}, UsbResult::Stall},
        {"entity 11", {kSetCurInterface, 1, 0x0100, 0x0B01, 1}, {1}, UsbResult::Stall},
        {"endpoint 0x81", {kSetCurEndpoint, 1, 0x0100, 0x0081, 3}, {0x80, 0xBB, 0x00}, UsbResult::Stall},
    };
    // Stalled requests are sent too, and the log must still hold all of them, in order.
    for (const Case &c : cases)
        EXPECT_EQ(Send(c.setup, c.data).result, c.result) << c.name;

    EXPECT_EQ(device.sampleRate(kOutEndpoint), 96000u);
    EXPECT_EQ(device.sampleRate(kInEndpoint), 44100u);
    EXPECT_TRUE(device.mute());
    EXPECT_EQ(device.volume(1), -6);
    EXPECT_EQ(device.volume(2), -42);
    EXPECT_EQ(device.unit14Value(), 2);

    const auto log = device.controlLog();
    // One log entry per request, accepted or stalled.
    ASSERT_EQ(log.size(), std::size(cases));
    // The raw setup bytes are bmRequestType, bRequest, then wValue, wIndex and wLength, each
    // little-endian.
    EXPECT_EQ(log[0].setup.bytes(), (std::array<uint8_t, 8>{0x22, 0x01, 0x00, 0x01, 0x03, 0x00, 0x03, 0x00}));
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].setup, cases[i].setup) << cases[i].name;
        EXPECT_EQ(log[i].data, cases[i].data) << cases[i].name;
        EXPECT_EQ(log[i].result, cases[i].result) << cases[i].name;
    }

    // GET_CUR reads back what SET_CUR stored, in the same byte order.
    Send({0xA2, Request::GetCur, 0x0100, 0x0003, 3});
    EXPECT_EQ(lastData, (std::vector<uint8_t>{0x00, 0x77, 0x01}));
    Send({0xA1, Request::GetCur, 0x0201, 0x0A01, 2});
    EXPECT_EQ(lastData, (std::vector<uint8_t>{0xFF, 0xFA}));
}

// ---- The device clock and the IN stream ------------------------------------

TEST_F(InstrumentTest, InPacketsFollowTheRateOverOneSecond)
{
    struct Case {
        uint32_t rate;
        uint8_t alternate;
        std::set<uint32_t> packetFrames;
    };
    // A case gives a rate, an IN alternate, and the frame counts its packets may take. 44100 /
    // 8000 = 5.5125 yields packets of 5 or 6 frames, and 176400 / 8000 = 22.05 yields 22 or 23.
    // Alternate 1 carries 2-byte samples and alternate 2 carries 3-byte ones.
    for (const Case &c : {Case{44100, 2, {5, 6}}, Case{48000, 2, {6}}, Case{48000, 1, {6}},
                         Case{96000, 2, {12}}, Case{192000, 2, {24}}, Case{176400, 1, {22, 23}}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz alt " << int(c.alternate));
        // The device persists across cases, so each case configures again and sets its own rate.
        Configure(0, c.alternate);
        SetRate(kInEndpoint, c.rate);
        const uint8_t bytesPerSample = c.alternate == 1 ? 2 : 3;
        // 8000 microframes make one second of the bus's 125 µs microframes, so the frame counts
        // must sum to the rate.
        const auto frames = InPacketFrames(8000, bytesPerSample);
        EXPECT_EQ(std::accumulate(frames.begin(), frames.end(), 0u), c.rate);
        EXPECT_EQ(std::set<uint32_t>(frames.begin(), frames.end()), c.packetFrames);
        // The remainder is spread: every 1 ms holds floor or ceil of rate / 1000.
        for (size_t ms = 0; ms < frames.size(); ms += 8) {
            const uint32_t sum = std::accumulate(frames.begin() + ms, frames.begin() + ms + 8, 0u);
            EXPECT_LE(sum, (c.rate + 999) / 1000);
            EXPECT_GE(sum, c.rate / 1000);
        }
    }
}

TEST_F(InstrumentTest, DriftChangesThePacketPattern)
{
    struct Case {
        double ppm;
        uint32_t framesPerSecond;
        std::set<uint32_t> packetFrames;
    };
    // 125 ppm of 48000 is 6 frames per second, giving 48006 or 47994. The 0 ppm case runs last,
    // which also resets the drift on the shared device.
    for (const Case &c : {Case{+125, 48006, {6, 7}}, Case{-125, 47994, {5, 6}}, Case{0, 48000, {6}}}) {
        SCOPED_TRACE(c.ppm);
        // Drift is set before configuring, and it persists into the following case.
        device.setDriftPpm(c.ppm);
        Configure(0, 2);
        const auto frames = InPacketFrames(8000, 3);
        EXPECT_EQ(std::accumulate(frames.begin(), frames.end(), 0u), c.framesPerSecond);
        EXPECT_EQ(std::set<uint32_t>(frames.begin(), frames.end()), c.packetFrames);
    }
}

TEST_F(InstrumentTest, CounterSourceArrivesBitExactAtBothSampleWidths)
{
    device.setSource(makeCounterSource());
    for (uint8_t alternate : {2, 1}) {
        SCOPED_TRACE(int(alternate));
        Configure(0, alternate);
        SetRate(kInEndpoint, 44100);
        const uint8_t bytesPerSample = alternate == 1 ? 2 : 3;
        // A fresh analyser per alternate; the device's source carries on across the loop.
        Analyser analyser;
        analyser.expect({Expectation::Kind::Counter});
        for (int i = 0; i < 800; ++i) {
            device.startMicroframe();
            const auto packet = ReadIn();
            std::vector<int32_t> samples(packet.size() / bytesPerSample);
            unpackSamples(packet, bytesPerSample, samples.data());
            analyser.consume(samples, {44100, bytesPerSample});
        }
        const auto report = analyser.report();
        // 800 microframes take 0.1 s, so 44100 Hz delivers 4410 frames. Lock with no discontinuity
        // means every value survived the sample width.
        EXPECT_EQ(report.frames, 4410u);
        EXPECT_TRUE(report.locked);
        EXPECT_EQ(report.discontinuities, 0u);
    }
}

TEST_F(InstrumentTest, UnreadInPacketsAreLostAndCounted)
{
    device.setSource(makeCounterSource());
    Configure(0, 2);
    device.startMicroframe();
    // The first packet of 6 frames is replaced rather than queued.
    device.startMicroframe();  // the first microframe's packet was never read
    auto packet = ReadIn();
    std::vector<int32_t> samples(packet.size() / 3);
    unpackSamples(packet, 3, samples.data());
    EXPECT_EQ(samples[0], counterSample(6, 0, 3));  // frames 0..5 are gone
    // A second read within the same microframe succeeds with no data.
    EXPECT_TRUE(ReadIn().empty());                  // one packet per microframe
    EXPECT_EQ(device.streamStats(kInEndpoint).missedMicroframes, 1u);
}

// ---- The OUT stream ----------------------------------------------------------

class OutStreamTest : public InstrumentTest {
protected:
    // Sends microframes of counter frames with the 44100 Hz 5/6 pattern,
    // skipping the frames of packet 'dropPacket'.
    void SendCounter(uint8_t bytesPerSample, int packets, int dropPacket = -1)
    {
        uint64_t frame = 0;
        for (int p = 0; p < packets; ++p) {
            // Cumulative integer division spreads 44100 frames over 8000 packets. Packet 0 gets 5
            // − 0 = 5 frames, and packet 1 gets 11 − 5 = 6.
            const uint32_t frames = (p * 44100 + 44100) / 8000 - (p * 44100) / 8000;
            std::vector<int32_t> samples;
            // frame advances through a dropped packet too, so its frames leave a gap in the
            // counter.
            for (uint32_t f = 0; f < frames; ++f, ++frame)
                for (int c = 0; c < kChannels; ++c)
                    samples.push_back(counterSample(frame, c, bytesPerSample));
            // A dropped packet sends nothing and starts no microframe, so it is not counted as
            // missed.
            if (p == dropPacket)
                continue;
            // Only delivered samples are recorded, for comparison with what the device kept.
            sent.insert(sent.end(), samples.begin(), samples.end());
            std::vector<uint8_t> packet(samples.size() * bytesPerSample);
            packSamples(samples, bytesPerSample, packet.data());
            device.startMicroframe();
            ASSERT_EQ(device.outPacket(kOutEndpoint, packet), UsbResult::Ok);
        }
    }
    // Every sample SendCounter delivered, in order; tests clear it when they reuse the fixture.
    std::vector<int32_t> sent;
};

TEST_F(OutStreamTest, OutBytesReachTheAnalyserIntact)
{
    for (uint8_t alternate : {2, 1}) {
        SCOPED_TRACE(int(alternate));
        // The device and sent persist across alternates, so analysis and history are reset first.
        sent.clear();
        device.resetAnalysis();
        device.expect({Expectation::Kind::Counter});
        // 100000 frames is more than one second's 44100, so every kept sample can be compared.
        device.keepOutFrames(100000);
        // IN stays at alternate 0; only the OUT stream runs.
        Configure(alternate, 0);
        SendCounter(alternate == 1 ? 2 : 3, 8000);
        const auto report = device.analysis();
        EXPECT_EQ(report.frames, 44100u);
        EXPECT_TRUE(report.locked);
        EXPECT_EQ(report.discontinuities, 0u);
        EXPECT_EQ(device.keptOutSamples(), sent);
        EXPECT_EQ(device.streamStats(kOutEndpoint).frames, 44100u);
        EXPECT_EQ(device.streamStats(kOutEndpoint).missedMicroframes, 0u);
    }
}

TEST_F(OutStreamTest, AnalyserReportsGapsPeaksAndBadPackets)
{
    Configure(2, 0);
    device.expect({Expectation::Kind::Counter});
    // Packet 40 covers frames 220 to 225 (floor 220.5 = 220 up to floor 226.0125 = 226). 80
    // packets send 441 frames, 0 to 440.
    SendCounter(3, 80, /*dropPacket=*/40);
    auto report = device.analysis();
    EXPECT_EQ(report.discontinuities, 1u);
    EXPECT_EQ(report.mismatchedFrames, 1u);
    // The channel-1 peak is the value of the last frame, 440.
    EXPECT_EQ(report.peak[1], counterSample(440, 1, 3));  // frame 440 ends packet 79

    // A packet above the maximum is babble; half a frame is counted and dropped.
    EXPECT_EQ(device.outPacket(kOutEndpoint, std::vector<uint8_t>(157)), UsbResult::TransactionError);
    // Nine bytes are one whole 6-byte frame plus 3 bytes of a second, and those 3 are counted as
    // partial.
    EXPECT_EQ(device.outPacket(kOutEndpoint, std::vector<uint8_t>(9)), UsbResult::Ok);
    const auto stats = device.streamStats(kOutEndpoint);
    EXPECT_EQ(stats.oversizedPackets, 1u);
    EXPECT_EQ(stats.partialFrameBytes, 3u);
    // A microframe without an OUT packet while streaming is a missed one.
    device.startMicroframe();
    device.startMicroframe();
    EXPECT_EQ(device.streamStats(kOutEndpoint).missedMicroframes, 1u);
}

TEST_F(OutStreamTest, LoopbackReturnsTheOutStreamDelayed)
{
    constexpr uint32_t kDelayFrames = 100;
    device.setSource(makeLoopbackSource(kDelayFrames));
    Configure(2, 2);
    std::vector<int32_t> out, in;
    // Each microframe reads IN before sending OUT, so the loop never returns a packet's own data
    // within the same microframe.
    for (int m = 0; m < 400; ++m) {
        AppendIn(in);
        std::vector<int32_t> samples;
        for (int f = 0; f < 6; ++f)
            for (int c = 0; c < kChannels; ++c)
                samples.push_back(counterSample(out.size() / 2 + f, c, 3) + 1000);
        std::vector<uint8_t> bytes(samples.size() * 3);
        packSamples(samples, 3, bytes.data());
        ASSERT_EQ(device.outPacket(kOutEndpoint, bytes), UsbResult::Ok);
        out.insert(out.end(), samples.begin(), samples.end());
    }
    // The OUT stream comes back after exactly the internal delay (which is
    // longer than the microframe between an OUT packet and the next IN one).
    constexpr size_t kPathSamples = kDelayFrames * kChannels;
    // Both streams carry 6 frames per microframe over 400 microframes, so their sizes match.
    ASSERT_EQ(in.size(), out.size());
    EXPECT_TRUE(std::all_of(in.begin(), in.begin() + kPathSamples, [](int32_t s) { return s == 0; }));
    // After 100 frames, that is 100 × kChannels samples of silence, the IN stream equals the OUT
    // stream from its start.
    EXPECT_TRUE(std::equal(in.begin() + kPathSamples, in.end(), out.begin()));
}

// A rate change restarts the IN stream as TavikDRV does it: the streams
// stop (a microframe passes without an OUT packet), both endpoints take the
// new rate and the interfaces their alternates again, with no microframe
// between. The loop then brings the output back after its delay, as on a
// fresh start: nothing of the old rate's last IN packet is carried over.
TEST_F(OutStreamTest, LoopbackKeepsItsDelayOverARateChange)
{
    constexpr uint32_t kDelayFrames = 100;
    struct Change {
        uint32_t fromHz, toHz;
    };
    for (const Change c : {Change{96000, 48000}, Change{48000, 96000}, Change{192000, 48000}, Change{48000, 192000}}) {
        SCOPED_TRACE(std::to_string(c.fromHz) + " to " + std::to_string(c.toHz));
        device.setSource(makeLoopbackSource(kDelayFrames));
        Configure(2, 2);
        // Streams microframes at rate / 8000 frames each, exact for these rates (for example, 12
        // frames at 96000). The frame numbering restarts at 0 on each call.
        const auto stream = [&](uint32_t rate, int microframes, std::vector<int32_t> &in) {
            uint64_t frame = 0;
            for (int m = 0; m < microframes; ++m) {
                AppendIn(in);
                std::vector<int32_t> samples;
                for (uint32_t f = 0; f < rate / 8000; ++f, ++frame)
                    for (int ch = 0; ch < kChannels; ++ch)
                        samples.push_back(counterSample(frame, ch, 3) + 1000);
                std::vector<uint8_t> bytes(samples.size() * 3);
                packSamples(samples, 3, bytes.data());
                ASSERT_EQ(device.outPacket(kOutEndpoint, bytes), UsbResult::Ok);
            }
        };
        SetRate(kOutEndpoint, c.fromHz);
        SetRate(kInEndpoint, c.fromHz);
        std::vector<int32_t> before;
        // A failed ASSERT in the lambda only returns from the lambda, so this wrapper stops the
        // test.
        ASSERT_NO_FATAL_FAILURE(stream(c.fromHz, 100, before));
        // The stop: the IN stream runs on for a microframe, the OUT is gone.
        AppendIn(before);
        // Both rates change, then both alternates, with no microframe started in between.
        SetRate(kOutEndpoint, c.toHz);
        SetRate(kInEndpoint, c.toHz);
        ASSERT_EQ(Send({0x01, Request::SetInterface, 2, kInInterface, 0}).result, UsbResult::Ok);
        ASSERT_EQ(Send({0x01, Request::SetInterface, 2, kOutInterface, 0}).result, UsbResult::Ok);
        std::vector<int32_t> in;
        ASSERT_NO_FATAL_FAILURE(stream(c.toHz, 100, in));
        // The first nonzero sample marks where the loop starts returning the new stream.
        const auto first = std::find_if(in.begin(), in.end(), [](int32_t s) { return s != 0; });
        ASSERT_NE(first, in.end());
        // Exactly the delay of silence comes first, so no sample of the old rate leaks across.
        EXPECT_EQ(size_t(first - in.begin()), size_t(kDelayFrames) * kChannels);
        EXPECT_EQ(*first, counterSample(0, 0, 3) + 1000);
    }
}

TEST_F(OutStreamTest, RecordedWavPlaysBackAsTheInSource)
{
    // The process ID in the name keeps concurrent runs from sharing the file.
    const std::string path = testing::TempDir() + "instrument-" + std::to_string(getpid()) + ".wav";
    Configure(2, 2);
    // The OUT rate is set before recording so that the file records 44100 Hz.
    SetRate(kOutEndpoint, 44100);
    device.startRecording(path);
    SendCounter(3, 800);
    device.stopRecording();

    const WavData wav = readWav(path);
    EXPECT_EQ(wav.rateHz, 44100u);
    EXPECT_EQ(wav.samples, sent);

    device.setSource(makeWavSource(path));
    std::vector<int32_t> in;
    // Reads whole microframes until at least all recorded samples are back; the comparison covers
    // only that prefix.
    while (in.size() < sent.size())
        AppendIn(in);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), in.begin()));
    std::remove(path.c_str());
    // Once the file is deleted, building a source from it throws.
    EXPECT_THROW(makeWavSource(path), std::runtime_error);
}

// The WAV files users have: 16/24/32-bit integer and float, mono or stereo,
// at any rate, come in as the instrument's 24-bit stereo samples.
TEST(WavFileTest, ReadsTheCommonFormatsAsTwentyFourBitStereo)
{
    struct Case {
        const char *name;
        int format;
        int channels;
        int rateHz;
        // For example, 16 bits keep the top 16 of 24, so dropBits is 8.
        int dropBits; // the low bits of a 24-bit sample the format cannot hold
    };
    const Case cases[] = {
        {"16-bit stereo", SF_FORMAT_PCM_16, 2, 44100, 8},
        {"24-bit stereo", SF_FORMAT_PCM_24, 2, 48000, 0},
        {"32-bit mono", SF_FORMAT_PCM_32, 1, 96000, 0},
        {"float stereo", SF_FORMAT_FLOAT, 2, 22050, 0},
        {"float in an extensible header", SF_FORMAT_FLOAT, 2, 192000, 0},
    };
    // Full scale both ways, zero, one LSB and a few values in between.
    const std::vector<int32_t> values = {8388607, -8388608, 0, 1, -1, 4660, -1193046, 2796202};
    const std::string path = testing::TempDir() + "wav-formats-" + std::to_string(getpid()) + ".wav";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SF_INFO info{};
        info.samplerate = c.rateHz;
        info.channels = c.channels;
        // The name selects the WAVE_FORMAT_EXTENSIBLE container for the last case.
        info.format = (std::string(c.name).find("extensible") != std::string::npos ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) |
                      c.format;
        SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        // One frame per value; a second channel carries the value negated.
        std::vector<int> frames;
        for (int32_t value : values) {
            // Times 256 lifts the 24-bit value to the top of a 32-bit int, which libsndfile treats
            // as full scale: −8388608 becomes INT_MIN.
            frames.push_back(value * 256);
            if (c.channels == 2)
                frames.push_back(-(value + 1) * 256);
        }
        ASSERT_EQ(sf_writef_int(file, frames.data(), static_cast<sf_count_t>(values.size())),
                  static_cast<sf_count_t>(values.size()));
        sf_close(file);

        const WavData wav = readWav(path);
        EXPECT_EQ(wav.rateHz, static_cast<uint32_t>(c.rateHz));
        ASSERT_EQ(wav.samples.size(), values.size() * 2);
        for (size_t f = 0; f < values.size(); ++f) {
            // The shifts clear the bits the format cannot hold. With dropBits 8, 1 becomes 0 and
            // −1 becomes −256.
            const int32_t left = values[f] >> c.dropBits << c.dropBits;
            // A mono file is expected on both channels.
            const int32_t right = c.channels == 2 ? (-(values[f] + 1)) >> c.dropBits << c.dropBits : left;
            EXPECT_EQ(wav.samples[f * 2], left) << "frame " << f;
            EXPECT_EQ(wav.samples[f * 2 + 1], right) << "frame " << f;
        }
    }
    std::remove(path.c_str());
}

// What cannot be played is refused with the file's name and the reason.
TEST(WavFileTest, RefusesWhatItCannotPlayWithTheReason)
{
    const std::string folder = testing::TempDir() + "wav-refused-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const std::string missing = folder + "/missing.wav";
    const std::string text = folder + "/text.wav";
    const std::string aiff = folder + "/aiff.wav";
    const std::string empty = folder + "/empty.wav";
    std::FILE *file = std::fopen(text.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The text begins with RIFF but is no WAVE file.
    std::fputs("RIFF but not a wave file at all", file);
    std::fclose(file);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    // An AIFF file given a .wav name, so it has to be refused by content.
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE *other = sf_open(aiff.c_str(), SFM_WRITE, &info);
    ASSERT_NE(other, nullptr);
    const int frame[2] = {1 << 20, 1 << 20};
    sf_writef_int(other, frame, 1);
    sf_close(other);
    writeWav(empty, 48000, {});

    for (const std::string &path : {missing, text, aiff}) {
        try {
            makeWavSource(path);
            ADD_FAILURE() << path << " was accepted";
        } catch (const std::runtime_error &error) {
            // Each refusal must name the offending path in its message.
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
    // An empty recording reads back as a WAV file without audio, which
    // cannot be played.
    EXPECT_TRUE(readWav(empty).samples.empty());
    EXPECT_THROW(makeWavSource(empty), std::runtime_error);
    std::filesystem::remove_all(folder);
}

TEST(AnalyserTest, SineLocksAndCountsADropout)
{
    for (uint8_t bytesPerSample : {3, 2}) {
        SCOPED_TRACE(int(bytesPerSample));
        auto sine = makeSineSource(1000.0, 0.5);
        Analyser analyser;
        analyser.expect({Expectation::Kind::Sine, 1000.0});
        const StreamFormat format{48000, bytesPerSample};
        for (int packet = 0; packet < 8000; ++packet) {
            // 12 samples make 6 stereo frames, one microframe at 48000 Hz.
            std::vector<int32_t> samples(12);
            sine->produce(samples, format);
            // Through the wire and back, as the OUT endpoint receives it.
            std::vector<uint8_t> wire(samples.size() * bytesPerSample);
            packSamples(samples, bytesPerSample, wire.data());
            unpackSamples(wire, bytesPerSample, samples.data());
            // Packet 4000 is produced but not consumed, so the phase jumps once: exactly one
            // discontinuity.
            if (packet != 4000)
                analyser.consume(samples, format);
        }
        const auto report = analyser.report();
        EXPECT_TRUE(report.locked);
        EXPECT_EQ(report.discontinuities, 1u);
        // Amplitude 0.5 puts the peak near half of 24-bit full scale; 300 counts of tolerance
        // allow for rounding.
        EXPECT_NEAR(report.peak[0], kFullScale24 / 2, 300);
    }
}

// A stream seen from one session: what came before its first frame (an
// earlier stream's tail, silence) is not checked, silence it ends in is where
// it stopped, and a gap counts once anything follows it.
TEST(AnalyserTest, CounterSessionsTellABreakFromTheirBoundaries)
{
    struct Piece {
        enum Kind { Counter, Silence } kind;
        uint64_t first, frames;  // counter frames first.., or silent frames
    };
    struct Case {
        const char *what;
        std::vector<Piece> stream;
        bool locked;
        uint64_t discontinuities;
        uint64_t mismatched;
    } cases[] = {
        {"whole", {{Piece::Silence, 0, 50}, {Piece::Counter, 0, 500}}, true, 0, 0},
        {"an earlier stream's tail first", {{Piece::Counter, 9000, 40}, {Piece::Silence, 0, 10}, {Piece::Counter, 0, 500}},
         true, 0, 0},
        {"ends in silence", {{Piece::Counter, 0, 500}, {Piece::Silence, 0, 300}}, true, 0, 0},
        {"a gap", {{Piece::Counter, 0, 200}, {Piece::Silence, 0, 30}, {Piece::Counter, 200, 300}}, true, 1, 31},
        {"frames lost", {{Piece::Counter, 0, 200}, {Piece::Counter, 230, 300}}, true, 1, 1},
        {"its start lost", {{Piece::Silence, 0, 50}, {Piece::Counter, 20, 500}}, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Expectation counter{Expectation::Kind::Counter};
        // Counting starts at the stream's first counter frame. Cases show that a start at frame 20
        // leaves it unlocked.
        counter.fromFirstFrame = true;
        Analyser analyser;
        analyser.expect(counter);
        for (const Piece &piece : c.stream) {
            // Silence pieces stay all zero; counter pieces fill both channels of each frame.
            std::vector<int32_t> samples(2 * piece.frames, 0);
            for (uint64_t f = 0; piece.kind == Piece::Counter && f < piece.frames; ++f)
                for (int channel = 0; channel < 2; ++channel)
                    samples[2 * f + channel] = counterSample(piece.first + f, channel, 3);
            analyser.consume(samples, {48000, 3});
        }
        /* Before the end, a silence held back counts as a break, yet not as
           one that stays whatever follows. */
        EXPECT_EQ(analyser.report().confirmedDiscontinuities(), c.discontinuities);
        // Ends the session, settling any silence held back at the tail.
        analyser.endOfStream();
        const auto report = analyser.report();
        EXPECT_EQ(report.locked, c.locked);
        EXPECT_EQ(report.discontinuities, c.discontinuities);
        EXPECT_EQ(report.mismatchedFrames, c.mismatched);
    }
}

// ---- Faults ------------------------------------------------------------------

TEST_F(InstrumentTest, ControlFaultsShapeTheAnswers)
{
    const SetupPacket device18 = GetDescriptor(DescriptorType::Device, 0, 18);
    // A count of 1 makes the stall one-shot; the next identical request is answered normally.
    device.addControlFault({ControlMatch::getDescriptor(DescriptorType::Device), ControlFault::Kind::Stall, 1});
    EXPECT_EQ(Send(device18).result, UsbResult::Stall);
    EXPECT_EQ(Send(device18).bytes, 18u);  // a one-shot fault

    // kEveryTime keeps the fault active until clearFaults, and each answer is cut to 17 bytes.
    device.addControlFault({ControlMatch::getDescriptor(DescriptorType::Device), ControlFault::Kind::ShortAnswer,
                            kEveryTime, 17});
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(Send(device18).bytes, 17u);
    device.clearFaults();

    // Only the type byte is replaced: bLength stays 8 even in the 4 bytes read.
    device.addControlFault({ControlMatch::getDescriptor(DescriptorType::String, kManufacturerString),
                            ControlFault::Kind::WrongType, 1, 0, DescriptorType::Device});
    Send(GetDescriptor(DescriptorType::String, kManufacturerString, 4));
    EXPECT_EQ(lastData, (std::vector<uint8_t>{8, DescriptorType::Device, 'Z', 0}));

    // A stalled SET_CUR changes nothing.
    device.addControlFault({ControlMatch::setCur(kSetCurInterface, 0x0100, 0x0A01), ControlFault::Kind::Stall});
    EXPECT_EQ(Send({kSetCurInterface, 1, 0x0100, 0x0A01, 1}, {1}).result, UsbResult::Stall);
    EXPECT_FALSE(device.mute());

    // Malformed descriptors: whatever bytes the test puts there.
    device.replaceDescriptor(DescriptorType::Configuration, 0, {9, 2, 8, 0, 1, 1, 0, 0x80, 50});
    Send(GetDescriptor(DescriptorType::Configuration, 0, 9));
    EXPECT_EQ(lastData[2], 8);
    // A two-byte string descriptor carries no characters.
    device.replaceDescriptor(DescriptorType::String, kProductString, {2, 3});
    EXPECT_EQ(Send(GetDescriptor(DescriptorType::String, kProductString, 4)).bytes, 2u);
    // 6 = 1 stall + 3 short answers + 1 wrong type + 1 SET_CUR stall; the replaced descriptors are
    // not counted as faults.
    EXPECT_EQ(device.faultsDelivered(), 6u);
}

TEST_F(InstrumentTest, LinkFaultsFailEveryTransaction)
{
    Configure(2, 2);
    std::vector<uint8_t> packet(36);

    // skip 1 lets one packet through, then 2 fail, then packets succeed again.
    device.addPacketFault({kInEndpoint, UsbResult::TransactionError, 2, /*skip=*/1});
    const UsbResult expected[] = {UsbResult::Ok, UsbResult::TransactionError, UsbResult::TransactionError,
                                  UsbResult::Ok};
    for (UsbResult result : expected) {
        device.startMicroframe();
        ReadIn(result);
    }
    EXPECT_EQ(device.streamStats(kInEndpoint).failedPackets, 2u);

    // While not responding, control, IN and OUT transfers each get NoResponse.
    device.setResponding(false);
    EXPECT_EQ(Send(GetDescriptor(DescriptorType::Device, 0, 18)).result, UsbResult::NoResponse);
    device.startMicroframe();
    ReadIn(UsbResult::NoResponse);
    EXPECT_EQ(device.outPacket(kOutEndpoint, packet), UsbResult::NoResponse);
    device.setResponding(true);

    // After unplugging, every transfer reports DeviceGone.
    device.unplug();
    EXPECT_FALSE(device.attached());
    EXPECT_EQ(Send(GetDescriptor(DescriptorType::Device, 0, 18)).result, UsbResult::DeviceGone);
    device.startMicroframe();
    ReadIn(UsbResult::DeviceGone);
    EXPECT_EQ(device.outPacket(kOutEndpoint, packet), UsbResult::DeviceGone);

    // Plugged in again the device is in its power-on state.
    device.plugIn();
    EXPECT_EQ(device.configuration(), 0);
    EXPECT_EQ(Send(GetDescriptor(DescriptorType::Device, 0, 18)).bytes, 18u);
}

}  // namespace
}  // namespace tavik::instrument
