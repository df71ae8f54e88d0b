/*
 * FaultFixture.cpp - set-up, clients and checks of the fault matrix.
 *
 * Host test code on the stand-in kernel.
 */
#include "FaultFixture.h"

#include <unistd.h>

#include <cstring>

void FaultTest::SetUp()
{
    KernelTest::SetUp();
    RecordViolations();
    const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
    M = std::make_unique<tavik::fault::FaultMachine>(std::filesystem::temp_directory_path() /
                                                    ("tavik-fault-" + std::to_string(getpid()) + "-" +
                                                     Info->test_suite_name() + "-" + Info->name()));
}

void FaultTest::TearDown()
{
    Shutdown();
    std::filesystem::path Folder = M->StateFolder();
    M.reset();
    std::filesystem::remove_all(Folder);
    KernelTest::TearDown();
}

void FaultTest::EndClients()
{
    PanelView = nullptr;
    Panel.reset();
    Asio.reset();
    AsioKey = AsioBuffer = 0;
}

void FaultTest::Shutdown()
{
    DetachWaveRings();
    EndClients();
    M->Shutdown();
}

void FaultTest::UnplugWithClients()
{
    DetachWaveRings();
    M->Unplug();
    EndClients();
    M->Machine().waitIdle();
}

void FaultTest::OpenPanelWithView()
{
    Panel = std::make_unique<ControlClient>(M->Machine(), "TavikPan");
    ASSERT_TRUE(Panel->Opened());
    PanelView = Panel->MapMeters(CONTROL_CATEGORY_PANEL);
    ASSERT_NE(PanelView, nullptr);
}

void FaultTest::StartAsioStream()
{
    Asio = std::make_unique<ControlClient>(M->Machine(), "AsioHost");
    ASSERT_TRUE(Asio->Opened());
    ASSERT_NE(Asio->MapMeters(CONTROL_CATEGORY_ASIO, &AsioKey), nullptr);

    /* Four rings back to back: render 0 and 1, capture 0 and 1. */
    CONTROL_REQUEST Alloc = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
    Alloc.BufferBytes = 4 * ASIO_RING_BYTES;
    Alloc.ResultAddress = reinterpret_cast<ULONG64>(&AsioBuffer);
    Alloc.AsioClientKey = AsioKey;
    ASSERT_EQ(Asio->Send(Alloc), STATUS_SUCCESS);
    ASSERT_NE(AsioBuffer, 0u);

    for (ULONG k = 0; k < 4; k++) {
        auto *Ring = reinterpret_cast<PASIO_CHANNEL_RING>(AsioBuffer + k * ASIO_RING_BYTES);
        memset(Ring, 0, ASIO_RING_DATA_OFFSET);
        Ring->Capacity = ASIO_RING_CAPACITY;
        Ring->IndexMask = 2 * ASIO_RING_CAPACITY - 1;
        Ring->SlotMask = ASIO_RING_CAPACITY - 1;
        Ring->ElementBytes = ASIO_RING_ELEMENT_BYTES;
        Ring->DataOffset = ASIO_RING_DATA_OFFSET;
        Ring->ClientData = reinterpret_cast<ULONG64>(Ring->Samples);

        CONTROL_REQUEST Set = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_CHANNEL_RING);
        Set.RingDirection = k / 2;
        Set.RingChannel = k % 2;
        Set.RingAddress = reinterpret_cast<ULONG64>(Ring);
        Set.RingFlag = 1;
        Set.AsioClientKey = AsioKey;
        ASSERT_EQ(Asio->Send(Set), STATUS_SUCCESS);
    }
    CONTROL_REQUEST Run = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RUN);
    Run.RenderBits = 0x3;
    Run.CaptureBits = 0x3;
    Run.OnOff = 1;
    ASSERT_EQ(Asio->Send(Run), STATUS_SUCCESS);
}

