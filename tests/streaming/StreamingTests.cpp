/*
 * Isochronous streaming on a scripted USB stack: buffer preparation, the
 * URBs as built, implicit feedback through the packet schedule, pack and
 * unpack, owed render frames, the URB outcome table, the ASIO and period
 * accounting, and the stop with and without URBs in flight. The stack below
 * the engine (FakeUsbDevice) completes each URB only when a test says how.
 */
#include <KernelTestFixture.h>

#include <Instrument/Clock.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <thread>

#include "EngineHarness.h"
#include "FakeUsbDevice.h"

namespace {

using namespace std::chrono_literals;

UCHAR OutPipeTag, InPipeTag;
const USBD_PIPE_HANDLE OutPipe = &OutPipeTag;
const USBD_PIPE_HANDLE InPipe = &InPipeTag;

/* A packed 24-bit frame of the counter pattern. */
void PackCounterFrame(PUCHAR Wire, ULONG64 Frame)
{
    for (ULONG Channel = 0; Channel < 2; Channel++) {
        ULONG Value = static_cast<ULONG>(CounterSample24(Frame, Channel)) >> 8;
        Wire[3 * Channel] = static_cast<UCHAR>(Value);
        Wire[3 * Channel + 1] = static_cast<UCHAR>(Value >> 8);
        Wire[3 * Channel + 2] = static_cast<UCHAR>(Value >> 16);
    }
}

class StreamingTest : public KernelTest {
protected:
    std::unique_ptr<FakeUsbDevice> Bus;
    std::unique_ptr<EngineHarness> H;
    USBD_PIPE_INFORMATION Pipes[2] = {};
    ULONG64 InFrame = 0; /* counter frames the "device" has sent */

    void SetUp() override
    {
        KernelTest::SetUp();
        Bus = std::make_unique<FakeUsbDevice>();
        H = std::make_unique<EngineHarness>(Bus->Device());
        Pipes[0] = {156, 0x03, 1, UsbdPipeTypeIsochronous, OutPipe, 4096, 0};
        Pipes[1] = {156, 0x82, 1, UsbdPipeTypeIsochronous, InPipe, 4096, 0};
        H->Engine->PipeList[0] = &Pipes[0];
        H->Engine->PipeList[1] = &Pipes[1];
        H->Engine->PipeCount = 2;
    }

    void TearDown() override
    {
        H.reset();
        Bus.reset();
        KernelTest::TearDown();
    }

    void Start(ULONG RateHz, ULONG BlockFrames, ULONG UsbBufferCount = 4)
    {
        H->Configure(RateHz, BlockFrames, UsbBufferCount);
        ASSERT_EQ(EnginePrepareBuffers(H->Engine), STATUS_SUCCESS);
        ASSERT_EQ(EngineStartStreams(H->Engine), STATUS_SUCCESS);
    }

    PISO_STREAM Capture() const { return H->Engine->CaptureStream; }
    PISO_STREAM Render() const { return H->Engine->RenderStream; }

    /* The oldest IN URB comes back with these packet sizes in frames,
     * carrying the counter pattern. */
    bool CompleteIn(const std::vector<ULONG> &PacketFrames)
    {
        return Bus->CompleteOldest(InPipe, STATUS_SUCCESS, [&](PIRP, PURB Urb) {
            struct _URB_ISOCH_TRANSFER &Iso = Urb->UrbIsochronousTransfer;
            PUCHAR Buffer = static_cast<PUCHAR>(Iso.TransferBuffer);
            for (ULONG i = 0; i < 8; i++) {
                ULONG Frames = i < PacketFrames.size() ? PacketFrames[i] : 0;
                for (ULONG f = 0; f < Frames; f++) {
                    PackCounterFrame(Buffer + Iso.IsoPacket[i].Offset + 6 * f, InFrame++);
                }
                Iso.IsoPacket[i].Length = 6 * Frames;
            }
        });
    }
    bool CompleteOut() { return Bus->CompleteOldest(OutPipe, STATUS_SUCCESS); }

    /* One millisecond of the bus: the IN URB, then the OUT URB. */
    void RunMs(ULONG Milliseconds, ULONG PacketFrames = 6)
    {
        for (ULONG ms = 0; ms < Milliseconds; ms++) {
            ASSERT_TRUE(CompleteIn(std::vector<ULONG>(8, PacketFrames)));
            ASSERT_TRUE(CompleteOut());
        }
    }

    std::vector<SUBMITTED_URB> SubmittedOn(USBD_PIPE_HANDLE Pipe)
    {
        std::vector<SUBMITTED_URB> Out;
        for (SUBMITTED_URB &Urb : Bus->Submitted()) {
            if (Urb.Pipe == Pipe) {
                Out.push_back(std::move(Urb));
            }
        }
        return Out;
    }

    /* Render packet frame counts in the order the URBs were built. */
    std::vector<ULONG> RenderPacketFrames()
    {
        std::vector<ULONG> Frames;
        for (const SUBMITTED_URB &Urb : SubmittedOn(OutPipe)) {
            for (ULONG Count : Urb.PacketFrames()) {
                Frames.push_back(Count);
            }
        }
        return Frames;
    }

