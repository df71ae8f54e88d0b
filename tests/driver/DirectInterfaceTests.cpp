/*
 * DirectInterfaceTests.cpp - the ControlDirectInterface as TavikWDM uses
 * it: streaming through MessageDisPatch (rings, notification events,
 * channel start and stop), every message code and its payload, the
 * endpoint-to-client mapping with its bounds, the format and rate messages,
 * and the interface's reference counting.
 */
#include "DriverFixture.h"

namespace {

// Adds two helpers to the driver fixture: counting exact log lines and reading one engine channel
// mask.
class DirectInterfaceTest : public DriverTest {
protected:
    /* The log lines with this text. */
    static size_t LogCount(const std::string &Text)
    {
        // Lines must match exactly, trailing newline included; no match gives 0.
        size_t Count = 0;
        for (const KH_LOG_LINE &Line : KhLogLines()) {
            Count += Line.Text == Text ? 1 : 0;
        }
        return Count;
    }

    // Bit n set in the mask means channel n of that client and direction is running.
    ULONG Mask(ULONG Client, ULONG Direction) const { return Engine()->ChannelMask[Client][Direction]; }
};

TEST_F(DirectInterfaceTest, AudioAndPeriodSignalsFlowThroughTheDirectCalls)
{
    // The panel is opened and its notify event registered before streaming, so the start can be
    // checked for signalling it.
    PanelProcess Panel(*Machine, "TavikPan");
    ASSERT_TRUE(Panel.Opened());
    HANDLE Notify = Panel.RegisterNotifyEvent();
    // A counter source makes the captured samples follow a known pattern that the loop below can
    // check frame by frame.
    Device->setSource(tavik::instrument::makeCounterSource());
    StreamRing Render, Capture;

    // With both streams started on a 480-frame period, a mask of 0x3 means channels 0 and 1, one
    // stereo pair, per direction.
    StartStreams(Render, Capture, 480);
    EXPECT_TRUE(Panel.Signalled(Notify)) << "a start on endpoint 0 tells the panel";
    EXPECT_EQ(Mask(CLIENT_WAVERT, ENGINE_DIRECTION_RENDER), 0x3u);
    EXPECT_EQ(Mask(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE), 0x3u);
    // The render ring sits in the slot for channel 1 and the capture ring in the slot for channel
    // 0, so one ring serves both channels of the pair.
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_INDEX(CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 1)], &Render.Header);
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_INDEX(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 0)], &Capture.Header);

    // The analysis is cleared just before stepping, so the playback report covers only these 100
    // steps.
    Device->resetAnalysis();
    Bus->step(100);
    /* Recording: the device's counter lands in the ring, left-justified. */
    ULONG Filled = RingFill(&Capture.Header);
    EXPECT_GE(Filled, 4000u);
    std::vector<LONG> Frames(2 * 64);
    ASSERT_EQ(RingRead(&Capture.Header, Frames.data(), 64), 64u);
    for (size_t i = 2; i < Frames.size(); i += 2) {
        // Frames interleave left and right samples. A left-justified counter moves 2 per frame on
        // each side and the right sample is 1 above the left, hence differences of 2 << 8 = 512
        // and 1 << 8 = 256.
        EXPECT_EQ(Frames[i] - Frames[i - 2], 2 << 8) << "frame " << i / 2;
        EXPECT_EQ(Frames[i + 1] - Frames[i], 1 << 8) << "frame " << i / 2;
    }
    /* Playback: the queued square wave reached the device. */
    tavik::instrument::AnalyserReport Out = Device->analysis();
    EXPECT_GE(Out.frames, 4700u);
    EXPECT_GT(Out.peak[0], 0);
    EXPECT_GT(Out.peak[1], 0);
    /* One signal per 480 frames moved: both events are set. */
    EXPECT_EQ(KeReadStateEvent(&Render.Period), 1);
    EXPECT_EQ(KeReadStateEvent(&Capture.Period), 1);

    /* A stop stops the channels; the rings and events stay until withdrawn. */
    for (ULONG Direction = ENGINE_DIRECTION_RENDER; Direction <= ENGINE_DIRECTION_CAPTURE; Direction++) {
        // The fields are direction, endpoint 0, an unused zero, and 2 channels, matching the start
        // above.
        CTLMSG_CHANNEL_INFO Channels = {Direction, 0, 0, 2};
        MiniportMessage(CTLMSG_STOP_CHANNELS, &Channels);
    }
    EXPECT_EQ(Mask(CLIENT_WAVERT, ENGINE_DIRECTION_RENDER), 0u);
    EXPECT_EQ(Mask(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE), 0u);
    // A stop leaves the capture ring registered for channel 1.
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_INDEX(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 1)], &Capture.Header);
    // Registering a null ring withdraws it: the same endpoint and channel count clear the slots
    // that the start filled.
    CTLMSG_RING_INFO Withdraw = {ENGINE_DIRECTION_CAPTURE, 0, 0, 2, nullptr, 0, 0};
    MiniportMessage(CTLMSG_REGISTER_RING, &Withdraw);
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_INDEX(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 1)], nullptr);
    Panel.Exit();
}

