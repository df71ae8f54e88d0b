/*
 * MixerStateTests.cpp - the MixerState from the registry to the device and
 * back: first bring-up with no value, a short, a long and an out-of-range
 * one; the apply with its mute, volume, routing, URB count, rate and
 * loopback rules as the instrument and the engine see them; the value kept
 * across a failed start and a restart of the machine.
 */
#include "ControlFixture.h"

#include <algorithm>
#include <cstring>

namespace {

// Every apply in these tests sends this unit 14 request, even when nothing else changed; the
// overlay loop below shows Unit14Select 0 leaving the device at value 1 and any other select
// giving value 2.
constexpr const char *kUnit14Value1 = "21 01 0100 0e01 | 01";
constexpr const char *kUnit14Value2 = "21 01 0100 0e01 | 02";

// Fills a MIXER_STATE with MixerStateSetDefaults; it serves as the expected value of a first
// bring-up and as the base the cases change.
MIXER_STATE Defaults()
{
    MIXER_STATE State;
    MixerStateSetDefaults(&State);
    return State;
}

// Copies raw bytes so the state can be compared with StoredValue, the bytes of the registry value.
std::vector<UCHAR> Bytes(const void *Data, size_t Count)
{
    const UCHAR *First = static_cast<const UCHAR *>(Data);
    return std::vector<UCHAR>(First, First + Count);
}

class MixerStateTest : public ControlTest {
protected:
    /* The device goes and comes back (query-remove, remove, start): the
     * stored value is written at the removal and read at the start. */
    void RestartDeviceWithValue(const std::vector<UCHAR> &Value, ULONG Type = REG_BINARY)
    {
        // The value is written only after the removal, since the removal writes the engine's copy
        // and would replace it.
        ASSERT_EQ(Machine->removeDevice(Instance), STATUS_SUCCESS);
        ASSERT_EQ(KhRegistrySetValue(DriverKeyPath(), kMixerValueName, Type, Value.data(),
                                     static_cast<ULONG>(Value.size())),
                  STATUS_SUCCESS);
        // Both logs are cleared so the counts after the start see only this start's lines.
        KhLogClear();
        Device->clearControlLog();
        ASSERT_EQ(Machine->enableDevice(Instance), STATUS_SUCCESS);
    }