    /* What the schedule holds at preparation: nominal counts with the
     * fractional step from an accumulator of 0. */
    static std::vector<ULONG> NominalSchedule(ULONG RateHz, ULONG Count)
    {
        std::vector<ULONG> Out;
        ULONG Accumulator = 0;
        for (ULONG i = 0; i < Count; i++) {
            Out.push_back(RateHz / 8000 + FractionalFrameStep(RateHz % 8000, &Accumulator));
        }
        return Out;
    }
};

TEST_F(StreamingTest, PreparationSizesBuffersAndScheduleForEveryRateAndBlockSize)
{
    for (ULONG RateHz : SampleRateTable) {
        for (ULONG BlockFrames : {32u, 48u, 80u, 96u, 256u, 1024u}) {
            SCOPED_TRACE(testing::Message() << RateHz << " Hz, N = " << BlockFrames);
            H->Configure(RateHz, BlockFrames);
            H->Meter->AsioWatchdog = 20;
            ASSERT_EQ(EnginePrepareBuffers(H->Engine), STATUS_SUCCESS);

            PUSB_AUDIO_ENGINE E = H->Engine;
            ULONG Blocks = BlockFrames < (RateHz + 999) / 1000 ? 8 : 4;
            for (const SHARED_RING *Ring : {&E->CaptureBlockRing, &E->RenderBlockRing}) {
                EXPECT_EQ(Ring->Capacity, Blocks);
                EXPECT_EQ(Ring->ElementBytes, BlockFrames * 8);
                EXPECT_EQ(RingFill(const_cast<PSHARED_RING>(Ring)), 0u);
            }
            EXPECT_EQ(E->AsioPeriodFrames, static_cast<LONG>(BlockFrames));
            EXPECT_EQ(E->RenderFrameAccumulator, static_cast<LONG>(BlockFrames));
            EXPECT_EQ(E->CaptureAlternateSetting, 2u);
            EXPECT_EQ(E->RenderAlternateSetting, 2u);
            EXPECT_EQ(E->CaptureUrbBufferBytes, 1248u);
            EXPECT_EQ(H->Meter->AsioWatchdog, 0);

            /* The first render URB takes the first eight scheduled counts. */
            std::vector<ULONG> Schedule = NominalSchedule(RateHz, 128);
            ULONG FirstUrb = 0;
            for (ULONG i = 0; i < 8; i++) {
                EXPECT_EQ(E->NextUrbPacketFrames[i], Schedule[i]);
                FirstUrb += Schedule[i];
            }
            EXPECT_EQ(E->NextUrbFrames, FirstUrb);
            EXPECT_EQ(RingFill(&E->PacketSchedule), 120u);
        }
    }
    /* The edge case the block count hinges on. */
    H->Configure(48000, 32);
    ASSERT_EQ(EnginePrepareBuffers(H->Engine), STATUS_SUCCESS);
    EXPECT_EQ(H->Engine->RenderBlockRing.Capacity, 8u);
    H->Configure(48000, 64);
    ASSERT_EQ(EnginePrepareBuffers(H->Engine), STATUS_SUCCESS);
    EXPECT_EQ(H->Engine->RenderBlockRing.Capacity, 4u);
}

TEST_F(StreamingTest, PreparationRefusesMeterBlockValuesTheEngineNeverWrites)
{
    /* The MeterBlock is mapped writable into user processes. */
    H->Configure(48000, 64);
    ASSERT_EQ(EnginePrepareBuffers(H->Engine), STATUS_SUCCESS);
    PVOID Storage = H->Engine->RenderBlockStorage;

    struct {
        ULONG RateHz, BlockFrames;
    } Cases[] = {{48000, 0}, {48000, 31}, {48000, 1025}, {48000, 0x10000000}, {22050, 256}, {0, 256}, {1000000000, 256}};
    for (auto Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.RateHz << " Hz, N = " << Case.BlockFrames);
        H->Meter->SampleRate = Case.RateHz;
        H->Meter->BufferSize = Case.BlockFrames;
        EXPECT_EQ(EnginePrepareBuffers(H->Engine), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(H->Engine->RenderBlockStorage, Storage);
        EXPECT_EQ(H->Engine->RenderBlockRing.ElementBytes, 64u * 8);
    }

    /* Nor are buffers prepared again under running streams. */
    Start(48000, 64);
    H->Meter->BufferSize = 128;
    EXPECT_EQ(EnginePrepareBuffers(H->Engine), STATUS_DEVICE_BUSY);
    EXPECT_EQ(H->Engine->RenderBlockRing.ElementBytes, 64u * 8);
}

TEST_F(StreamingTest, StartSubmitsTenCaptureUrbsAndSilentRenderUrbs)
{
    Start(48000, 256, 4);
    EXPECT_EQ(Bus->PipeResets(), 4u); /* each pipe: once by the start, once by the stream */
    EXPECT_EQ(H->Engine->Streaming, 1u);
    EXPECT_EQ(H->Engine->CaptureRunning, 1u);
    EXPECT_EQ(H->Engine->RenderRunning, 1u);
    EXPECT_EQ(H->Engine->Stopping, 0u);
    EXPECT_EQ(Capture()->InFlightCount, 10);
    EXPECT_EQ(Render()->InFlightCount, 4);

    std::vector<SUBMITTED_URB> In = SubmittedOn(InPipe);
    ASSERT_EQ(In.size(), 10u);
    for (const SUBMITTED_URB &Urb : In) {
        EXPECT_EQ(Urb.HeaderLength, 248u);
        EXPECT_EQ(Urb.TransferFlags, 7u);
        EXPECT_EQ(Urb.TransferBufferLength, 1248u);
        EXPECT_EQ(Urb.NumberOfPackets, 8u);
        for (ULONG i = 0; i < 8; i++) {
            EXPECT_EQ(Urb.Offsets[i], 156 * i);
        }
    }
    std::vector<SUBMITTED_URB> Out = SubmittedOn(OutPipe);
    ASSERT_EQ(Out.size(), 4u);
    for (const SUBMITTED_URB &Urb : Out) {
        EXPECT_EQ(Urb.TransferFlags, 6u);
        EXPECT_EQ(Urb.TransferBufferLength, 288u);
        EXPECT_EQ(Urb.PacketFrames(), std::vector<ULONG>(8, 6));
        EXPECT_EQ(Urb.OutBytes, std::vector<UCHAR>(288, 0)) << "the first trip of a render URB is silence";
    }

    /* The IRPs come from the table, one more stack location than the bus needs. */
    for (ULONG i = 0; i < 10; i++) {
        ASSERT_NE(H->Engine->IrpTable[ENGINE_DIRECTION_CAPTURE][i], nullptr);
        EXPECT_EQ(H->Engine->IrpTable[ENGINE_DIRECTION_CAPTURE][i]->StackCount, Bus->Device()->StackSize + 1);
    }
    EXPECT_EQ(H->Engine->IrpTable[ENGINE_DIRECTION_RENDER][4], nullptr);
}

TEST_F(StreamingTest, RenderPacketsRepeatTheCapturedPacketSizesOneScheduleLater)
{
    /* The device's clock decides the IN packet sizes; with drift the 5/6
     * pattern of 44100 Hz shifts. Render must send the same counts in the
     * same order once the 128 prepared counts have gone out. */
    struct {
        ULONG RateHz;
        double DriftPpm;
    } Cases[] = {{44100, 0.0}, {44100, 1500.0}, {48000, 0.0}, {48000, -800.0}, {176400, 300.0}};
    for (auto Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.RateHz << " Hz, drift " << Case.DriftPpm << " ppm");
        TearDown();
        SetUp();
        Start(Case.RateHz, 256);

        tavik::instrument::DeviceClock Clock;
        Clock.setRate(Case.RateHz);
        Clock.setDriftPpm(Case.DriftPpm);
        std::vector<ULONG> Captured;
        for (ULONG ms = 0; ms < 60; ms++) {
            std::vector<ULONG> Packets;
            for (ULONG i = 0; i < 8; i++) {
                Packets.push_back(Clock.nextMicroframeFrames());
            }
            Captured.insert(Captured.end(), Packets.begin(), Packets.end());
            ASSERT_TRUE(CompleteIn(Packets));
            ASSERT_TRUE(CompleteOut());
        }

        std::vector<ULONG> Expected = NominalSchedule(Case.RateHz, 128);
        Expected.insert(Expected.end(), Captured.begin(), Captured.end());
        std::vector<ULONG> Sent = RenderPacketFrames();
        ASSERT_GE(Sent.size(), 128u + 8 * 40);
        Expected.resize(Sent.size());
        EXPECT_EQ(Sent, Expected);
    }
}

