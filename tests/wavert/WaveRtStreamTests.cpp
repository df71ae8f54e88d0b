/*
 * WaveRtStreamTests.cpp - CWaveRtStream against a fake TavikDRV: the
 * messages it sends and when, the ring it shares, the transfer steps in
 * polling and notification mode, packet numbering and statuses, and what
 * failed allocations leave behind.
 *
 * Host test code on the stand-in kernel (WaveRtUnitFixture.h).
 */
#include "WaveRtUnitFixture.h"

#include <algorithm>

#include <KernelHost.h>

namespace {

constexpr ULONG FrameBytes = 8;
constexpr ULONG PacketFrames48k = 480; /* 10 ms in two packets */
constexpr ULONG PacketBytes48k = PacketFrames48k * FrameBytes;

class WaveRtStreamTest : public WaveRtUnitTest {
protected:
    KEVENT Event;

    void SetUp() override
    {
        WaveRtUnitTest::SetUp();
        KeInitializeEvent(&Event, SynchronizationEvent, FALSE);
    }

    /* The states PortCls steps through to reach Target. */
    static void StepTo(const STREAM_HANDLES &Handles, KSSTATE From, KSSTATE Target)
    {
        while (From != Target) {
            From = (KSSTATE)(From < Target ? From + 1 : From - 1);
            SetState(Handles, From);
        }
    }

    PSHARED_RING Ring(bool Capture) { return Drv.Rings[Capture ? 1 : 0]; }

    /* A stream of the device format on a miniport of its own, with a
     * cyclic buffer: notification mode with PacketCount packets, or polling
     * mode when it is 0. */
    struct OPEN_STREAM {
        STREAM_HANDLES Handles;
        CYCLIC_BUFFER Buffer;
        PSHARED_RING Ring = nullptr;
        ULONG PacketCount = 0;
        KSSTATE State = KSSTATE_STOP;
    };

    OPEN_STREAM OpenWithBuffer(bool Capture, ULONG PacketCount, ULONG Bytes)
    {
        OPEN_STREAM Open;
        Open.PacketCount = PacketCount;
        Open.Handles = OpenStream(CreateMiniport(Capture), Capture);
        NTSTATUS Status = PacketCount != 0 ? AllocateNotification(Open.Handles, PacketCount, Bytes, &Open.Buffer)
                                           : AllocatePolling(Open.Handles, Bytes, &Open.Buffer);
        EXPECT_EQ(Status, STATUS_SUCCESS);
        Open.Ring = Ring(Capture);
        return Open;
    }

    static void MoveTo(OPEN_STREAM &Open, KSSTATE Target)
    {
        StepTo(Open.Handles, Open.State, Target);
        Open.State = Target;
    }

    /* Down to STOP, the buffer given back, the stream released: as the pin
     * closes. */
    static void Close(OPEN_STREAM &Open)
    {
        MoveTo(Open, KSSTATE_STOP);
        if (Open.PacketCount != 0) {
            Open.Handles.Notification->FreeBufferWithNotification(Open.Buffer.Mdl, Open.Buffer.Bytes);
        } else {
            Open.Handles.Stream->FreeAudioBuffer(Open.Buffer.Mdl, Open.Buffer.Bytes);
        }
        Open.Handles.Release();
    }