HANDLE FaultTest::RegisterAsioSwitchEvent()
{
    HANDLE Switch = Asio->CreateEvent();
    CONTROL_REQUEST SetEvent = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_EVENT);
    SetEvent.EventHandle10 = reinterpret_cast<ULONG64>(Switch);
    EXPECT_EQ(Asio->Send(SetEvent), STATUS_SUCCESS);
    return Switch;
}

/* TavikWDM's messages for one stereo stream of each direction. */
void FaultTest::AttachWaveRings()
{
    ASSERT_TRUE(M->QueryDirectInterface(&Direct));
    RegisterWaveRings(TRUE);
    SendWaveChannels(CTLMSG_START_CHANNELS);
}

void FaultTest::DetachWaveRings()
{
    if (Direct.MessageDisPatch == nullptr) {
        return;
    }
    SendWaveChannels(CTLMSG_STOP_CHANNELS);
    RegisterWaveRings(FALSE);
    Direct = CONTROL_DIRECT_INTERFACE{};
}

void FaultTest::RegisterWaveRings(BOOLEAN Register)
{
    for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
        CTLMSG_RING_INFO Info{};
        Info.Direction = Direction;
        Info.ChannelCount = 2;
        if (Register) {
            Info.Ring = Direction == ENGINE_DIRECTION_RENDER ? &Playback.Ring : &Recording.Ring;
        }
        Direct.MessageDisPatch(Direct.Core, CTLMSG_REGISTER_RING, &Info);
    }
}

void FaultTest::SendWaveChannels(ULONG Code)
{
    for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
        CTLMSG_CHANNEL_INFO Info{};
        Info.Direction = Direction;
        Info.ChannelCount = 2;
        Direct.MessageDisPatch(Direct.Core, Code, &Info);
    }
}

void FaultTest::StartClients()
{
    ASSERT_TRUE(M->Started());
    Device().setSource(tavik::instrument::makeCounterSource());
    ASSERT_NO_FATAL_FAILURE(OpenPanelWithView());
    ASSERT_NO_FATAL_FAILURE(StartAsioStream());
    ASSERT_NO_FATAL_FAILURE(AttachWaveRings());
}

void FaultTest::Run(ULONG Frames)
{
    std::vector<LONG> Block(2 * 512);
    for (ULONG Done = 0; Done < Frames; Done += 2) {
        ULONG Free = Playback.Ring.Capacity - RingFill(&Playback.Ring);
        RingWrite(&Playback.Ring, Block.data(), Free < 512 ? Free : 512);
        M->Bus().step(2);
        while (RingRead(&Recording.Ring, Block.data(), 512) != 0) {
        }
    }
}

void FaultTest::ExpectStreaming(const std::string &When)
{
    SCOPED_TRACE(When);
    PUSB_AUDIO_ENGINE E = Engine();
    ASSERT_NE(E, nullptr) << "no started engine";
    uint64_t InBefore = Device().streamStats(tavik::instrument::kInEndpoint).packets;
    uint64_t OutBefore = Device().streamStats(tavik::instrument::kOutEndpoint).packets;
    Run(20);
    EXPECT_EQ(Device().streamStats(tavik::instrument::kInEndpoint).packets - InBefore, 8u * 20);
    EXPECT_EQ(Device().streamStats(tavik::instrument::kOutEndpoint).packets - OutBefore, 8u * 20);
    EXPECT_EQ(tavik::fault::CaptureUrbsInFlight(E), static_cast<LONG>(ENGINE_URBS_PER_DIRECTION));
    EXPECT_EQ(tavik::fault::RenderUrbsInFlight(E), static_cast<LONG>(Meter()->UsbBufferCount));
}

void FaultTest::ExpectUnloadedAndBackInFull()
{
    EXPECT_FALSE(M->Machine().driverStats(u"TavikDRV").loaded);
    EXPECT_EQ(TakeViolationText(), "");
    M->PlugIn();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    ExpectStreaming("the device back");
}

std::string FaultTest::TakeViolationText()
{
    std::string Text;
    for (const KH_VIOLATION_RECORD &V : TakeViolations()) {
        Text += std::string(KhViolationName(V.Kind)) + ": " + V.Report + "\n";
    }
    return Text;
}