TEST_F(StreamingTest, EmptyInPacketsScheduleNominalCountsAndCopyNothing)
{
    Start(44100, 256);
    RunMs(3, 5);
    ULONG Position = H->Engine->CapturePositionFrames;
    ULONG Accumulator = H->Engine->FractionalAccumulator;
    ULONG Write = H->Engine->PacketSchedule.WriteIndex;

    ASSERT_TRUE(CompleteIn({}));

    /* The eight counts carry on the fractional pattern where it stood. */
    PULONG Schedule = reinterpret_cast<PULONG>(H->Engine->PacketSchedule.Data);
    for (ULONG i = 0; i < 8; i++) {
        ULONG Expected = 5 + FractionalFrameStep(44100 % 8000, &Accumulator);
        EXPECT_EQ(Schedule[(Write + i) & H->Engine->PacketSchedule.SlotMask], Expected) << "packet " << i;
    }
    EXPECT_EQ(H->Engine->PacketSchedule.WriteIndex, (Write + 8) & H->Engine->PacketSchedule.IndexMask);
    EXPECT_EQ(H->Engine->CapturePositionFrames, Position);
    EXPECT_EQ(Capture()->InFlightCount, 10) << "an empty URB is still a good one";
}

TEST_F(StreamingTest, CapturedAudioReachesTheClientRingIntact)
{
    /* Packets of several sizes (empty ones among them) are unpacked in
     * order into N-frame blocks; the client sees one unbroken counter,
     * left-justified 24-bit. */
    Start(44100, 100);
    ClientRing Recording;
    H->Attach(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, Recording);

    const std::vector<std::vector<ULONG>> Patterns = {
        {5, 6, 5, 6, 5, 6, 5, 6}, {6, 0, 6, 5, 0, 26, 1, 5}, {}, {5, 5, 5, 5, 5, 5, 5, 6}};
    for (ULONG ms = 0; ms < 40; ms++) {
        ASSERT_TRUE(CompleteIn(Patterns[ms % Patterns.size()]));
        ASSERT_TRUE(CompleteOut());
    }

    std::vector<LONG> Received = Recording.Take();
    ULONG Blocks = static_cast<ULONG>(InFrame / 100);
    ASSERT_EQ(Received.size(), Blocks * 100 * 2u);
    for (ULONG64 f = 0; f < Received.size() / 2; f++) {
        ASSERT_EQ(Received[2 * f], CounterSample24(f, 0)) << "frame " << f;
        ASSERT_EQ(Received[2 * f + 1], CounterSample24(f, 1)) << "frame " << f;
    }
    EXPECT_EQ(H->Engine->CapturePositionFrames, InFrame % 100);
}