    /* A stream made by hand, past the miniport's format check. */
    CWaveRtStream *InitStreamDirectly(PMINIPORTWAVERT Miniport, bool Capture, const WAVE_FORMAT_SPEC &Spec,
                                      NTSTATUS *Status)
    {
        auto Stream = new (NonPagedPoolNx, POOL_TAG_MINIPORT) CWaveRtStream(nullptr);
        Stream->AddRef();
        std::vector<UCHAR> Format = MakeFormat(Spec);
        *Status = Stream->InitStream(AsMiniport(Miniport), &PortStream,
                                     Capture ? (ULONG)MicWavePinStreaming : (ULONG)SpeakerWavePinStreaming, 0,
                                     Capture, (PKSDATAFORMAT)Format.data(), AUDIO_SIGNALPROCESSINGMODE_RAW);
        if (!NT_SUCCESS(*Status)) {
            Stream->Release();
            return nullptr;
        }
        return Stream;
    }
};

/* ---- interfaces and fixed answers ------------------------------------------------------------ */

TEST_F(WaveRtStreamTest, AnswersItsInterfacesByDirection)
{
    struct CASE {
        bool Capture;
        const GUID *Id;
        bool Answered;
    } Cases[] = {
        {false, &IID_IUnknown, true},
        {false, &IID_IMiniportWaveRTStream, true},
        {false, &IID_IMiniportWaveRTStreamNotification, true},
        {false, &IID_IMiniportWaveRTOutputStream, true},
        {false, &IID_IDrmAudioStream, true},
        {false, &IID_IMiniportWaveRTInputStream, false},
        {false, &IID_IMiniportWaveRT, false},
        {true, &IID_IMiniportWaveRTInputStream, true},
        {true, &IID_IMiniportWaveRTOutputStream, true},
    };
    PMINIPORTWAVERT Miniports[2] = {CreateMiniport(false), CreateMiniport(true)};
    STREAM_HANDLES Streams[2] = {OpenStream(Miniports[0], false), OpenStream(Miniports[1], true)};
    for (const CASE &Case : Cases) {
        PVOID Interface = reinterpret_cast<PVOID>(1);
        NTSTATUS Status = Streams[Case.Capture].Stream->QueryInterface(*Case.Id, &Interface);
        EXPECT_EQ(Status, Case.Answered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Interface != nullptr, Case.Answered);
        if (Interface != nullptr) {
            ((PUNKNOWN)Interface)->Release();
        }
    }

    PMINIPORTWAVERTSTREAM Stream = Streams[0].Stream;
    KSRTAUDIO_HWLATENCY Latency = {1, 2, 3};
    Stream->GetHWLatency(&Latency);
    EXPECT_EQ(Latency.FifoSize + Latency.ChipsetDelay + Latency.CodecDelay, 0u);
    KSRTAUDIO_HWREGISTER Register{};
    EXPECT_EQ(Stream->GetPositionRegister(&Register), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Stream->GetClockRegister(&Register), STATUS_NOT_IMPLEMENTED);
    std::vector<UCHAR> Format = MakeFormat(WAVE_FORMAT_SPEC{});
    EXPECT_EQ(Stream->SetFormat((PKSDATAFORMAT)Format.data()), STATUS_NOT_SUPPORTED);
    Streams[0].Release();
    Streams[1].Release();
}

/* ---- what TavikDRV is told ------------------------------------------------------------------------ */

TEST_F(WaveRtStreamTest, TellsTavikDrvInTheUsualOrder)
{
    for (bool Capture : {false, true}) {
        SCOPED_TRACE(Capture ? "capture" : "render");
        PMINIPORTWAVERT Miniport = CreateMiniport(Capture);
        Drv.Clear();
        STREAM_HANDLES Handles = OpenStream(Miniport, Capture);
        CYCLIC_BUFFER Buffer;
        ASSERT_EQ(AllocateNotification(Handles, 2, 2 * PacketBytes48k, &Buffer), STATUS_SUCCESS);
        ExpectRegisteredRingsAlive();
        ASSERT_EQ(Handles.Notification->RegisterNotificationEvent(&Event), STATUS_SUCCESS);
        StepTo(Handles, KSSTATE_STOP, KSSTATE_RUN);
        StepTo(Handles, KSSTATE_RUN, KSSTATE_STOP);
        EXPECT_EQ(Handles.Notification->UnregisterNotificationEvent(&Event), STATUS_SUCCESS);
        Handles.Notification->FreeBufferWithNotification(Buffer.Mdl, Buffer.Bytes);
        Handles.Release();

        /* The format check reads the rate, then the stream asks at its start.
         * At RUN the event is registered again, so that TavikDRV's periods
         * start with the channels. */
        std::vector<ULONG> Expected = {CTLMSG_GET_SAMPLE_RATE,       CTLMSG_GET_BUFFER_SIZE, CTLMSG_GET_SAMPLE_RATE,
                                       CTLMSG_REGISTER_RING,         CTLMSG_REGISTER_NOTIFICATION,
                                       CTLMSG_REGISTER_NOTIFICATION, CTLMSG_START_CHANNELS,
                                       CTLMSG_STOP_CHANNELS,         CTLMSG_STOP_CHANNELS,
                                       CTLMSG_REGISTER_NOTIFICATION, CTLMSG_REGISTER_RING};
        ASSERT_EQ(Drv.Codes(), Expected);
        ULONG Direction = Capture ? 1 : 0;
        ULONG Pin = Capture ? (ULONG)MicWavePinStreaming : (ULONG)SpeakerWavePinStreaming;
        const CTLMSG_RING_INFO &Registered = Drv.Messages[3].Ring;
        EXPECT_EQ(Registered.Direction, Direction);
        EXPECT_EQ(Registered.EndpointIndex, 0u);
        EXPECT_EQ(Registered.PinId, Pin);
        EXPECT_EQ(Registered.ChannelCount, 2u);
        ASSERT_NE(Registered.Ring, nullptr);
        EXPECT_EQ(Registered.RingFlag, 2u);
        for (size_t Index : {4, 5}) {
            const CTLMSG_EVENT_INFO &Notify = Drv.Messages[Index].Event;
            EXPECT_EQ(Notify.Direction, Direction);
            EXPECT_EQ(Notify.PeriodFrames, PacketFrames48k);
            EXPECT_EQ(Notify.Index, 0u);
            EXPECT_EQ(Notify.Event, &Event);
        }
        for (size_t Index : {6, 7, 8}) {
            const CTLMSG_CHANNEL_INFO &Channels = Drv.Messages[Index].Channels;
            EXPECT_EQ(Channels.Direction, Direction);
            EXPECT_EQ(Channels.EndpointIndex, 0u);
            EXPECT_EQ(Channels.PinId, Pin);
            EXPECT_EQ(Channels.ChannelCount, 2u);
        }
        EXPECT_EQ(Drv.Messages[9].Event.Event, nullptr);
        EXPECT_EQ(Drv.Messages[9].Event.PeriodFrames, 0u);
        EXPECT_EQ(Drv.Messages[10].Ring.Ring, nullptr);
        EXPECT_EQ(Drv.Messages[10].Ring.Direction, Direction);
        EXPECT_EQ(Drv.Messages[10].Ring.RingFlag, 0u);
    }
}

/* The ring header lives in the stream and its data in pool: TavikDRV is
 * told it is gone before either goes, whichever path gives it up. */
TEST_F(WaveRtStreamTest, ReleasingAStreamWithdrawsWhatTavikDrvHolds)
{
    OPEN_STREAM Open = OpenWithBuffer(false, 2, 2 * PacketBytes48k);
    ASSERT_EQ(Open.Handles.Notification->RegisterNotificationEvent(&Event), STATUS_SUCCESS);
    ASSERT_NE(Drv.Rings[0], nullptr);
    ASSERT_EQ(Drv.Events[0], &Event);
    Open.Handles.Release();
    /* TearDown: no ring or event with TavikDRV, the pages given back, and
       the ring withdrawn while its data was alive. */
}

TEST_F(WaveRtStreamTest, EventRegistrationLeavesTavikDrvWithWhatTheCallerWillUnregister)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(true);
    STREAM_HANDLES Handles = OpenStream(Miniport, true);
    KEVENT Other;
    KeInitializeEvent(&Other, SynchronizationEvent, FALSE);