    // Checks that the meter, the device's input endpoint, the render block ring and the URBs in
    // flight all agree on one rate, block size and URB count.
    void ExpectStreaming(ULONG RateHz, ULONG BlockFrames, LONG RenderUrbs)
    {
        EXPECT_EQ(Meter()->SampleRate, RateHz);
        EXPECT_EQ(Meter()->BufferSize, BlockFrames);
        EXPECT_EQ(Meter()->UsbBufferCount, static_cast<ULONG>(RenderUrbs));
        EXPECT_EQ(Device->sampleRate(kInEndpoint), RateHz);
        EXPECT_EQ(BlockRingFrames(Engine()->RenderBlockRing), BlockFrames);
        EXPECT_EQ(RenderUrbsInFlight(), RenderUrbs);
        EXPECT_EQ(Engine()->Streaming, 1u);
    }
};

TEST_F(MixerStateTest, WithoutAStoredValueTheDefaultsApplyAndAreSaved)
{
    // With no stored value the query fails once and the load returns that status; 48000 Hz, 256
    // frames and 4 URBs are then the defaults in use.
    EXPECT_EQ(LogCount("ZwQueryValueKey - C0000034 MixerTavik112\n"), 1u);
    EXPECT_EQ(LogCount("LoadRegistry returns C0000034\n"), 1u);
    ExpectStreaming(48000, 256, 4);
    EXPECT_EQ(Meter()->MeterEnable, 1u);
    MIXER_STATE Expected = Defaults();
    EXPECT_EQ(memcmp(&Engine()->MixerState, &Expected, sizeof(Expected)), 0);
    EXPECT_EQ(StoredValue(), Bytes(&Expected, sizeof(Expected)));
    // The defaults reach the registry although no SaveRegistry line is logged.
    EXPECT_EQ(LogCount("SaveRegistry"), 0u);
}

TEST_F(MixerStateTest, StoredValuesOverlayTheDefaultsWithinTheirLimits)
{
    struct CASE {
        const char *What;
        std::vector<ULONG> Words; /* from offset 0; empty: 400 bytes of 0x11 */
        MIXER_STATE Expected;
        const char *Returns;
    };
    MIXER_STATE Short = Defaults();
    Short.SampleRate = 96000;
    Short.BufferSize = 128;
    Short.UsbBufferCount = 3;
    Short.Unit14Select = 1;
    MIXER_STATE OutOfRange = Defaults();
    // In the 16-byte case below, 22050 Hz and 2000 frames fall back to the default rate and block
    // size, but the URB count of 12 becomes USB_BUFFER_COUNT_FALLBACK rather than its default.
    OutOfRange.UsbBufferCount = USB_BUFFER_COUNT_FALLBACK;
    // A whole MIXER_STATE as ULONG words, so a field's byte offset divided by 4 is its index.
    std::vector<ULONG> Full(sizeof(MIXER_STATE) / sizeof(ULONG), 0);
    Full[0] = 88200;
    Full[1] = 1024;
    Full[2] = 9;
    Full[FIELD_OFFSET(MIXER_STATE, Attenuation) / 4] = 6;
    Full[FIELD_OFFSET(MIXER_STATE, Reserved24) / 4] = 0xCAFE;
    Full[FIELD_OFFSET(MIXER_STATE, Reserved44) / 4] = 5;
    Full[FIELD_OFFSET(MIXER_STATE, Reserved48) / 4] = 9;
    MIXER_STATE Loaded;
    memcpy(&Loaded, Full.data(), sizeof(Loaded));
    // Reserved44 read as 5 comes back 0 and Reserved48 read as 9 comes back 1, as the routing test
    // also shows for 2 and 3; every other word, 0xCAFE included, loads as written.
    Loaded.Reserved44 = 0;
    Loaded.Reserved48 = 1;

    CASE Cases[] = {
        {"400 bytes", {}, Defaults(), "LoadRegistry returns C0000023\n"},
        {"16 bytes", {96000, 128, 3, 1}, Short, "LoadRegistry returns 0\n"},
        {"16 bytes out of range", {22050, 2000, 12, 0}, OutOfRange, "LoadRegistry returns 0\n"},
        {"304 bytes", Full, Loaded, "LoadRegistry returns 0\n"},
    };

    for (const CASE &Case : Cases) {
        // The words are copied in host byte order, so each ULONG lands on its field unchanged.
        std::vector<UCHAR> Value = Case.Words.empty() ? std::vector<UCHAR>(400, 0x11)
                                                      : Bytes(Case.Words.data(), Case.Words.size() * 4);
        RestartDeviceWithValue(Value);
        EXPECT_EQ(LogCount(Case.Returns), 1u) << Case.What;
        EXPECT_EQ(LogCount("LoadRegistry - STATUS_BUFFER_TOO_SMALL\n"), Case.Words.empty() ? 1u : 0u) << Case.What;
        EXPECT_EQ(memcmp(&Engine()->MixerState, &Case.Expected, sizeof(MIXER_STATE)), 0) << Case.What;
        ExpectStreaming(Case.Expected.SampleRate, Case.Expected.BufferSize,
                        static_cast<LONG>(Case.Expected.UsbBufferCount));
        EXPECT_EQ(Device->unit14Value(), Case.Expected.Unit14Select == 0 ? 1 : 2) << Case.What;
        // The value after loading and limiting is what gets stored back, not the raw bytes that
        // were read.
        EXPECT_EQ(StoredValue(), Bytes(&Case.Expected, sizeof(MIXER_STATE))) << Case.What;
    }
}

TEST_F(MixerStateTest, ApplySendsOnlyWhatChangedAndMuteHidesTheVolume)
{
    ControlClient &Client = OpenPanel();
    struct STEP {
        const char *What;
        LONG MuteLeft;
        LONG AttenuationLeft;
        std::vector<std::string> Requests;
    } Steps[] = {
        {"left attenuation 12", 0, 12, {kUnit14Value1, "21 01 0201 0a01 | ff f4"}},
        {"nothing changed", 0, 12, {kUnit14Value1}},
        {"left muted", 1, 12, {kUnit14Value1, "21 01 0100 0a01 | 01"}},
        {"attenuation 20 while muted", 1, 20, {kUnit14Value1, "21 01 0100 0a01 | 01"}},
        {"unmuted", 0, 20, {kUnit14Value1, "21 01 0100 0a01 | 00"}},
    };
    for (const STEP &Step : Steps) {
        MIXER_STATE State = Client.GetMixerState();
        State.Mute[0] = Step.MuteLeft;
        State.Attenuation[0] = Step.AttenuationLeft;
        Device->clearControlLog();
        ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
        EXPECT_EQ(ControlLog(), Step.Requests) << Step.What;
        // Every successful apply stores the applied state in the registry.
        EXPECT_EQ(StoredValue(), Bytes(&State, sizeof(State))) << Step.What;
    }
    // The device keeps -12 because the attenuation of 20 set while muted was never sent.
    EXPECT_EQ(Device->volume(1), -12) << "unmuting leaves the volume the device had";
    EXPECT_FALSE(Device->mute());

    /* A failed request makes the next apply send mute and volume of both
     * channels again, until a stream start clears the flag. */
    MIXER_STATE State = Client.GetMixerState();
    State.Attenuation[1] = 3;
    tavik::instrument::ControlFault Stall;
    // Stalls the channel 2 volume request once, so the apply still returns success but one request
    // failed.
    Stall.match = tavik::instrument::ControlMatch::setCur(0x21, 0x0202, 0x0A01);
    Stall.count = 1;
    Device->addControlFault(Stall);
    ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
    // SetMixerState reports success yet records the failure in ControlResendFlag.
    EXPECT_EQ(Engine()->ControlResendFlag, 1u);
    Device->clearControlLog();
    ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
    // The resend covers both channels, volume then mute: -20 (ff ec) for channel 1 and -3 (ff fd)
    // for channel 2.
    EXPECT_EQ(ControlLog(), (std::vector<std::string>{kUnit14Value1, "21 01 0201 0a01 | ff ec",
                                                      "21 01 0100 0a01 | 00", "21 01 0202 0a01 | ff fd",
                                                      "21 01 0100 0a01 | 00"}));
    EXPECT_EQ(Device->volume(2), -3);
}

TEST_F(MixerStateTest, RoutesAndMixFlagsAreCheckedAndSetRoutingActive)
{
    ControlClient &Client = OpenPanel();
    MIXER_STATE State = Client.GetMixerState();
    State.Routes[1][0] = {1, 0, 7, 0xAB, 1, 0, 0xCD}; /* target client 7 */
    State.Routes[0][1] = {1, 0, 1, 0, 5, 0, 0};       /* target channel 5 */
    State.Reserved24[2] = 0x1234;
    State.Reserved44 = 2;
    State.Reserved48 = 3;
    ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
    MIXER_STATE Stored = Client.GetMixerState();
    // A route to target client 7 is reset to client 0 with its send cleared, its target channel 1
    // kept; a route to target channel 5 gets channel 0 and no send.
    EXPECT_EQ(Stored.Routes[1][0].TargetClient, 0u);
    EXPECT_EQ(Stored.Routes[1][0].Send, 0u);
    EXPECT_EQ(Stored.Routes[1][0].TargetChannel, 1u);
    EXPECT_EQ(Stored.Routes[1][0].Reserved0C, 0xABu) << "reserved words are kept";
    EXPECT_EQ(Stored.Routes[1][0].Reserved18, 0xCDu);
    EXPECT_EQ(Stored.Routes[0][1].TargetChannel, 0u);
    EXPECT_EQ(Stored.Routes[0][1].Send, 0u);
    EXPECT_EQ(Stored.Reserved24[2], 0x1234u);
    // The same limits the load applies: Reserved44 of 2 becomes 0 and Reserved48 of 3 becomes 1.
    EXPECT_EQ(Stored.Reserved44, 0);
    EXPECT_EQ(Stored.Reserved48, 1);
    EXPECT_EQ(Meter()->RoutingActive, 0u) << "the cleared routes send nothing";

    State = Stored;
    State.Routes[2][0] = {1, 0, CLIENT_WAVERT, 0, 1, 0, 0};
    ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
    // RoutingActive is 1 while any route sends or MixChannels56 is set, and drops to 0 once
    // neither holds.
    EXPECT_EQ(Meter()->RoutingActive, 1u);
    State.Routes[2][0].Send = 0;
    State.MixChannels56 = 1;
    ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
    EXPECT_EQ(Meter()->RoutingActive, 1u);
    State.MixChannels56 = 0;
    ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
    EXPECT_EQ(Meter()->RoutingActive, 0u);
}

TEST_F(MixerStateTest, LoopbackInputTurnedOffEmptiesTheRecordingRing)
{
    ControlClient &Client = OpenPanel();
    ClientRingStorage Recording;
    // The table index is client x 4 + direction x 2 + channel, so capture channel 0 of the WaveRT
    // client lands at 6.
    EngineRegisterRing(Engine(), CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 0, &Recording.Header);
    ASSERT_EQ(Engine()->RingTable[6], &Recording.Header);

    MIXER_STATE State = Client.GetMixerState();
    State.Routes[CLIENT_WAVERT][0].InputFromLoopback = 1;
    ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
    Engine()->LoopbackReadIndex[CLIENT_WAVERT][ENGINE_DIRECTION_CAPTURE][0] = 3;
    // Nonzero data and indices make the clear to zero visible.
    std::fill(Recording.Data.begin(), Recording.Data.end(), 0x100);
    Recording.Header.WriteIndex = 64;
    Recording.Header.ReadIndex = 16;

    State.Routes[CLIENT_WAVERT][0].InputFromLoopback = 0;
    // Turning the loopback input off zeroes the ring's data and both of its indices, and the
    // engine's loopback read index for that channel.
    ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
    EXPECT_EQ(Recording.Header.WriteIndex, 0u);
    EXPECT_EQ(Recording.Header.ReadIndex, 0u);
    EXPECT_EQ(std::count(Recording.Data.begin(), Recording.Data.end(), 0), static_cast<long>(Recording.Data.size()));
    EXPECT_EQ(Engine()->LoopbackReadIndex[CLIENT_WAVERT][ENGINE_DIRECTION_CAPTURE][0], 0u);
    // Unregistered so the engine keeps no pointer to storage that ends with this test.
    EngineRegisterRing(Engine(), CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 0, nullptr);
}

TEST_F(MixerStateTest, UrbCountAndRateChangesRestartTheStreams)
{
    ControlClient &Client = OpenPanel();
    struct CASE {
        ULONG UsbBufferCount;
        ULONG RateHz;
        ULONG ExpectedCount;
        ULONG ExpectedRate;
    } Cases[] = {
        {6, 48000, 6, 48000},
        {12, 48000, 5, 48000},
        {5, 44100, 5, 44100},
        {2, 12345, 2, 48000},
    };
    for (const CASE &Case : Cases) {
        MIXER_STATE State = Client.GetMixerState();
        State.UsbBufferCount = Case.UsbBufferCount;
        State.SampleRate = Case.RateHz;
        ASSERT_EQ(Client.SetMixerState(State), STATUS_SUCCESS);
        MIXER_STATE Now = Client.GetMixerState();
        EXPECT_EQ(Now.UsbBufferCount, Case.ExpectedCount) << Case.UsbBufferCount;
        EXPECT_EQ(Now.SampleRate, Case.ExpectedRate) << Case.RateHz;
        // Each change restarts the streams with the new rate and URB count; the block size stays
        // 256.
        ExpectStreaming(Case.ExpectedRate, 256, static_cast<LONG>(Case.ExpectedCount));
    }
    Bus->step(5);
    // The URB count holds steady after the bus runs on.
    EXPECT_EQ(RenderUrbsInFlight(), 2);
}

TEST_F(MixerStateTest, TheStateSurvivesARestartOfTheMachineAndAFailedStart)
{
    ControlClient &Client = OpenPanel();
    MIXER_STATE State = Client.GetMixerState();
    State.SampleRate = 96000;
    State.UsbBufferCount = 7;
    State.Attenuation[0] = 3;
    State.Attenuation[1] = 9;
    State.Mute[1] = 1;
    State.Routes[CLIENT_INPUT][1] = {1, 0, CLIENT_ASIO, 0, 1, 1, 0};
    // The panel's save request applies the state too; it is read back as Applied because the apply
    // may limit values.
    CONTROL_REQUEST Save = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SAVE_MIXER_STATE);
    Save.MixerStateAddress = reinterpret_cast<ULONG64>(&State);
    ASSERT_EQ(Client.Send(Save), STATUS_SUCCESS);
    MIXER_STATE Applied = Client.GetMixerState();