TEST_F(StreamingTest, InPacketLengthsBeyondThePacketOrPartialFramesAreNotTrusted)
{
    Start(48000, 64);
    ClientRing Recording;
    H->Attach(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, Recording);

    /* A bus reporting 4000 bytes for a packet, or 7: at most one packet of
     * whole frames is taken, and the frames after it stay aligned. */
    ASSERT_TRUE(Bus->CompleteOldest(InPipe, STATUS_SUCCESS, [&](PIRP, PURB Urb) {
        struct _URB_ISOCH_TRANSFER &Iso = Urb->UrbIsochronousTransfer;
        PUCHAR Buffer = static_cast<PUCHAR>(Iso.TransferBuffer);
        for (ULONG i = 0; i < 8; i++) {
            for (ULONG f = 0; f < 26; f++) {
                PackCounterFrame(Buffer + Iso.IsoPacket[i].Offset + 6 * f, InFrame++);
            }
            Iso.IsoPacket[i].Length = i == 0 ? 4000 : i == 1 ? 7 : 6 * 26;
        }
    }));
    /* 26 + 1 + 6 x 26 frames arrived in order. */
    EXPECT_EQ(H->Engine->CapturePositionFrames + 64 * (Recording.Take().size() / 128), 26u + 1 + 6 * 26);
}

TEST_F(StreamingTest, FullCaptureRingDropsTheRestOfTheUrb)
{
    Start(48000, 32);
    ASSERT_EQ(H->Engine->CaptureBlockRing.Capacity, 8u);

    /* CaptureCopyIn alone (no distribution) on URBs of 48 frames: the eight
     * blocks fill after 256 frames, the rest is dropped. */
    ISO_REQUEST Request = *Capture()->Requests[0];
    std::vector<UCHAR> Urb(STREAM_URB_BYTES);
    std::vector<UCHAR> Buffer(ENGINE_TRANSFER_BUFFER_BYTES);
    Request.Urb = reinterpret_cast<PURB>(Urb.data());
    Request.TransferBuffer = Buffer.data();
    ULONG64 Frame = 0;
    for (ULONG ms = 0; ms < 7; ms++) {
        struct _URB_ISOCH_TRANSFER &Iso = Request.Urb->UrbIsochronousTransfer;
        Iso.NumberOfPackets = 8;
        for (ULONG i = 0; i < 8; i++) {
            for (ULONG f = 0; f < 6; f++) {
                PackCounterFrame(Buffer.data() + 156 * i + 6 * f, Frame++);
            }
            Iso.IsoPacket[i].Length = 36;
        }
        KhRunAtIrql(DISPATCH_LEVEL, [&] { CaptureCopyIn(H->Engine, ENGINE_DIRECTION_CAPTURE, &Request); });
        EXPECT_EQ(Request.FramesThisUrb, 48u);
    }

    EXPECT_EQ(RingFill(&H->Engine->CaptureBlockRing), 8u);
    EXPECT_EQ(H->Engine->CapturePositionFrames, 0u);
    PLONG Blocks = static_cast<PLONG>(H->Engine->CaptureBlockStorage);
    for (ULONG64 f = 0; f < 256; f++) {
        ASSERT_EQ(Blocks[2 * f], CounterSample24(f, 0)) << "frame " << f;
        ASSERT_EQ(Blocks[2 * f + 1], CounterSample24(f, 1)) << "frame " << f;
    }
}