/* A channel message and the channel masks it leaves. */
struct CHANNEL_CASE {
    // Code and Info are sent as they are. The two masks are the expected render masks after the
    // message, and Notified says whether the panel's event must be set.
    ULONG Code;
    CTLMSG_CHANNEL_INFO Info;
    ULONG ExtraRenderMask;  /* client 0 */
    ULONG WaveRtRenderMask; /* client 1 */
    bool Notified;
};

TEST_F(DirectInterfaceTest, EndpointsMapToClientsWithinTheEngineTables)
{
    PanelProcess Panel(*Machine, "TavikPan");
    HANDLE Notify = Panel.RegisterNotifyEvent();
    const ULONG R = ENGINE_DIRECTION_RENDER;
    // Traced through the rows: endpoint 0 addresses client 1 from channel 0. Endpoints from 1 up
    // address client 0 at channel 2 * (endpoint - 1): endpoint 2 gives 0xC and endpoint 1 adds bit
    // 0 to make 0xD. Endpoint 16 starts at channel 30, so its 5 channels set only bits 30 and 31.
    // Doubling 0x80000000 would wrap to 0, yet no bit is set.
    const CHANNEL_CASE Cases[] = {
        {CTLMSG_START_CHANNELS, {R, 0, 0, 2}, 0x0, 0x3, true},
        {CTLMSG_START_CHANNELS, {R, 2, 0, 2}, 0xC, 0x3, false},
        {CTLMSG_STOP_CHANNELS, {R, 0, 0, 1}, 0xC, 0x2, false},
        {CTLMSG_START_CHANNELS, {R, 1, 0, 1}, 0xD, 0x2, false},
        /* Channels past the mask are not addressed, and a huge endpoint
         * index does not wrap back onto channel 0. */
        {CTLMSG_START_CHANNELS, {R, 16, 0, 5}, 0xC000000D, 0x2, false},
        {CTLMSG_START_CHANNELS, {R, 0x80000001u, 0, 2}, 0xC000000D, 0x2, false},
        {CTLMSG_STOP_CHANNELS, {R, 1, 0, 0xFFFFFFFFu}, 0x0, 0x2, false},
        /* Direction 4 of a stop only resets the engine's flags. */
        {CTLMSG_STOP_CHANNELS, {CTLMSG_DIRECTION_RESET_FLAGS, 0, 0, 2}, 0x0, 0x2, false},
    };
    for (const CHANNEL_CASE &Case : Cases) {
        // Set before every message so the reset row can show the flag cleared.
        Engine()->RenderNeedsData = 1;
        CTLMSG_CHANNEL_INFO Info = Case.Info;
        MiniportMessage(Case.Code, &Info);
        const std::string Label = "code " + std::to_string(Case.Code) + " endpoint " +
                                  std::to_string(Case.Info.EndpointIndex) + " count " +
                                  std::to_string(Case.Info.ChannelCount);
        EXPECT_EQ(Mask(CLIENT_WAVERT_EXTRA, R), Case.ExtraRenderMask) << Label;
        EXPECT_EQ(Mask(CLIENT_WAVERT, R), Case.WaveRtRenderMask) << Label;
        EXPECT_EQ(Panel.Signalled(Notify), Case.Notified) << Label;
        if (Case.Info.Direction == CTLMSG_DIRECTION_RESET_FLAGS) {
            EXPECT_EQ(Engine()->RenderNeedsData, 0u);
        }
    }

    /* Rings go to the same slots; a ring index past the table is dropped. */
    SHARED_RING Ring{};
    // A capture ring for endpoint 1 with 2 channels lands in client 0's slots for channels 0 and
    // 1.
    CTLMSG_RING_INFO RingInfo = {ENGINE_DIRECTION_CAPTURE, 1, 0, 2, &Ring, 0, 0};
    MiniportMessage(CTLMSG_REGISTER_RING, &RingInfo);
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_INDEX(CLIENT_WAVERT_EXTRA, ENGINE_DIRECTION_CAPTURE, 0)], &Ring);
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_INDEX(CLIENT_WAVERT_EXTRA, ENGINE_DIRECTION_CAPTURE, 1)], &Ring);
    // With a huge channel count from endpoint 8, only the slots that exist are filled: the last
    // two hold the ring and nothing is written past the table.
    RingInfo = {ENGINE_DIRECTION_RENDER, 8, 0, 0xFFFFFFFFu, &Ring, 0, 0};
    MiniportMessage(CTLMSG_REGISTER_RING, &RingInfo);
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_TABLE_SIZE - 2], &Ring);
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_TABLE_SIZE - 1], &Ring);
    // Every slot is cleared because Ring is a local that goes out of scope at the end of the test.
    for (PSHARED_RING &Slot : Engine()->RingTable) {
        Slot = nullptr;
    }
    Panel.Exit();
}

