/*
 * RemovalTests.cpp - the device or a client going away while audio runs:
 * the cable pulled in mid-stream with every client holding its views and
 * handles (surprise removal, the clients' releases, removal and unload),
 * the cable back before the clients let go, the cable pulled between a
 * completion's refill and its resubmission, and a client process ending
 * while its channels stream.
 */
#include "FaultFixture.h"

namespace {

class RemovalTest : public FaultTest {};

/* Pulls the cable from inside the first KeSetEvent of the event it is
 * attached to: here the ASIO buffer switch, which the completions signal
 * after their refill and before they send their URB again. */
struct CABLE_PULL_SIGNAL : KEVENT_HOST_SIGNAL {
    tavik::usb::UsbBus *Bus = nullptr;
    bool Pulled = false;
};

void PullCableOnSet(PKEVENT_HOST_SIGNAL Self, PKEVENT)
{
    auto *Signal = static_cast<CABLE_PULL_SIGNAL *>(Self);
    if (!Signal->Pulled) {
        Signal->Pulled = true;
        Signal->Bus->unplug();
    }
}

TEST_F(RemovalTest, CablePulledInMidStreamThenRemoveUnloadAndANewArrival)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    HANDLE Removal = Panel->CreateEvent(true);
    CONTROL_REQUEST SetRemoval = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_REMOVAL_EVENT);
    SetRemoval.EventHandle = reinterpret_cast<ULONG64>(Removal);
    ASSERT_EQ(Panel->Send(SetRemoval), STATUS_SUCCESS);
    Run(50);

    /* TavikWDM's child goes first, then the device, with URBs in flight
     * and both user processes holding handles and views. */
    DetachWaveRings();
    M->Unplug();
    std::optional<KH_DEVNODE_INFO> Node = M->InstrumentNode();
    ASSERT_TRUE(Node.has_value());
    EXPECT_EQ(Node->State, KH_DEVNODE_STATE::SurpriseRemoved) << "the removal waits for the open handles";
    EXPECT_TRUE(Panel->Signalled(Removal));
    M->Bus().step(20);

    /* The clients release what they hold, as they do on the removal event. */
    CONTROL_REQUEST Unmap = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_MAP_METERS);
    Unmap.Flag = 0;
    EXPECT_EQ(Panel->Send(Unmap), STATUS_SUCCESS);
    CONTROL_REQUEST Free = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_ALLOC_BUFFER);
    Free.BufferBytes = 0;
    Free.AsioClientKey = AsioKey;
    EXPECT_EQ(Asio->Send(Free), STATUS_SUCCESS);
    EXPECT_TRUE(M->Machine().driverStats(u"TavikDRV").loaded);

    /* The last handle closed: removed and unloaded. */
    EndClients();
    M->Machine().waitIdle();
    ExpectUnloadedAndBackInFull();
}

TEST_F(RemovalTest, TheCableBackBeforeTheClientsLetGoStartsOnceTheyDo)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    Run(20);
    DetachWaveRings();
    M->Unplug();

    /* Back while the old node still waits for the clients' handles: the new
     * one waits for its name instead of colliding with it. */
    M->PlugIn();
    EXPECT_EQ(TakeViolationText(), "");
    size_t Nodes = 0;
    for (const KH_DEVNODE_INFO &Node : M->Machine().devices()) {
        if (Node.DeviceId == tavik::fault::kInstrumentHardwareId) {
            Nodes++;
            EXPECT_NE(Node.State, KH_DEVNODE_STATE::Started);
        }
    }
    EXPECT_EQ(Nodes, 2u);

    EndClients();
    M->Machine().waitIdle();
    ASSERT_TRUE(M->Started()) << "the new node starts once the old one is removed";
    ASSERT_NO_FATAL_FAILURE(StartClients());
    ExpectStreaming("the device back");
}

TEST_F(RemovalTest, AResubmissionRefusedInTheCompletionsThreadEndsItsUrb)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    HANDLE Switch = RegisterAsioSwitchEvent();
    Run(10);

    /* The device goes between a completion's refill and its resubmission:
     * the bus refuses the URB inside IoCallDriver, in the completion's own
     * thread, and that completion ends the URB under the stream's lock. */
    CABLE_PULL_SIGNAL Signal;
    Signal.Set = PullCableOnSet;
    Signal.Clear = nullptr;
    Signal.Bus = &M->Bus();
    /* The PnP manager may already have removed the device (and its core)
     * by the time the frames have run: take the URB count first. */
    const LONG UsbBufferCount = static_cast<LONG>(Meter()->UsbBufferCount);
    KhEventAttachHostSignal(Asio->EventObject(Switch), &Signal);
    Run(4);
    ASSERT_TRUE(Signal.Pulled);
    KhEventAttachHostSignal(Asio->EventObject(Switch), nullptr);
    EXPECT_EQ(TakeViolationText(), "");
    EXPECT_LT(tavik::fault::RenderUrbsInFlight(Engine()), UsbBufferCount);

    UnplugWithClients();
    ExpectUnloadedAndBackInFull();
}

TEST_F(RemovalTest, ClientProcessesEndingWhileTheirChannelsStream)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    Run(20);

    /* The ASIO host ends with its channels running and its buffer mapped:
     * the engine keeps streaming for the others. */
    Asio.reset();
    AsioKey = AsioBuffer = 0;
    Run(20);
    ExpectStreaming("after the ASIO host ended");

    /* A new host gets a buffer of its own and streams. */
    ASSERT_NO_FATAL_FAILURE(StartAsioStream());
    ExpectStreaming("with a new ASIO host");

    /* The panel ends holding its view; a new one maps the block again. */
    Panel.reset();
    PanelView = nullptr;
    Run(10);
    ASSERT_NO_FATAL_FAILURE(OpenPanelWithView());
    EXPECT_EQ(PanelView->SampleRate, Meter()->SampleRate);
    EXPECT_EQ(TakeViolationText(), "");
}

} // namespace