/* Frames cross between wire and blocks as whole 8-byte words, but nothing
 * past a URB's frames is read or written: an IN packet that ends the
 * transfer buffer (the buffer here is exactly that long, so a sanitizer
 * sees any read past it), and OUT frames past the queued blocks, which
 * RenderCopyOut leaves as they are (StreamBuildUrb zeroed them; here they
 * carry a marker). The byte below the 24 bits is dropped on the way out. */
TEST_F(StreamingTest, PackAndUnpackStayInsideTheUrbsFrames)
{
    Start(48000, 32);

    ISO_REQUEST In = *Capture()->Requests[0];
    std::vector<UCHAR> InUrb(STREAM_URB_BYTES);
    std::vector<UCHAR> InBuffer(ENGINE_TRANSFER_BUFFER_BYTES);
    In.Urb = reinterpret_cast<PURB>(InUrb.data());
    In.TransferBuffer = InBuffer.data();
    struct _URB_ISOCH_TRANSFER &Iso = In.Urb->UrbIsochronousTransfer;
    Iso.NumberOfPackets = 8;
    for (ULONG f = 0; f < 26; f++) {
        PackCounterFrame(InBuffer.data() + 7 * 156 + 6 * f, f);
    }
    Iso.IsoPacket[7].Length = 156;
    KhRunAtIrql(DISPATCH_LEVEL, [&] { CaptureCopyIn(H->Engine, ENGINE_DIRECTION_CAPTURE, &In); });
    ASSERT_EQ(H->Engine->CapturePositionFrames, 26u);
    PLONG Building = static_cast<PLONG>(H->Engine->CaptureBlockStorage);
    for (ULONG f = 0; f < 26; f++) {
        ASSERT_EQ(Building[2 * f], CounterSample24(f, 0)) << "frame " << f;
        ASSERT_EQ(Building[2 * f + 1], CounterSample24(f, 1)) << "frame " << f;
    }

    std::vector<LONG> Block(32 * 2);
    for (ULONG f = 0; f < 32; f++) {
        Block[2 * f] = CounterSample24(f, 0) | 0x5A;
        Block[2 * f + 1] = CounterSample24(f, 1) | 0xA5;
    }
    ASSERT_EQ(RingWrite(&H->Engine->RenderBlockRing, Block.data(), 1), 1u);
    ISO_REQUEST Out = *Render()->Requests[0];
    std::vector<UCHAR> Wire(48 * 6, 0xEE);
    Out.TransferBuffer = Wire.data();
    Out.FramesThisUrb = 48;
    Out.FramesNextUrb = 48;
    KhRunAtIrql(DISPATCH_LEVEL, [&] { RenderCopyOut(H->Engine, ENGINE_DIRECTION_RENDER, &Out); });
    for (ULONG f = 0; f < 48; f++) {
        UCHAR Expected[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        if (f < 32) {
            PackCounterFrame(Expected, f);
        }
        ASSERT_TRUE(std::equal(Expected, Expected + 6, Wire.begin() + 6 * f)) << "frame " << f;
    }
    EXPECT_EQ(RingFill(&H->Engine->RenderBlockRing), 0u);
}

TEST_F(StreamingTest, RenderSendsSilenceUntilMixedThenClientAudioIntact)
{
    Start(44100, 64);
    ClientRing Playback;
    H->Attach(CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, Playback);
    ULONG64 Pushed = Playback.Push(4000, CounterSample24, 0);

    std::vector<UCHAR> Wire;
    ULONG SilentUrbs = 0;
    for (ULONG ms = 0; ms < 60; ms++) {
        ASSERT_TRUE(CompleteIn({5, 6, 5, 6, 5, 6, 5, 6}));
        ASSERT_TRUE(CompleteOut());
    }
    for (const SUBMITTED_URB &Urb : SubmittedOn(OutPipe)) {
        bool Silent = std::all_of(Urb.OutBytes.begin(), Urb.OutBytes.end(), [](UCHAR b) { return b == 0; });
        if (Wire.empty() && Silent) {
            SilentUrbs++;
            continue;
        }
        Wire.insert(Wire.end(), Urb.OutBytes.begin(), Urb.OutBytes.end());
    }
    /* Four URBs were started silent; the completion of the first found no
     * block and sent silence once more while asking for a mix. */
    EXPECT_EQ(SilentUrbs, 5u);
    ASSERT_GE(Wire.size(), 6u * 2000);
    ASSERT_LE(Wire.size() / 6, Pushed);
    for (ULONG64 f = 0; f < Wire.size() / 6; f++) {
        UCHAR Expected[6];
        PackCounterFrame(Expected, f);
        ASSERT_TRUE(std::equal(Expected, Expected + 6, Wire.begin() + 6 * f)) << "frame " << f;
    }
}

TEST_F(StreamingTest, UrbsLongerThanABlockMixWhatTheyOwe)
{
    /* 192 kHz: 192-frame URBs against 80-frame blocks. */
    Start(192000, 80);
    ASSERT_EQ(H->Engine->RenderBlockRing.Capacity, 8u);
    auto Mixed = [&] { return H->Engine->RenderBlockRing.WriteIndex; };

    RunMs(1, 24); /* the first completion finds nothing mixed: silence, asks */
    EXPECT_EQ(Mixed(), 0u);
    EXPECT_EQ(H->Engine->RenderNeedsData, 1u);

    RunMs(1, 24);
    EXPECT_EQ(Mixed(), 3u) << "owed 192, 112, 32";
    EXPECT_EQ(H->Engine->OwedRenderFrames, -48);

    RunMs(1, 24);
    EXPECT_EQ(Mixed(), 5u) << "owed 144, 64";
    EXPECT_EQ(H->Engine->OwedRenderFrames, -16);
}

struct OUTCOME_CASE {
    const char *Name;
    ULONG Direction;
    NTSTATUS IrpStatus;
    USBD_STATUS UrbStatus;
    USBD_STATUS PacketStatus; /* of packet 3 */
    ULONG ErrorCount;
    BOOLEAN CancelFlag;
    bool Resubmitted;
};

TEST_F(StreamingTest, UrbOutcomeTable)
{
    constexpr ULONG C = ENGINE_DIRECTION_CAPTURE, R = ENGINE_DIRECTION_RENDER;
    const OUTCOME_CASE Cases[] = {
        {"capture ok", C, STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0, FALSE, true},
        {"capture CRC packet", C, STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_CRC, 1, FALSE, true},
        {"capture not responding", C, STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_DEV_NOT_RESPONDING, 1, FALSE, false},
        {"capture transaction error", C, STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_XACT_ERROR, 1, FALSE, false},
        {"capture device gone packet", C, STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_DEVICE_GONE, 1, FALSE, false},
        {"capture cancelled before hardware", C, STATUS_CANCELLED, USBD_STATUS_CANCELED, USBD_STATUS_NOT_ACCESSED_BY_HW, 8, FALSE, true},
        {"capture cancelled after hardware", C, STATUS_CANCELLED, USBD_STATUS_CANCELED, USBD_STATUS_SUCCESS, 0, FALSE, false},
        {"capture request failed, not accessed", C, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_NOT_ACCESSED_BY_HW, 8, FALSE, false},
        {"capture device not connected", C, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, USBD_STATUS_DEVICE_GONE, 8, FALSE, false},
        {"capture IRP cancel flag", C, STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0, TRUE, false},
        {"render ok", R, STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0, FALSE, true},
        {"render transaction error packet", R, STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_XACT_ERROR, 1, FALSE, true},
        {"render request failed, not accessed", R, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_NOT_ACCESSED_BY_HW, 8, FALSE, true},
        {"render cancelled before hardware", R, STATUS_CANCELLED, USBD_STATUS_CANCELED, USBD_STATUS_NOT_ACCESSED_BY_HW, 8, FALSE, true},
        {"render stall", R, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, USBD_STATUS_NOT_ACCESSED_BY_HW, 8, FALSE, false},
        {"render device not connected", R, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, USBD_STATUS_DEVICE_GONE, 8, FALSE, false},
    };
    for (const OUTCOME_CASE &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        Start(48000, 64);
        USBD_PIPE_HANDLE Pipe = Case.Direction == C ? InPipe : OutPipe;
        PISO_STREAM Stream = Case.Direction == C ? Capture() : Render();
        LONG InFlight = Stream->InFlightCount;
        ULONG Submitted = Bus->SubmittedCount();

        ASSERT_TRUE(Bus->CompleteOldest(Pipe, Case.IrpStatus, [&](PIRP Irp, PURB Urb) {
            struct _URB_ISOCH_TRANSFER &Iso = Urb->UrbIsochronousTransfer;
            Iso.Hdr.Status = Case.UrbStatus;
            Iso.ErrorCount = Case.ErrorCount;
            Iso.IsoPacket[3].Status = Case.PacketStatus;
            Irp->Cancel = Case.CancelFlag;
        }));

        EXPECT_EQ(Bus->SubmittedCount() - Submitted, Case.Resubmitted ? 1u : 0u);
        EXPECT_EQ(Stream->InFlightCount, Case.Resubmitted ? InFlight : InFlight - 1);
        EXPECT_EQ(Bus->Queued(Pipe), static_cast<size_t>(Stream->InFlightCount));
    }
}

TEST_F(StreamingTest, AStreamWhoseUrbsAllEndStaysWithNothingInFlight)
{
    Start(48000, 64);
    while (Bus->CompleteOldest(InPipe, STATUS_DEVICE_NOT_CONNECTED)) {
    }
    while (Bus->CompleteOldest(OutPipe, STATUS_DEVICE_NOT_CONNECTED)) {
    }
    EXPECT_EQ(Capture()->InFlightCount, 0);
    EXPECT_EQ(Render()->InFlightCount, 0);
    EXPECT_EQ(H->Engine->CaptureRunning, 0u);
    EXPECT_EQ(H->Engine->RenderRunning, 0u);
    EXPECT_EQ(KeReadStateEvent(&Capture()->StopEvent), 1);

    /* Every URB ended within the stall: the stop's first wait returns at once. */
    /* Waiting for them would take the forty waits of 100 ms. */
    auto Begin = std::chrono::steady_clock::now();
    EngineStopStreaming(H->Engine);
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, 2000ms);
    EXPECT_EQ(Capture(), nullptr);
    EXPECT_EQ(Render(), nullptr);
}