TEST_F(DirectInterfaceTest, ValueMessagesAnswerInTheirPayloads)
{
    PCONTROL_CORE C = Core();
    // The preset halves show which half each message writes: the rate goes to Second, the buffer
    // size to First.
    CTLMSG_VALUE_PAIR Pair = {0xAAAA, 0xBBBB};
    MiniportMessage(CTLMSG_GET_SAMPLE_RATE, &Pair);
    EXPECT_EQ(Pair.First, 0xAAAAu);
    EXPECT_EQ(Pair.Second, 48000u);

    Pair = {0xAAAA, 0xBBBB};
    MiniportMessage(CTLMSG_GET_BUFFER_SIZE, &Pair);
    EXPECT_EQ(Pair.First, C->MeterBlock->BufferSize);
    EXPECT_EQ(Pair.Second, 0xBBBBu);

    // Clearing zeroes only Third; First keeps its value.
    CTLMSG_VALUE_TRIPLE Triple = {1, 2, 3};
    MiniportMessage(CTLMSG_CLEAR_VALUE, &Triple);
    EXPECT_EQ(Triple.First, 1u);
    EXPECT_EQ(Triple.Third, 0u);

    MiniportMessage(CTLMSG_GET_CHANNEL_COUNTS, &Pair);
    EXPECT_EQ(Pair.First, 2u);
    EXPECT_EQ(Pair.Second, 2u);
    MiniportMessage(CTLMSG_GET_SAMPLE_BITS, &Pair);
    EXPECT_EQ(Pair.First, 32u);
    EXPECT_EQ(Pair.Second, 32u);

    /* The restart flag is taken once after the device started. */
    MiniportMessage(CTLMSG_TAKE_RESTART_FLAG, &Pair);
    EXPECT_EQ(Pair.First, 1u);
    MiniportMessage(CTLMSG_TAKE_RESTART_FLAG, &Pair);
    EXPECT_EQ(Pair.First, 0u);

    /* Table entries of the core, and indices past its tables. */
    CTLMSG_TIMER_CALLBACK Timer = {1, 15, 15, 0, nullptr, &Pair};
    MiniportMessage(CTLMSG_SET_TIMER_CALLBACK, &Timer);
    EXPECT_EQ(C->TimerCallbacks[1][15][15].Active, 1u);
    EXPECT_EQ(C->TimerCallbacks[1][15][15].Context, &Pair);
    Timer.Context = nullptr;
    MiniportMessage(CTLMSG_SET_TIMER_CALLBACK, &Timer);
    EXPECT_EQ(C->TimerCallbacks[1][15][15].Active, 0u);
    // Indices 2 and 16 fall past the tables; after them the test only needs to continue.
    Timer = {2, 0, 0, 0, nullptr, &Pair};
    MiniportMessage(CTLMSG_SET_TIMER_CALLBACK, &Timer);
    Timer = {0, 16, 0, 0, nullptr, &Pair};
    MiniportMessage(CTLMSG_SET_TIMER_CALLBACK, &Timer);

    // Client index 3 takes both values; index 16 is past the table.
    CTLMSG_CLIENT_VALUES Values = {3, 0, 0x1111222233334444ull, 7};
    MiniportMessage(CTLMSG_SET_CLIENT_VALUES, &Values);
    EXPECT_EQ(C->ClientValues[3].Value0, 0x1111222233334444ull);
    EXPECT_EQ(C->ClientValues[3].Value1, 7u);
    Values.Index = 16;
    MiniportMessage(CTLMSG_SET_CLIENT_VALUES, &Values);

    KEVENT Event;
    KeInitializeEvent(&Event, SynchronizationEvent, FALSE);
    // Registers a 240-frame period event in slot 5 for capture. Slot 16 is past the table, and a
    // null event with 0 frames clears slot 5.
    CTLMSG_EVENT_INFO EventInfo = {ENGINE_DIRECTION_CAPTURE, 240, 5, 0, &Event};
    MiniportMessage(CTLMSG_REGISTER_NOTIFICATION, &EventInfo);
    EXPECT_EQ(C->PeriodNotifications[ENGINE_DIRECTION_CAPTURE][5].Event, &Event);
    EXPECT_EQ(C->PeriodNotifications[ENGINE_DIRECTION_CAPTURE][5].PeriodFrames, 240u);
    EventInfo = {ENGINE_DIRECTION_CAPTURE, 240, 16, 0, &Event};
    MiniportMessage(CTLMSG_REGISTER_NOTIFICATION, &EventInfo);
    EventInfo = {ENGINE_DIRECTION_CAPTURE, 0, 5, 0, nullptr};
    MiniportMessage(CTLMSG_REGISTER_NOTIFICATION, &EventInfo);
    EXPECT_EQ(C->PeriodNotifications[ENGINE_DIRECTION_CAPTURE][5].Event, nullptr);

    /* Codes without a handler only say so, and touch no payload. */
    for (ULONG Code : {7u, 11u, 13u, 21u, 26u, 0xFFFFFFFFu}) {
        Pair = {0x5A5A, 0x5A5A};
        MiniportMessage(Code, &Pair);
        EXPECT_EQ(Pair.First, 0x5A5Au);
        EXPECT_EQ(LogCount("No address in MessageDisPatch " + std::to_string(static_cast<int>(Code)) + "\n"), 1u)
            << Code;
    }
    // A null payload is accepted both for a handled code and for an unhandled one. Code 7's second
    // log line makes the count 2.
    MiniportMessage(CTLMSG_NOP, nullptr);
    MiniportMessage(CTLMSG_GET_SAMPLE_RATE, nullptr);
    MiniportMessage(7, nullptr);
    EXPECT_EQ(LogCount("No address in MessageDisPatch 7\n"), 2u);
}

