/*
 * FaultFixture.cpp - set-up, clients and checks of the fault matrix.
 *
 * Host test code on the stand-in kernel.
 */
#include "FaultFixture.h"

#include <unistd.h>

// KernelTest is set up before violations go into record mode, so the verifier reports them to
// TakeViolationText instead of aborting. The machine's state folder is named from the process id,
// the suite and the test, for example
// tavik-fault-4711-ConcurrentControlTest-TwoProcessesSetTheBufferSize, so that concurrent test
// processes and separate tests never share registry state.
void FaultTest::SetUp()
{
    KernelTest::SetUp();
    RecordViolations();
    const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
    M = std::make_unique<tavik::fault::FaultMachine>(std::filesystem::temp_directory_path() /
                                                    ("tavik-fault-" + std::to_string(getpid()) + "-" +
                                                     Info->test_suite_name() + "-" + Info->name()));
}

// Shutdown runs while M still exists. The folder path is copied before M.reset() because
// StateFolder() returns a reference into the machine's options, which would dangle afterwards.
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
    // The view lives in the panel's process, so the pointer is cleared before that process ends.
    // The ASIO key and buffer address likewise refer to the ended ASIO process.
    PanelView = nullptr;
    Panel.reset();
    Asio.reset();
    AsioKey = AsioBuffer = 0;
}

void FaultTest::Shutdown()
{
    // DetachWaveRings returns at once when no rings were attached. Client processes then end
    // before the machine shuts down, which the machine requires.
    DetachWaveRings();
    EndClients();
    M->Shutdown();
}

void FaultTest::UnplugWithClients()
{
    // Unlike Shutdown, the cable goes while the client processes still hold their handles and
    // views. waitIdle lets the pending removal finish after EndClients closes them.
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
    ASSERT_EQ(tavik::fault::StartAsioStream(*Asio, &AsioKey, &AsioBuffer), STATUS_SUCCESS);
}

HANDLE FaultTest::RegisterAsioSwitchEvent()
{
    HANDLE Switch = nullptr;
    EXPECT_EQ(tavik::fault::RegisterAsioSwitchEvent(*Asio, &Switch), STATUS_SUCCESS);
    return Switch;
}

/* TavikWDM's messages for one stereo stream of each direction. */
void FaultTest::AttachWaveRings()
{
    // The rings are registered before their channels start, and DetachWaveRings undoes both in the
    // reverse order.
    ASSERT_TRUE(M->QueryDirectInterface(&Direct));
    RegisterWaveRings(TRUE);
    SendWaveChannels(CTLMSG_START_CHANNELS);
}

void FaultTest::DetachWaveRings()
{
    // A null dispatch routine means nothing is attached. This makes a second call, or a call after
    // a failed query, do nothing.
    if (Direct.MessageDisPatch == nullptr) {
        return;
    }
    SendWaveChannels(CTLMSG_STOP_CHANNELS);
    RegisterWaveRings(FALSE);
    Direct = CONTROL_DIRECT_INTERFACE{};
}

void FaultTest::RegisterWaveRings(BOOLEAN Register)
{
    // With FALSE both rings are passed as null, which withdraws them.
    tavik::fault::RegisterWaveRings(Direct, Register ? &Playback.Ring : nullptr, Register ? &Recording.Ring : nullptr);
}

void FaultTest::SendWaveChannels(ULONG Code)
{
    tavik::fault::SendWaveChannels(Direct, Code);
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
    // Block is reused as both the playback source and the recording sink, so playback is fed
    // whatever the last drain left in it.
    std::vector<LONG> Block(2 * 512);
    // Each pass steps two frames, so an odd count rounds up: Run(5) makes three passes and six
    // frames.
    for (ULONG Done = 0; Done < Frames; Done += 2) {
        ULONG Free = Playback.Ring.Capacity - RingFill(&Playback.Ring);
        // The write is capped at the ring's free space and at Block's 512 frames, so RingWrite
        // never meets a full ring.
        RingWrite(&Playback.Ring, Block.data(), Free < 512 ? Free : 512);
        M->Bus().step(2);
        // Drains the recording ring completely, 512 frames at a time, until RingRead returns 0.
        while (RingRead(&Recording.Ring, Block.data(), 512) != 0) {
        }
    }
}

void FaultTest::ExpectStreaming(const std::string &When)
{
    SCOPED_TRACE(When);
    PUSB_AUDIO_ENGINE E = Engine();
    // In this void method, ASSERT_NE returns early, so the packet and URB checks are skipped when
    // no engine is started.
    ASSERT_NE(E, nullptr) << "no started engine";
    uint64_t InBefore = Device().streamStats(tavik::instrument::kInEndpoint).packets;
    uint64_t OutBefore = Device().streamStats(tavik::instrument::kOutEndpoint).packets;
    Run(20);
    // Twenty frames at eight packets each means exactly 160 new packets per endpoint; any dropped
    // microframe shows as a shortfall.
    EXPECT_EQ(Device().streamStats(tavik::instrument::kInEndpoint).packets - InBefore, 8u * 20);
    EXPECT_EQ(Device().streamStats(tavik::instrument::kOutEndpoint).packets - OutBefore, 8u * 20);
    EXPECT_EQ(tavik::fault::CaptureUrbsInFlight(E), static_cast<LONG>(ENGINE_URBS_PER_DIRECTION));
    EXPECT_EQ(tavik::fault::RenderUrbsInFlight(E), static_cast<LONG>(Meter()->UsbBufferCount));
}

void FaultTest::ExpectUnloadedAndBackInFull()
{
    EXPECT_FALSE(M->Machine().driverStats(u"TavikDRV").loaded);
    EXPECT_EQ(TakeViolationText(), "");
    // UnplugWithClients already ended the earlier clients, so StartClients opens fresh ones
    // against the new device.
    M->PlugIn();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    ExpectStreaming("the device back");
}

std::string FaultTest::TakeViolationText()
{
    std::string Text;
    // TakeViolations clears the record, and each violation becomes one line of the form Name:
    // report.
    for (const KH_VIOLATION_RECORD &V : TakeViolations()) {
        Text += std::string(KhViolationName(V.Kind)) + ": " + V.Report + "\n";
    }
    return Text;
}