    ASSERT_EQ(Handles.Notification->RegisterNotificationEvent(&Event), STATUS_SUCCESS);
    Drv.Clear();
    EXPECT_EQ(Handles.Notification->RegisterNotificationEvent(&Event), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Drv.Messages.empty()) << "a refused registration reached TavikDRV";

    KhFaultArm({.FailTag = POOL_TAG_STREAM_DATA});
    EXPECT_EQ(Handles.Notification->RegisterNotificationEvent(&Other), STATUS_INSUFFICIENT_RESOURCES);
    KhFaultDisarm();
    EXPECT_EQ(Drv.Events[1], &Event) << "a failed registration replaced TavikDRV's event";

    /* TavikDRV's entry is cleared whichever event is named. */
    EXPECT_EQ(Handles.Notification->UnregisterNotificationEvent(&Other), STATUS_NOT_FOUND);
    EXPECT_EQ(Drv.Events[1], nullptr);
    EXPECT_EQ(Handles.Notification->UnregisterNotificationEvent(&Event), STATUS_SUCCESS);
    Handles.Release();
}

/* ---- polling mode ------------------------------------------------------------------------------------ */

/* The ring counts as low while it holds at most 1024 frames' worth of time
 * at 48 kHz (21.3 ms) at the stream's rate. */