TEST_F(StreamingTest, StopCancelsUrbsInFlightAndKeepsTheIrpsForTheNextStart)
{
    Start(48000, 64, 4);
    RunMs(5);
    PIRP Irps[2][10];
    RtlCopyMemory(Irps, H->Engine->IrpTable, sizeof(Irps));

    /* A process rewrote the URB count in the MeterBlock meanwhile: the stop
     * still frees all four render requests. */
    H->Meter->UsbBufferCount = 2;
    /* Waiting for them would take the forty waits of 100 ms. */
    auto Begin = std::chrono::steady_clock::now();
    EngineStopStreaming(H->Engine);
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, 2000ms);
    EXPECT_EQ(Bus->Queued(InPipe) + Bus->Queued(OutPipe), 0u);
    EXPECT_EQ(H->Engine->Stopping, 1u);
    EXPECT_EQ(H->Engine->Streaming, 0u);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_USB).Blocks, 4u) << "only block rings, schedule and loopback pool remain";
    EXPECT_EQ(RtlCompareMemory(Irps, H->Engine->IrpTable, sizeof(Irps)), sizeof(Irps));

    /* A count past the table's row is held to ten. */
    H->Meter->UsbBufferCount = 12;
    ASSERT_EQ(EnginePrepareBuffers(H->Engine), STATUS_SUCCESS);
    ASSERT_EQ(EngineStartStreams(H->Engine), STATUS_SUCCESS);
    EXPECT_EQ(Render()->InFlightCount, 10);
    EXPECT_EQ(H->Engine->IrpTable[ENGINE_DIRECTION_CAPTURE][0], Irps[ENGINE_DIRECTION_CAPTURE][0]);
    EXPECT_EQ(H->Engine->IrpTable[ENGINE_DIRECTION_RENDER][3], Irps[ENGINE_DIRECTION_RENDER][3]);
    RunMs(3);
}