TEST_F(DirectInterfaceTest, WithoutAnEngineQueriesAnswerZero)
{
    // The dispatch routine is called directly with a null core, as a client holding a stale
    // interface would.
    PCONTROL_MESSAGE_DISPATCH Dispatch = MiniportFixture()->Direct.MessageDisPatch;
    CTLMSG_VALUE_PAIR Pair = {9, 9};
    Dispatch(nullptr, CTLMSG_GET_BUFFER_SIZE, &Pair);
    EXPECT_EQ(Pair.First, 0u);
    Dispatch(nullptr, CTLMSG_GET_SAMPLE_RATE, &Pair);
    EXPECT_EQ(Pair.Second, 0u);
    Dispatch(nullptr, CTLMSG_TAKE_RESTART_FLAG, &Pair);
    EXPECT_EQ(Pair.First, 0u);
    // A format change without a core reports STATUS_INVALID_DEVICE_STATE in place of the preset
    // STATUS_PENDING.
    CTLMSG_FORMAT_INFO Format = {0, 48000, 0, 0, 0, 3, STATUS_PENDING};
    Dispatch(nullptr, CTLMSG_SET_FORMAT, &Format);
    EXPECT_EQ(Format.Status, STATUS_INVALID_DEVICE_STATE);
    CTLMSG_CHANNEL_INFO Channels = {0, 0, 0, 2};
    Dispatch(nullptr, CTLMSG_START_CHANNELS, &Channels);

    /* An engine still without its MeterBlock answers the default block. */
    USB_AUDIO_ENGINE Bare{};
    // A core whose engine has no meter block yet must still answer with a default buffer size of
    // 256.
    CONTROL_CORE Building{};
    Building.Engine = &Bare;
    Pair = {9, 9};
    Dispatch(&Building, CTLMSG_GET_BUFFER_SIZE, &Pair);
    EXPECT_EQ(Pair.First, 256u);
}

