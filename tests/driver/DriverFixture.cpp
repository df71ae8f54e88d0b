/*
 * DriverFixture.cpp - the driver tests' machine (see DriverFixture.h).
 *
 * Host test code on the stand-in kernel.
 */
#include "DriverFixture.h"

// Data holds two interleaved LONG samples per frame, so the default 4096 frames give 8192
// elements; Data is sized in the initializer list because the header built next points into it.
StreamRing::StreamRing(ULONG CapacityFrames) : Data(2 * CapacityFrames)
{
    // Each frame is 2 * sizeof(LONG) bytes and the capacity is counted in frames; the header keeps
    // Data.data(), so Data must not be resized while the ring is in use.
    RingInit(&Header, 2 * sizeof(LONG), CapacityFrames, Data.data(), 2, 3, TRUE);
    // A synchronization (auto-reset) event that starts unsignalled; StartStreams hands it to the
    // miniport as the direction's period notification.
    KeInitializeEvent(&Period, SynchronizationEvent, FALSE);
}

PanelProcess::PanelProcess(tavik::machine::Machine &Machine, const std::string &Name)
    : Port(Machine.connectProcess(Name))
{
    // Only the first control interface path is opened; with none, Device stays nullptr and
    // Opened() reports false.
    std::vector<std::u16string> Paths = Port->deviceInterfaces(GUID_DEVINTERFACE_USB_CONTROL);
    if (!Paths.empty()) {
        Port->openDevice(Paths.front(), GENERIC_READ | GENERIC_WRITE, &Device);
    }
}

HANDLE PanelProcess::RegisterNotifyEvent()
{
    HANDLE Event = Port->createEvent(false, false);
    CONTROL_REQUEST Request{};
    Request.Category = CONTROL_CATEGORY_PANEL;
    Request.Command = CONTROL_PANEL_SET_NOTIFY_EVENT;
    // The event handle travels as a 64-bit integer field of the request.
    Request.EventHandle = reinterpret_cast<ULONG64>(Event);
    ULONG Bytes = 0;
    // The same Request buffer serves as input and output; EXPECT rather than ASSERT lets the event
    // be returned even when the call fails.
    EXPECT_EQ(Port->deviceIoControl(Device, IOCTL_USB_CONTROL_REQUEST, &Request, sizeof(Request), &Request,
                                    sizeof(Request), &Bytes),
              STATUS_SUCCESS);
    return Event;
}

void DriverTest::SetUp()
{
    InstrumentMachineTest::SetUp();
    tavik::machine::InstrumentMachine::Options Options;
    Options.instrumentDriver = tavik::machine::ModuleBinding(kDriverService, TAVIKDRV_MODULE_PATH);
    Options.childDriver = {kMiniportService, MiniportFixtureDriverEntry, {}, tavik::machine::kMediaClassGuid,
                           {kMiniportTag}};
    // Boot asserts that the instrument node started and records Instance, which Fdo() and every
    // accessor built on it need.
    MakeMachine("tavik-driver", std::move(Options));
    Boot();
}

void DriverTest::TearDown()
{
    /* The driver's own diagnostics report no error in these runs. */
    for (const KH_LOG_LINE &Line : KhLogLines()) {
        // rfind with position 0 is a prefix test, so only error-level lines that begin with the
        // driver's own prefix fail the test.
        EXPECT_FALSE(Line.Level == DPFLTR_ERROR_LEVEL && Line.Text.rfind("TavikDRV: ", 0) == 0) << Line.Text;
    }
    // The machine is shut down first, so the unload line and the per-tag block counts below are
    // read after the driver is gone.
    Shutdown();
    /* The machine took the device away: TavikDRV unloaded and left no
     * block of any of its tags. */
    EXPECT_TRUE(KhLogContains("DRV DriverUnload >>>>>>\n"));
    for (ULONG Tag : kDriverTags) {
        EXPECT_EQ(KhPoolTagStats(Tag).Blocks, 0u) << KhTagText(Tag);
    }
    InstrumentMachineTest::TearDown();
}

void DriverTest::Boot()
{
    BootMachine();
    auto Node = InstrumentNode();
    // An ASSERT here returns from Boot only, leaving Instance empty for the caller.
    ASSERT_TRUE(Node.has_value());
    ASSERT_EQ(Node->State, KH_DEVNODE_STATE::Started);
    Instance = Node->InstancePath;
}

void DriverTest::Shutdown()
{
    ShutdownMachine();
}

PDEVICE_OBJECT DriverTest::Fdo() const
{
    auto Node = Machine->device(Instance);
    // The FDO is the top of the stack attached to the node's PDO; nullptr when the node is gone or
    // has no PDO, and Extension() dereferences it unchecked.
    return Node.has_value() && Node->Pdo != nullptr ? IoGetAttachedDevice(Node->Pdo) : nullptr;
}

size_t DriverTest::EnabledControlInterfaces() const
{
    return KhDeviceInterfaces(&GUID_DEVINTERFACE_USB_CONTROL, TRUE).size();
}

void DriverTest::StartStreams(StreamRing &Render, StreamRing &Capture, ULONG PeriodFrames)
{
    /* Half a second of a quiet square wave waits in the render ring. */
    std::vector<LONG> Frames(2 * 2048);
    for (size_t i = 0; i < Frames.size(); i++) {
        // i / 96 flips every 96 samples, that is every 48 frames; 0x10000000 is 2^28, one eighth
        // of 32-bit full scale.
        Frames[i] = (i / 96) % 2 == 0 ? 0x10000000 : -0x10000000;
    }
    // The render data is queued before the ring is registered, so the first period already has
    // frames to play.
    RingWrite(&Render.Header, Frames.data(), 2048);

    // Relies on render and capture being adjacent direction values; each direction registers its
    // ring, then its period event.
    for (ULONG Direction = ENGINE_DIRECTION_RENDER; Direction <= ENGINE_DIRECTION_CAPTURE; Direction++) {
        StreamRing &Ring = Direction == ENGINE_DIRECTION_RENDER ? Render : Capture;
        CTLMSG_RING_INFO RingInfo = {Direction, 0, 0, 2, &Ring.Header, 1, 0};
        MiniportMessage(CTLMSG_REGISTER_RING, &RingInfo);
        // The default of 480 frames is 10 ms at the 48000 Hz the machine starts at.
        CTLMSG_EVENT_INFO EventInfo = {Direction, PeriodFrames, 0, 0, &Ring.Period};
        MiniportMessage(CTLMSG_REGISTER_NOTIFICATION, &EventInfo);
    }
    // Channels start only after both directions are fully registered.
    for (ULONG Direction = ENGINE_DIRECTION_RENDER; Direction <= ENGINE_DIRECTION_CAPTURE; Direction++) {
        CTLMSG_CHANNEL_INFO Channels = {Direction, 0, 0, 2};
        MiniportMessage(CTLMSG_START_CHANNELS, &Channels);
    }
}

IO_STATUS_BLOCK DriverTest::SendPnp(PDEVICE_OBJECT Device, UCHAR Minor,
                                    const std::function<void(PIO_STACK_LOCATION)> &Setup, NTSTATUS InitialStatus)
{
    return KhSendIrpSynchronous(
        Device,
        [&](PIO_STACK_LOCATION Stack) {
            // Major and minor are set before Setup runs, so Setup fills the parameters and can
            // still override either.
            Stack->MajorFunction = IRP_MJ_PNP;
            Stack->MinorFunction = Minor;
            if (Setup) {
                Setup(Stack);
            }
        },
        InitialStatus);
}