TEST_F(StreamingTest, StopWaitsForUrbsTheBusHasNotGivenBack)
{
    Start(48000, 64, 2);
    Bus->HoldCancelled(true);

    auto Stop = std::async(std::launch::async, [&] {
        KhSetThreadIrql(PASSIVE_LEVEL);
        EngineStopStreaming(H->Engine);
    });
    /* 40 waits of 100 ms pass; the bus still holds the cancelled URBs, so
     * nothing it may still write is freed. */
    EXPECT_EQ(Stop.wait_for(4500ms), std::future_status::timeout);
    EXPECT_EQ(Bus->Held(), 2u) << "render first; capture is stopped after render";
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_USB).Blocks, 4u + 2 + 2 * (10 + 2))
        << "both streams with their requests and URBs are still there";

    Bus->HoldCancelled(false);
    Bus->ReleaseHeld();
    EXPECT_EQ(Stop.wait_for(1000ms), std::future_status::ready);
    EXPECT_EQ(Render(), nullptr);
    EXPECT_EQ(Capture(), nullptr);
    EXPECT_TRUE(KhLogContains("URBs still held by the bus"));
}

TEST_F(StreamingTest, StopOfARenderStreamThatNeverHadAUrbWaitsTheFortyWaits)
{
    /* A URB count of 0 starts a render stream with nothing in flight; its
     * stop event is never set. */
    Start(48000, 64, 0);
    ASSERT_NE(Render(), nullptr);
    EXPECT_EQ(Render()->InFlightCount, 0);

    auto Begin = std::chrono::steady_clock::now();
    EngineStopStream(H->Engine, Render());
    H->Engine->RenderStream = nullptr;
    /* Forty timed waits of 100 ms: at least 4 s, and then it gives up (a
     * loaded computer may stretch each wait, so the bound above is loose). */
    auto Took = std::chrono::steady_clock::now() - Begin;
    EXPECT_GE(Took, 4000ms);
    EXPECT_LT(Took, 20000ms);
}

TEST_F(StreamingTest, UrbsWhoseCompletionRoutineCannotBeSetAreNotCounted)
{
    /* At start: no URB goes out, the capture stream is freed and render is
     * not started. */
    H->Configure(48000, 64);
    ASSERT_EQ(EnginePrepareBuffers(H->Engine), STATUS_SUCCESS);
    KH_FAULT_PLAN Plan;
    Plan.FailTag = 'xCoI';
    KhFaultArm(Plan);
    EXPECT_FALSE(NT_SUCCESS(EngineStartStreams(H->Engine)));
    KhFaultDisarm();
    EXPECT_EQ(Capture(), nullptr);
    EXPECT_EQ(Render(), nullptr);
    EXPECT_EQ(Bus->SubmittedCount(), 0u);

    /* In a completion: the URB is not resubmitted and no longer counts, so
     * the stop does not wait for it. */
    ASSERT_EQ(EngineStartStreams(H->Engine), STATUS_SUCCESS);
    KhFaultArm(Plan);
    ASSERT_TRUE(CompleteIn({6, 6, 6, 6, 6, 6, 6, 6}));
    ASSERT_TRUE(CompleteOut());
    KhFaultDisarm();
    EXPECT_EQ(Capture()->InFlightCount, 9);
    EXPECT_EQ(Render()->InFlightCount, 3);
    EXPECT_EQ(Bus->Queued(InPipe), 9u);

    /* Waiting for them would take the forty waits of 100 ms. */
    auto Begin = std::chrono::steady_clock::now();
    EngineStopStreaming(H->Engine);
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, 2000ms);
}