TEST_F(DirectInterfaceTest, FormatChangesTheRateOnlyWhileNothingRuns)
{
    PMETER_BLOCK Meter = Core()->MeterBlock;
    CTLMSG_CHANNEL_INFO Render = {ENGINE_DIRECTION_RENDER, 0, 0, 2};
    MiniportMessage(CTLMSG_START_CHANNELS, &Render);

    // While render runs, a rate of 96000 is refused. The request is only recorded in
    // RateChangeRequest, the rate stays 48000, and the format word 0x1234 is stored anyway.
    CTLMSG_FORMAT_INFO Format = {0, 96000, 0, 0, 0x1234, 3, STATUS_PENDING};
    MiniportMessage(CTLMSG_SET_FORMAT, &Format);
    EXPECT_EQ(Format.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Meter->RateChangeRequest, 1u);
    EXPECT_EQ(Meter->SampleRate, 48000u);
    EXPECT_EQ(Engine()->StoredFormatWord, 0x1234u);

    // Keeping the current rate of 48000 succeeds while running and replaces the stored word.
    Format = {0, 48000, 0, 0, 0x5678, 1, STATUS_PENDING};
    MiniportMessage(CTLMSG_SET_FORMAT, &Format);
    EXPECT_EQ(Format.Status, STATUS_SUCCESS);
    EXPECT_EQ(Engine()->StoredFormatWord, 0x5678u);

    /* A rate the device does not run changes nothing. */
    Format = {0, 12345, 0, 0, 0x9999, 3, STATUS_PENDING};
    MiniportMessage(CTLMSG_SET_FORMAT, &Format);
    EXPECT_EQ(Format.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Engine()->StoredFormatWord, 0x5678u);
    CTLMSG_VALUE_PAIR Forced = {12345, 0};
    MiniportMessage(CTLMSG_FORCE_SAMPLE_RATE, &Forced);
    EXPECT_EQ(Meter->SampleRate, 48000u);

    /* With nothing running, the format sets the rate. */
    MiniportMessage(CTLMSG_STOP_CHANNELS, &Render);
    Format = {0, 96000, 0, 0, 0, 3, STATUS_PENDING};
    MiniportMessage(CTLMSG_SET_FORMAT, &Format);
    EXPECT_EQ(Format.Status, STATUS_SUCCESS);
    EXPECT_EQ(Meter->SampleRate, 96000u);
    EXPECT_EQ(Device->sampleRate(kOutEndpoint), 96000u);

    // A forced rate of 44100 also reaches the in endpoint, so one rate applies to both directions.
    Forced = {44100, 0};
    MiniportMessage(CTLMSG_FORCE_SAMPLE_RATE, &Forced);
    EXPECT_EQ(Meter->SampleRate, 44100u);
    EXPECT_EQ(Device->sampleRate(kInEndpoint), 44100u);
}

TEST_F(DirectInterfaceTest, ReferencesHoldTheFdoAndTheChildsRemovalGivesThemBack)
{
    PCONTROL_DEVICE_EXTENSION E = Extension();
    // One reference is already held on the FDO when the test starts.
    ASSERT_EQ(E->InterfaceReferenceCount, 1);

    /* Version 0 leaves the record and the count alone. */
    CONTROL_DIRECT_INTERFACE Record;
    // The 0xCD fill shows which fields a query writes: version 0 must leave Size as 0xCDCD.
    memset(&Record, 0xCD, sizeof(Record));
    auto Query = [&](USHORT Size, USHORT Version) {
        return SendPnp(ChildPdo(), IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION Stack) {
            Stack->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_USB_CONTROL;
            Stack->Parameters.QueryInterface.Size = Size;
            Stack->Parameters.QueryInterface.Version = Version;
            Stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&Record);
        });
    };
    EXPECT_EQ(Query(sizeof(Record), 0).Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Record.Size, 0xCDCDu);
    EXPECT_EQ(E->InterfaceReferenceCount, 1);
    // A record the size of a bare INTERFACE is too small for the control interface and must not
    // take a reference.
    EXPECT_EQ(Query(sizeof(INTERFACE), 1).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(E->InterfaceReferenceCount, 1);
    EXPECT_EQ(Query(sizeof(Record), 1).Status, STATUS_SUCCESS);
    // Reserved30 keeps the fill, so a successful query writes only the fields it defines.
    EXPECT_EQ(Record.Reserved30, 0xCDCDCDCDu);
    EXPECT_EQ(E->InterfaceReferenceCount, 2);

    Record.InterfaceReference(Record.Context);
    EXPECT_EQ(E->InterfaceReferenceCount, 3);
    Record.InterfaceDereference(Record.Context);
    EXPECT_EQ(E->InterfaceReferenceCount, 2);

    /* Each child REMOVE gives one back, never below zero. */
    for (int Remove = 0; Remove < 3; Remove++) {
        EXPECT_EQ(SendPnp(ChildPdo(), IRP_MN_REMOVE_DEVICE).Status, STATUS_SUCCESS);
    }
    EXPECT_EQ(E->InterfaceReferenceCount, 0);
    /* Nothing holds the FDO now: an orderly removal goes through. */
    EXPECT_EQ(Machine->removeDevice(Instance), STATUS_SUCCESS);
    EXPECT_EQ(Machine->driverStats(kDriverService).unloads, 1u);
}

} // namespace