    Restart();
    ControlClient &Again = OpenPanel();
    MIXER_STATE Loaded = Again.GetMixerState();
    // After the restart of the machine the loaded state matches the applied one byte for byte.
    EXPECT_EQ(memcmp(&Loaded, &Applied, sizeof(Loaded)), 0);
    ExpectStreaming(96000, 256, 7);
    // The route from the input client to the ASIO client sends, so routing is active again.
    EXPECT_EQ(Meter()->RoutingActive, 1u);

    /* A start that fails before the state was loaded leaves the stored
     * value alone (the engine's copy is still all zero then). */
    Panel.reset();
    ASSERT_EQ(Machine->removeDevice(Instance), STATUS_SUCCESS);
    tavik::instrument::ControlFault NoDescriptor;
    // Descriptor 1 gets no answer, so the start fails before the state is loaded.
    NoDescriptor.match = tavik::instrument::ControlMatch::getDescriptor(1);
    NoDescriptor.kind = tavik::instrument::ControlFault::Kind::NoResponse;
    Device->addControlFault(NoDescriptor);
    EXPECT_NE(Machine->enableDevice(Instance), STATUS_SUCCESS);
    Device->clearFaults();
    // The failed start leaves the stored value as the last good apply wrote it.
    EXPECT_EQ(StoredValue(), Bytes(&Applied, sizeof(Applied)));
    ASSERT_EQ(Machine->enableDevice(Instance), STATUS_SUCCESS);
    // The next good start loads that value into the engine.
    EXPECT_EQ(memcmp(&Engine()->MixerState, &Applied, sizeof(Applied)), 0);
}

} // namespace