TEST_F(StreamingTest, AsioSwitchesAndPeriodNotificationsFollowTheFramesMoved)
{
    KEVENT AsioEvent, RenderPeriod, CapturePeriod;
    KeInitializeEvent(&AsioEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&RenderPeriod, NotificationEvent, FALSE);
    KeInitializeEvent(&CapturePeriod, NotificationEvent, FALSE);
    CoreSetEventSlot(H->Core, CONTROL_EVENT_BUFFER_SWITCH, &AsioEvent);
    CoreRegisterPeriodNotification(H->Core, ENGINE_DIRECTION_RENDER, 0, &RenderPeriod, 96);
    CoreRegisterPeriodNotification(H->Core, ENGINE_DIRECTION_CAPTURE, 0, &CapturePeriod, 144);

    Start(48000, 128);
    H->Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER] = 1;
    H->Meter->AsioWatchdog = 20;

    /* The render accumulator starts at N: the first processed OUT
     * completion switches at once, with the frames of whole periods. */
    RunMs(1);
    EXPECT_EQ(KeReadStateEvent(&AsioEvent), 1);
    EXPECT_EQ(H->Engine->LastSwitchQuotient, 1);
    EXPECT_EQ(H->Meter->AsioFrames, 128u);
    EXPECT_EQ(H->Meter->AsioWatchdog, 19);
    KeClearEvent(&AsioEvent);

    /* 48 frames per URB: the next switch comes when 128 more are due. */
    ULONG Switches = 0, RenderSignals = 0, CaptureSignals = 0;
    for (ULONG ms = 0; ms < 24; ms++) {
        RunMs(1);
        Switches += KeReadStateEvent(&AsioEvent);
        RenderSignals += KeReadStateEvent(&RenderPeriod);
        CaptureSignals += KeReadStateEvent(&CapturePeriod);
        KeClearEvent(&AsioEvent);
        KeClearEvent(&RenderPeriod);
        KeClearEvent(&CapturePeriod);
    }
    EXPECT_EQ(Switches, 24u * 48 / 128);
    EXPECT_EQ(H->Meter->AsioFrames, 128u + 24 * 48 / 128 * 128);
    EXPECT_EQ(RenderSignals, 24u * 48 / 96);
    EXPECT_EQ(CaptureSignals, 24u * 48 / 144);

    /* Capture switches only while the ASIO client records, once per
     * completion; idle, its count waits at one period instead of growing. */
    EXPECT_EQ(H->Engine->CaptureFrameAccumulator, 128);
    H->Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE] = 1;
    H->Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER] = 0;
    H->Engine->RenderFrameAccumulator = -1000000; /* keep render switches out of the count */
    RunMs(1);
    EXPECT_EQ(KeReadStateEvent(&AsioEvent), 1) << "128 + 48 frames";
    EXPECT_EQ(H->Engine->CaptureFrameAccumulator, 48);
    EXPECT_EQ(H->Meter->AsioFrames, 0u) << "an ASIO client that records reads no AsioFrames";
}

TEST(ControlCorePeriod, SignalsOncePerCallAndCarriesTheRemainder)
{
    KhReset();
    CONTROL_CORE Core{};
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    CoreRegisterPeriodNotification(&Core, ENGINE_DIRECTION_RENDER, 0, &Event, 480);
    for (ULONG Urb = 1; Urb <= 5; Urb++) {
        CoreNotifyRenderPeriod(&Core, 100);
        EXPECT_EQ(KeReadStateEvent(&Event), Urb == 5 ? 1 : 0) << "URB " << Urb;
    }
    EXPECT_EQ(Core.PeriodNotifications[ENGINE_DIRECTION_RENDER][0].FramesAccumulated, 20u);

    /* A backlog drains one signal per call. */
    KeClearEvent(&Event);
    CoreNotifyRenderPeriod(&Core, 2000);
    EXPECT_EQ(Core.PeriodNotifications[ENGINE_DIRECTION_RENDER][0].FramesAccumulated, 2020u - 480);
    CoreRegisterPeriodNotification(&Core, ENGINE_DIRECTION_RENDER, 0, nullptr, 0);
    KeClearEvent(&Event);
    CoreNotifyRenderPeriod(&Core, 2000);
    EXPECT_EQ(KeReadStateEvent(&Event), 0);
    KhReset();
}

} // namespace