TEST_F(WaveRtStreamTest, PollingRenderStepsByRateWhileTheRingIsLow)
{
    struct CASE {
        ULONG RateHz;
        ULONG StepFrames;
        ULONG LowFrames;
    } Cases[] = {{44100, 768, 940},    {48000, 768, 1024},    {88200, 1024, 1881},
                 {96000, 1536, 2048},  {176400, 4096, 3763},  {192000, 4096, 4096}};
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.RateHz);
        Drv.RateHz = Case.RateHz;
        OPEN_STREAM Open = OpenWithBuffer(false, 0, 8192 * FrameBytes + 5);
        CYCLIC_BUFFER &Buffer = Open.Buffer;
        STREAM_HANDLES &Handles = Open.Handles;
        PSHARED_RING Shared = Open.Ring;
        EXPECT_EQ(Buffer.Bytes, 8192 * FrameBytes) << "a whole number of blocks";
        FillCounterFrames(Buffer.Address, 0, 8192);
        KSAUDIO_POSITION Position{};

        MoveTo(Open, KSSTATE_PAUSE);
        ASSERT_EQ(Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
        EXPECT_EQ(RingFill(Shared), 0u) << "a step outside RUN";

        MoveTo(Open, KSSTATE_RUN);
        ULONG Expected = 0;
        while (Expected <= Case.LowFrames) {
            Expected += Case.StepFrames;
            ASSERT_EQ(Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
            ASSERT_EQ(RingFill(Shared), Expected);
            EXPECT_EQ(Position.PlayOffset, (ULONG64)Expected * FrameBytes % Buffer.Bytes);
            EXPECT_EQ(Position.WriteOffset, Position.PlayOffset);
        }
        /* Above the low mark: nothing moves. */
        ASSERT_EQ(Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
        EXPECT_EQ(RingFill(Shared), Expected);
        EXPECT_EQ(Position.PlayOffset, (ULONG64)Expected * FrameBytes % Buffer.Bytes);

        std::vector<LONG> Played(2 * (size_t)Expected);
        ASSERT_EQ(RingRead(Shared, Played.data(), Expected), Expected);
        EXPECT_EQ(FirstCounterBreak(Played.data(), 0, Expected), Expected);
        Close(Open);
    }
}

TEST_F(WaveRtStreamTest, PollingCaptureEmptiesTheRingAcrossTheBufferEnd)
{
    OPEN_STREAM Open = OpenWithBuffer(true, 0, 1024 * FrameBytes);
    CYCLIC_BUFFER &Buffer = Open.Buffer;
    STREAM_HANDLES &Handles = Open.Handles;
    PSHARED_RING Shared = Open.Ring;
    MoveTo(Open, KSSTATE_RUN);
    std::vector<UCHAR> Recorded(1400 * FrameBytes);
    FillCounterFrames(Recorded.data(), 0, 1400);
    KSAUDIO_POSITION Position{};

    ASSERT_EQ(RingWrite(Shared, Recorded.data(), 700), 700u);
    ASSERT_EQ(Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
    EXPECT_EQ(RingFill(Shared), 0u);
    EXPECT_EQ(Position.WriteOffset, 700u * FrameBytes);
    EXPECT_EQ(FirstCounterBreak((const LONG *)Buffer.Address, 0, 700), 700u);

    ASSERT_EQ(RingWrite(Shared, Recorded.data() + 700 * FrameBytes, 700), 700u);
    ASSERT_EQ(Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
    EXPECT_EQ(RingFill(Shared), 0u);
    EXPECT_EQ(Position.WriteOffset, (1400u - 1024u) * FrameBytes);
    EXPECT_EQ(FirstCounterBreak((const LONG *)Buffer.Address + 2 * 700, 700, 324), 324u) << "up to the buffer end";
    EXPECT_EQ(FirstCounterBreak((const LONG *)Buffer.Address, 1024, 376), 376u) << "wrapped to its start";
    Close(Open);
}

/* A 10 ms buffer at 48 kHz is shorter than a polling step: a step moves
 * one frame less than the buffer, so nothing is copied twice and the
 * position still moves; capture leaves the rest in the ring. */
TEST_F(WaveRtStreamTest, PollingStepsStayBelowOneBuffer)
{
    for (bool Capture : {false, true}) {
        SCOPED_TRACE(Capture ? "capture" : "render");
        OPEN_STREAM Open = OpenWithBuffer(Capture, 0, PacketBytes48k);
        PSHARED_RING Shared = Open.Ring;
        MoveTo(Open, KSSTATE_RUN);
        if (Capture) {
            std::vector<UCHAR> Recorded(2000 * FrameBytes);
            ASSERT_EQ(RingWrite(Shared, Recorded.data(), 2000), 2000u);
        }
        KSAUDIO_POSITION Position{};
        ASSERT_EQ(Open.Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
        EXPECT_EQ(Position.PlayOffset, (PacketFrames48k - 1) * FrameBytes);
        EXPECT_EQ(RingFill(Shared), Capture ? 2000 - (PacketFrames48k - 1) : PacketFrames48k - 1);
        Close(Open);
    }
}

/*
 * A polling render stream starts TavikDRV's channels at the position
 * request whose step leaves two blocks and a URB in the ring (or the low
 * mark, when that is less), not at RUN: one step of a short buffer at a high
 * rate holds less, and the second block would find the ring short before
 * the engine's next look. A stream resumed with enough in the ring starts
 * at RUN; capture starts at RUN.
 */
TEST_F(WaveRtStreamTest, PollingRenderStartsItsChannelsOnceTheRingHoldsWhatTavikDrvTakesAhead)
{
    struct CASE {
        ULONG RateHz;
        ULONG BlockFrames;
        ULONG BufferFrames;
        ULONG StepsBeforeStart;
    } Cases[] = {{192000, 256, 384, 2}, {176400, 256, 352, 2}, {48000, 128, 960, 1}, {48000, 1024, 4800, 2}};
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.RateHz) + " Hz, blocks of " + std::to_string(Case.BlockFrames));
        Drv.RateHz = Case.RateHz;
        Drv.BufferFrames = Case.BlockFrames;
        OPEN_STREAM Open = OpenWithBuffer(false, 0, Case.BufferFrames * FrameBytes);
        auto Starts = [&] {
            const std::vector<ULONG> Codes = Drv.Codes();
            return std::count(Codes.begin(), Codes.end(), CTLMSG_START_CHANNELS);
        };
        KSAUDIO_POSITION Position{};
        Drv.Clear();
        MoveTo(Open, KSSTATE_RUN);
        EXPECT_EQ(Starts(), 0) << "nothing in the ring at RUN";
        for (ULONG Step = 1; Step <= Case.StepsBeforeStart + 1; Step++) {
            ASSERT_EQ(Open.Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
            EXPECT_EQ(Starts(), Step >= Case.StepsBeforeStart ? 1 : 0) << "after step " << Step;
        }
        Drv.Clear();
        MoveTo(Open, KSSTATE_PAUSE);
        MoveTo(Open, KSSTATE_RUN);
        EXPECT_EQ(Drv.Codes(), (std::vector<ULONG>{CTLMSG_STOP_CHANNELS, CTLMSG_START_CHANNELS}))
            << "resumed with enough in the ring";
        Close(Open);
    }

    /* Paused before the ring held enough: the start is dropped. */
    Drv.RateHz = 192000;
    Drv.BufferFrames = 256;
    OPEN_STREAM Render = OpenWithBuffer(false, 0, 384 * FrameBytes);
    KSAUDIO_POSITION Position{};
    MoveTo(Render, KSSTATE_RUN);
    ASSERT_EQ(Render.Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
    MoveTo(Render, KSSTATE_PAUSE);
    Drv.Clear();
    ASSERT_EQ(Render.Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
    EXPECT_EQ(Drv.Codes(), std::vector<ULONG>{}) << "no start outside RUN";
    Close(Render);

    OPEN_STREAM Capture = OpenWithBuffer(true, 0, 384 * FrameBytes);
    Drv.Clear();
    MoveTo(Capture, KSSTATE_RUN);
    EXPECT_EQ(Drv.Codes(), std::vector<ULONG>{CTLMSG_START_CHANNELS});
    Close(Capture);
}

/* ---- notification mode ------------------------------------------------------------------------------------ */

TEST_F(WaveRtStreamTest, NotificationBufferRequests)
{
    /* A buffer is given in whole frames per packet, in packets of at least
     * two of TavikDRV's blocks (128 frames here) and one URB (48 frames at
     * 48 kHz) and at most half the 8192-frame ring less two blocks and a
     * URB (3944 frames): a longer one is cut, a shorter one lengthened.
     * No more packets than the ring holds such least packets (26): more
     * are refused, never answered with a buffer cut to 32 bits or grown
     * far past the request. */
    struct CASE {
        ULONG Count;
        ULONG Bytes;
        NTSTATUS Status;
        ULONG ActualBytes;
        ULONG PacketFrames;
    } Cases[] = {
        {2, 7680, STATUS_SUCCESS, 7680, PacketFrames48k}, /* 480 frames, 10 ms */
        {2, 7688, STATUS_SUCCESS, 7680, PacketFrames48k}, /* half a frame over per packet */
        {2, 2 * 3944 * 8, STATUS_SUCCESS, 2 * 3944 * 8, 3944},
        {2, 2 * 4800 * 8, STATUS_SUCCESS, 2 * 3944 * 8, 3944},   /* 100 ms at 96 kHz */
        {2, 2 * 19200 * 8, STATUS_SUCCESS, 2 * 3944 * 8, 3944},  /* 200 ms at 192 kHz */
        {3, 3 * 9000 * 8, STATUS_SUCCESS, 3 * 3944 * 8, 3944},
        {2, 2 * 96 * 8, STATUS_SUCCESS, 2 * 304 * 8, 304}, /* 2 ms */
        {2, 8, STATUS_SUCCESS, 2 * 304 * 8, 304},          /* a frame */
        {26, 26 * 8, STATUS_SUCCESS, 26 * 304 * 8, 304},
        {27, 27 * 304 * 8, STATUS_INVALID_PARAMETER, 0, 0},
        {20000, 160000, STATUS_INVALID_PARAMETER, 0, 0},        /* would be 48.6 MB */
        {33554433, 268435464, STATUS_INVALID_PARAMETER, 0, 0},  /* product cut to 2432 bytes */
        {1u << 25, 1u << 28, STATUS_INVALID_PARAMETER, 0, 0},   /* product cut to 0 */
        {2, 7681, STATUS_INVALID_PARAMETER, 0, 0}, /* not divisible by the count */
        {0, 7680, STATUS_INVALID_PARAMETER, 0, 0},
        {2, 0, STATUS_UNSUCCESSFUL, 0, 0},
        {2, 4, STATUS_UNSUCCESSFUL, 0, 0}, /* below one block */
    };
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.Count << " x " << Case.Bytes);
        STREAM_HANDLES Handles = OpenStream(Miniport, false);
        CYCLIC_BUFFER Buffer;
        Drv.Clear();
        ASSERT_EQ(AllocateNotification(Handles, Case.Count, Case.Bytes, &Buffer), Case.Status);
        if (NT_SUCCESS(Case.Status)) {
            EXPECT_EQ(Buffer.Bytes, Case.ActualBytes);
            ASSERT_EQ(Handles.Notification->RegisterNotificationEvent(&Event), STATUS_SUCCESS);
            EXPECT_EQ(Drv.Messages.back().Event.PeriodFrames, Case.PacketFrames);
            ASSERT_EQ(Handles.Output->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
            EXPECT_EQ(RingFill(Ring(false)), Case.PacketFrames);
            EXPECT_EQ(Handles.Notification->UnregisterNotificationEvent(&Event), STATUS_SUCCESS);
            Handles.Notification->FreeBufferWithNotification(Buffer.Mdl, Buffer.Bytes);
        } else {
            EXPECT_TRUE(Drv.Messages.empty()) << "a refused buffer registered a ring";
        }
        Handles.Release();
    }
}

TEST_F(WaveRtStreamTest, PollingStreamsRefuseThePacketCalls)
{
    for (bool Capture : {false, true}) {
        OPEN_STREAM Open = OpenWithBuffer(Capture, 0, 7680);
        STREAM_HANDLES &Handles = Open.Handles;
        MoveTo(Open, KSSTATE_RUN);
        ULONG Count = 0;
        KSAUDIO_PRESENTATION_POSITION Presentation{};
        EXPECT_EQ(Handles.Output->GetPacketCount(&Count), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Handles.Output->GetOutputStreamPresentationPosition(&Presentation), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Handles.Output->SetWritePacket(1, 0, 0), STATUS_NOT_SUPPORTED);
        if (Capture) {
            ULONG Packet = 0;
            DWORD Flags = 0;
            ULONG64 Counter = 0;
            BOOL More = FALSE;
            EXPECT_EQ(Handles.Input->GetReadPacket(&Packet, &Flags, &Counter, &More), STATUS_NOT_SUPPORTED);
        }
        Close(Open);
    }
}

TEST_F(WaveRtStreamTest, CapturePacketsCountFromZeroAfterEveryStop)
{
    OPEN_STREAM Open = OpenWithBuffer(true, 2, 2 * PacketBytes48k);
    CYCLIC_BUFFER &Buffer = Open.Buffer;
    STREAM_HANDLES &Handles = Open.Handles;
    PSHARED_RING Shared = Open.Ring;
    std::vector<UCHAR> Recorded(4 * PacketBytes48k);
    FillCounterFrames(Recorded.data(), 0, 4 * PacketFrames48k);
    ULONG Packet = 0;
    DWORD Flags = 1;
    ULONG64 Counter = 0;
    BOOL More = TRUE;
    auto Read = [&]() { return Handles.Input->GetReadPacket(&Packet, &Flags, &Counter, &More); };

    for (KSSTATE State : {KSSTATE_STOP, KSSTATE_ACQUIRE}) {
        MoveTo(Open, State);
        EXPECT_EQ(Read(), STATUS_INVALID_DEVICE_STATE);
    }
    for (int Run = 0; Run < 2; Run++) {
        SCOPED_TRACE(Run == 0 ? "first run" : "after a stop");
        MoveTo(Open, KSSTATE_PAUSE);
        ASSERT_EQ(RingWrite(Shared, Recorded.data(), PacketFrames48k - 1), PacketFrames48k - 1);
        EXPECT_EQ(Read(), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(RingFill(Shared), PacketFrames48k - 1) << "less than a packet moved";
        ASSERT_EQ(RingWrite(Shared, Recorded.data() + PacketBytes48k - FrameBytes, 2 * PacketFrames48k + 1),
                  2 * PacketFrames48k + 1);
        MoveTo(Open, KSSTATE_RUN);
        for (ULONG Expected = 0; Expected < 3; Expected++) {
            ASSERT_EQ(Read(), STATUS_SUCCESS);
            EXPECT_EQ(Packet, Expected);
            EXPECT_EQ(Flags, 0u);
            EXPECT_FALSE(More);
            const LONG *Slot = (const LONG *)(Buffer.Address + (Expected % 2) * PacketBytes48k);
            EXPECT_EQ(FirstCounterBreak(Slot, (ULONG64)Expected * PacketFrames48k, PacketFrames48k), PacketFrames48k);
        }
        EXPECT_EQ(Read(), STATUS_DEVICE_NOT_READY);
        MoveTo(Open, KSSTATE_STOP);
    }
    Close(Open);
}

/* After two days of uptime at 10 MHz the packet's time times the counter
 * frequency no longer fits 64 bits; the stamp must still be the packet's. */
TEST_F(WaveRtStreamTest, CaptureTimeStampHoldsAfterLongUptime)
{
    KhClockSetVirtual(TRUE);
    KhClockAdvance(60LL * 3600 * 10000000);
    OPEN_STREAM Open = OpenWithBuffer(true, 2, 2 * PacketBytes48k);
    MoveTo(Open, KSSTATE_RUN);
    std::vector<UCHAR> Recorded(PacketBytes48k);
    ASSERT_EQ(RingWrite(Open.Ring, Recorded.data(), PacketFrames48k), PacketFrames48k);
    KhClockAdvance(100000 + 3456); /* 10.3456 ms */

    ULONG Packet = 0;
    DWORD Flags = 0;
    ULONG64 Counter = 0;
    BOOL More = FALSE;
    ASSERT_EQ(Open.Handles.Input->GetReadPacket(&Packet, &Flags, &Counter, &More), STATUS_SUCCESS);
    LONGLONG Now = KhClockNow();
    EXPECT_LE(Counter, (ULONG64)Now);
    EXPECT_GE(Counter, (ULONG64)(Now - 10000)) << "the stamp is the transfer less its sub-millisecond lead";
    Close(Open);
}

TEST_F(WaveRtStreamTest, RenderPacketsAreCheckedAgainstTheCount)
{
    OPEN_STREAM Open = OpenWithBuffer(false, 2, 2 * PacketBytes48k);
    STREAM_HANDLES &Handles = Open.Handles;
    PSHARED_RING Shared = Open.Ring;
    ULONG Count = 99;

    /* The count is the packets the device has finished: packet 0 is the
     * one in progress after RUN, and the engine's next is count + 1. */
    MoveTo(Open, KSSTATE_PAUSE);
    EXPECT_EQ(Handles.Output->SetWritePacket(1, 0, 0), STATUS_DATA_OVERRUN) << "packet 0 comes first";
    EXPECT_EQ(Handles.Output->SetWritePacket(0, 0, 0), STATUS_SUCCESS) << "packet 0 in PAUSE after STOP";
    MoveTo(Open, KSSTATE_RUN);
    ASSERT_EQ(Handles.Output->GetPacketCount(&Count), STATUS_SUCCESS);
    EXPECT_EQ(Count, 0u);
    EXPECT_EQ(RingFill(Shared), PacketFrames48k) << "GetPacketCount moved a packet the engine has not written";

    struct CASE {
        ULONG Packet;
        DWORD Flags;
        NTSTATUS Status;
    } Cases[] = {
        {0, 0, STATUS_DATA_LATE_ERROR},                                  /* the count, not the count + 1 */
        {2, 0, STATUS_DATA_OVERRUN},                                     /* one ahead */
        {1, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, STATUS_INVALID_PARAMETER}, /* due, but the end of the stream */
        {1, 0, STATUS_SUCCESS},
        {1, 0, STATUS_DATA_LATE_ERROR}, /* again */
    };
    ULONG Fill = PacketFrames48k;
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(testing::Message() << "packet " << Case.Packet << " flags " << Case.Flags);
        EXPECT_EQ(Handles.Output->SetWritePacket(Case.Packet, Case.Flags, 0), Case.Status);
        Fill += NT_SUCCESS(Case.Status) ? PacketFrames48k : 0;
        EXPECT_EQ(RingFill(Shared), Fill);
    }
    KSAUDIO_PRESENTATION_POSITION Presentation{};
    ASSERT_EQ(Handles.Output->GetOutputStreamPresentationPosition(&Presentation), STATUS_SUCCESS);
    EXPECT_EQ(Presentation.u64PositionInBlock, 2u * PacketFrames48k);

    /* TavikDRV stalled with the ring nearly full: the due packet is refused
     * whole rather than cut short and counted. */
    std::vector<LONG> Filler(2 * (WAVE_STREAM_RING_CAPACITY_FRAMES - Fill - PacketFrames48k + 1));
    RingWrite(Shared, Filler.data(), (ULONG)Filler.size() / 2);
    ULONG FullFill = RingFill(Shared);
    EXPECT_EQ(Handles.Output->SetWritePacket(2, 0, 0), STATUS_DATA_OVERRUN);
    EXPECT_EQ(RingFill(Shared), FullFill);
    ASSERT_EQ(Handles.Output->GetPacketCount(&Count), STATUS_SUCCESS);
    EXPECT_EQ(Count, 1u) << "a refused packet is not counted";

    MoveTo(Open, KSSTATE_STOP);
    ASSERT_EQ(Handles.Output->GetPacketCount(&Count), STATUS_SUCCESS);
    EXPECT_EQ(Count, 0u);
    Close(Open);
}

/*
 * After a rate change the miniport stops the streams of the old rate: their
 * channels stop at once, they move nothing more and do not start again. A
 * rate announced as changed that did not change leaves them running.
 */
TEST_F(WaveRtStreamTest, ARateChangeStopsTheStreamsOfTheOldRate)
{
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    OPEN_STREAM Open;
    Open.PacketCount = 2;
    Open.Handles = OpenStream(Miniport, false);
    ASSERT_EQ(AllocateNotification(Open.Handles, 2, 2 * PacketBytes48k, &Open.Buffer), STATUS_SUCCESS);
    STREAM_HANDLES &Handles = Open.Handles;
    MoveTo(Open, KSSTATE_PAUSE);
    ASSERT_EQ(Handles.Output->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
    MoveTo(Open, KSSTATE_RUN);

    Drv.Clear();
    static_cast<CWaveRtMiniport *>(Miniport)->StopStreamsOffRate();
    EXPECT_EQ(Drv.Codes(), std::vector<ULONG>{CTLMSG_GET_SAMPLE_RATE}) << "the same rate: nothing stops";
    EXPECT_EQ(Handles.Output->SetWritePacket(1, 0, 0), STATUS_SUCCESS);

    Drv.RateHz = 96000;
    Drv.Clear();
    static_cast<CWaveRtMiniport *>(Miniport)->StopStreamsOffRate();
    EXPECT_EQ(Drv.Codes(), (std::vector<ULONG>{CTLMSG_GET_SAMPLE_RATE, CTLMSG_STOP_CHANNELS}));
    ULONG Fill = RingFill(Ring(false));
    EXPECT_EQ(Handles.Output->SetWritePacket(2, 0, 0), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(RingFill(Ring(false)), Fill);
    MoveTo(Open, KSSTATE_PAUSE);
    Drv.Clear();
    MoveTo(Open, KSSTATE_RUN);
    for (ULONG Code : Drv.Codes())
        EXPECT_NE(Code, (ULONG)CTLMSG_START_CHANNELS) << "a stream of the old rate does not start again";
    Close(Open);
}

/*
 * The audio engine primes packet 0 in PAUSE, then at every notification
 * asks for the packet count, writes packet count + 1 and announces it.
 * TavikDRV drains one packet per notification. Every frame the engine
 * wrote reaches the ring once and in order: no gap, no repeat, no stale
 * buffer bytes.
 */
TEST_F(WaveRtStreamTest, AnnouncedRenderPacketsReachTheRingOnceAndInOrder)
{
    for (ULONG PacketCount : {2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << PacketCount << " packets per buffer");
        OPEN_STREAM Open = OpenWithBuffer(false, PacketCount, PacketCount * PacketBytes48k);
        CYCLIC_BUFFER &Buffer = Open.Buffer;
        STREAM_HANDLES &Handles = Open.Handles;
        PSHARED_RING Shared = Open.Ring;
        ULONG64 Written = 0; /* frames the engine produced */
        auto WritePacket = [&](ULONG Packet) {
            FillCounterFrames(Buffer.Address + (Packet % PacketCount) * PacketBytes48k, Written, PacketFrames48k);
            Written += PacketFrames48k;
            return Handles.Output->SetWritePacket(Packet, 0, 0);
        };
        auto EngineCycle = [&]() {
            ULONG Count = 0;
            ASSERT_EQ(Handles.Output->GetPacketCount(&Count), STATUS_SUCCESS);
            ASSERT_EQ(WritePacket(Count + 1), STATUS_SUCCESS);
        };

        MoveTo(Open, KSSTATE_PAUSE);
        ASSERT_EQ(WritePacket(0), STATUS_SUCCESS);
        MoveTo(Open, KSSTATE_RUN);
        EngineCycle();
        std::vector<LONG> Played(2 * PacketFrames48k);
        for (ULONG64 Drained = 0; Drained < 40 * PacketFrames48k; Drained += PacketFrames48k) {
            ASSERT_EQ(RingRead(Shared, Played.data(), PacketFrames48k), PacketFrames48k) << "the ring ran dry";
            ASSERT_EQ(FirstCounterBreak(Played.data(), Drained, PacketFrames48k), PacketFrames48k)
                << "packet " << Drained / PacketFrames48k << " reached TavikDRV broken";
            EngineCycle();
        }
        EXPECT_EQ(RingFill(Shared), 2 * PacketFrames48k) << "the ring holds the two packets ahead";
        Close(Open);
    }
}

/* ---- without TavikDRV and below 32 bits --------------------------------------------------------------- */

TEST_F(WaveRtStreamTest, WithoutTheDirectCallInterfaceNothingIsSentAndAudioStillMoves)
{
    WithoutDirectInterface();
    PMINIPORTWAVERT Miniport = CreateMiniport(false);
    NTSTATUS Status;
    CWaveRtStream *Stream = InitStreamDirectly(Miniport, false, WAVE_FORMAT_SPEC{}, &Status);
    ASSERT_EQ(Status, STATUS_SUCCESS);
    STREAM_HANDLES Handles;
    Handles.Stream = (PMINIPORTWAVERTSTREAMNOTIFICATION)Stream;
    Handles.Stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, (PVOID *)&Handles.Notification);
    CYCLIC_BUFFER Buffer;
    ASSERT_EQ(AllocatePolling(Handles, 7680, &Buffer), STATUS_SUCCESS);
    ASSERT_EQ(Handles.Notification->RegisterNotificationEvent(&Event), STATUS_SUCCESS);
    StepTo(Handles, KSSTATE_STOP, KSSTATE_RUN);
    KSAUDIO_POSITION Position{};
    ASSERT_EQ(Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
    EXPECT_EQ(Position.PlayOffset, 768u * FrameBytes % 7680);
    StepTo(Handles, KSSTATE_RUN, KSSTATE_STOP);
    EXPECT_EQ(Handles.Notification->UnregisterNotificationEvent(&Event), STATUS_SUCCESS);
    Handles.Stream->FreeAudioBuffer(Buffer.Mdl, Buffer.Bytes);
    Handles.Release();
    EXPECT_TRUE(Drv.Messages.empty());
}

TEST_F(WaveRtStreamTest, SixteenBitStreamsCarryTheUpperBytesOfTheRingSamples)
{
    WAVE_FORMAT_SPEC Spec;
    Spec.BitsPerSample = 16;
    Spec.ValidBitsPerSample = 16;
    Spec.BlockAlign = 4;
    for (bool Capture : {false, true}) {
        SCOPED_TRACE(Capture ? "capture" : "render");
        PMINIPORTWAVERT Miniport = CreateMiniport(Capture);
        KhLogClear();
        NTSTATUS Status;
        CWaveRtStream *Stream = InitStreamDirectly(Miniport, Capture, Spec, &Status);
        ASSERT_EQ(Status, STATUS_SUCCESS);
        EXPECT_TRUE(KhLogContains("Bit 16 STERO NEU 2\n"));
        STREAM_HANDLES Handles;
        Handles.Stream = (PMINIPORTWAVERTSTREAMNOTIFICATION)Stream;
        CYCLIC_BUFFER Buffer;
        ASSERT_EQ(AllocatePolling(Handles, 1000 * 4, &Buffer), STATUS_SUCCESS);
        auto Samples = (SHORT *)Buffer.Address;
        PSHARED_RING Shared = Ring(Capture);
        StepTo(Handles, KSSTATE_STOP, KSSTATE_RUN);
        KSAUDIO_POSITION Position{};
        if (Capture) {
            LONG Recorded[2 * 10];
            for (int Index = 0; Index < 20; Index++) {
                Recorded[Index] = (LONG)(((ULONG)(0x8000 + Index) << 16) | 0x1234);
            }
            ASSERT_EQ(RingWrite(Shared, Recorded, 10), 10u);
            ASSERT_EQ(Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
            EXPECT_EQ(Position.WriteOffset, 10u * 4);
            for (int Index = 0; Index < 20; Index++) {
                EXPECT_EQ((USHORT)Samples[Index], 0x8000 + Index);
            }
        } else {
            for (int Index = 0; Index < 2000; Index++) {
                Samples[Index] = (SHORT)(0x8000 + Index);
            }
            ASSERT_EQ(Handles.Stream->GetPosition(&Position), STATUS_SUCCESS);
            ASSERT_EQ(RingFill(Shared), 768u);
            LONG Played[2 * 768];
            ASSERT_EQ(RingRead(Shared, Played, 768), 768u);
            for (int Index = 0; Index < 2 * 768; Index++) {
                ASSERT_EQ((ULONG)Played[Index], (ULONG)(0x8000 + Index) << 16) << "sample " << Index;
            }
        }
        StepTo(Handles, KSSTATE_RUN, KSSTATE_STOP);
        Handles.Stream->FreeAudioBuffer(Buffer.Mdl, Buffer.Bytes);
        Handles.Release();
    }
}

/* ---- failures ------------------------------------------------------------------------------------------------ */

/* Every allocation a stream's life makes, failed in turn: the caller gets
 * the status, and nothing stays behind - no pool, no pages, no ring or
 * event with TavikDRV, no count in the miniport (a stream opens after). */
TEST_F(WaveRtStreamTest, FailedAllocationsLeaveNothingBehind)
{
    enum STAGE { Open, PollingBuffer, NotificationBuffer };
    struct CASE {
        const char *Name;
        bool Capture;
        STAGE Stage;
        ULONG FailTag;
        bool FailPages;
        bool FailMapping;
        NTSTATUS Status;
    } Cases[] = {
        {"stream object", false, Open, POOL_TAG_MINIPORT, false, false, STATUS_INSUFFICIENT_RESOURCES},
        {"format copy", false, Open, POOL_TAG_STREAM_DATA, false, false, STATUS_INSUFFICIENT_RESOURCES},
        {"sine source", true, Open, POOL_TAG_SINE_SOURCE, false, false, STATUS_INSUFFICIENT_RESOURCES},
        {"polling ring", false, PollingBuffer, POOL_TAG_STREAM_DATA, false, false, STATUS_INSUFFICIENT_RESOURCES},
        {"polling pages", true, PollingBuffer, 0, true, false, STATUS_UNSUCCESSFUL},
        {"polling mapping", false, PollingBuffer, 0, false, true, STATUS_INSUFFICIENT_RESOURCES},
        {"notification ring", true, NotificationBuffer, POOL_TAG_STREAM_DATA, false, false,
         STATUS_INSUFFICIENT_RESOURCES},
        {"notification pages", false, NotificationBuffer, 0, true, false, STATUS_UNSUCCESSFUL},
        {"notification mapping", true, NotificationBuffer, 0, false, true, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        PMINIPORTWAVERT Miniport = CreateMiniport(Case.Capture);
        STREAM_HANDLES Handles;
        WAVE_FORMAT_SPEC Spec;
        std::vector<UCHAR> Format = MakeFormat(Spec, &AUDIO_SIGNALPROCESSINGMODE_RAW);
        if (Case.Stage != Open) {
            ASSERT_EQ(NewStream(Miniport, Case.Capture, Format, &Handles), STATUS_SUCCESS);
        }
        PortStream.FailPages = Case.FailPages;
        PortStream.FailMapping = Case.FailMapping;
        if (Case.FailTag != 0) {
            KhFaultArm({.FailTag = Case.FailTag});
        }
        CYCLIC_BUFFER Buffer;
        NTSTATUS Status = Case.Stage == Open            ? NewStream(Miniport, Case.Capture, Format, &Handles)
                          : Case.Stage == PollingBuffer ? AllocatePolling(Handles, 7680, &Buffer)
                                                        : AllocateNotification(Handles, 2, 7680, &Buffer);
        KhFaultDisarm();
        PortStream.FailPages = PortStream.FailMapping = false;
        EXPECT_EQ(Status, Case.Status);
        EXPECT_EQ(Drv.Rings[Case.Capture], nullptr) << "a ring left with TavikDRV";
        EXPECT_EQ(PortStream.Allocated, 0) << "pages left with the port stream";
        Handles.Release();

        STREAM_HANDLES Again;
        ASSERT_EQ(NewStream(Miniport, Case.Capture, Format, &Again), STATUS_SUCCESS) << "the stream count leaked";
        Again.Release();
    }
}

} // namespace
