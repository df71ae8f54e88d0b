/*
 * DriverPnpTests.cpp - TavikDRV as the machine loads it for the instrument:
 * the entry routine and its banner, the FDO's start with the control
 * interface and the child device, the FDO's state through stop, restart
 * and the query requests, bus relations, and the surprise removal in
 * mid-stream after which the driver unloads with nothing left.
 */
#include "DriverFixture.h"

#include <regex>

namespace {

class DriverPnpTest : public DriverTest {};

TEST_F(DriverPnpTest, LoadsStartsAndHandsTheChildItsInterface)
{
    /* The banner, exactly as the build formats date and time. */
    std::string Banner;
    for (const KH_LOG_LINE &Line : KhLogLines()) {
        if (Line.Text.rfind("[CNTRL", 0) == 0) {
            Banner = Line.Text;
            EXPECT_EQ(Line.Component, static_cast<ULONG>(DPFLTR_IHVAUDIO_ID));
            EXPECT_EQ(Line.Level, static_cast<ULONG>(DPFLTR_INFO_LEVEL)) << "a banner is no error";
        }
    }
    EXPECT_TRUE(std::regex_match(Banner, std::regex("\\[CNTRL Built version - [A-Z][a-z]{2} [ 123][0-9] [0-9]{4} "
                                                    "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] CORVANEL Tavik \\]-{34}\n")))
        << Banner;
    EXPECT_EQ(Machine->driverStats(kDriverService).loads, 1u);

    PCONTROL_DEVICE_EXTENSION E = Extension();
    EXPECT_EQ(E->PnpState, FDO_STATE_STARTED);
    EXPECT_EQ(E->Flags & DEVICE_EXTENSION_FLAG_CHILD, 0u);
    EXPECT_EQ(E->SystemPowerState, static_cast<ULONG>(PowerSystemWorking));
    EXPECT_EQ(E->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_TRUE(Fdo()->Flags & DO_POWER_PAGABLE);
    ASSERT_NE(E->Core, nullptr);
    EXPECT_EQ(E->StartRateHz, 48000u);
    EXPECT_EQ(EnabledControlInterfaces(), 1u);
    EXPECT_EQ(E->Capabilities.Size, sizeof(DEVICE_CAPABILITIES)) << "the last capabilities answer is kept";
    EXPECT_EQ(E->Capabilities.Address, InstrumentNode()->Capabilities.Address);
    EXPECT_TRUE(InstrumentNode()->Capabilities.SurpriseRemovalOK) << "the FDO allows the unplug";

    /* The child, reported with its identifiers and started with the
     * miniport fixture on it. */
    auto Child = ChildNode();
    ASSERT_TRUE(Child.has_value());
    EXPECT_EQ(Child->DeviceId, u"CORVANEL\\Tavik_01");
    EXPECT_EQ(Child->HardwareIds, std::vector<std::u16string>{u"CORVANEL\\Tavik_01"});
    EXPECT_TRUE(Child->CompatibleIds.empty());
    EXPECT_EQ(Child->InstanceId, u"0001");
    EXPECT_EQ(Child->ParentInstancePath, Instance);
    EXPECT_EQ(Child->State, KH_DEVNODE_STATE::Started);
    EXPECT_EQ(Child->Pdo, ChildPdo());
    EXPECT_EQ(E->ChildCount, 1u);
    EXPECT_EQ(ChildPdo()->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_BUS_EXTENDER));
    auto ChildExtension = static_cast<PCHILD_DEVICE_EXTENSION>(ChildPdo()->DeviceExtension);
    EXPECT_EQ(ChildExtension->Flags, DEVICE_EXTENSION_FLAG_CHILD);
    EXPECT_EQ(ChildExtension->ChildIndex, 1u);
    EXPECT_EQ(ChildExtension->Self, ChildPdo());
    EXPECT_EQ(ChildExtension->Parent, Fdo());

    /* The record the miniport got at its start, and its first calls. */
    MINIPORT_FIXTURE *Miniport = MiniportFixture();
    ASSERT_EQ(Miniport->QueryStatus, STATUS_SUCCESS);
    const CONTROL_DIRECT_INTERFACE &Direct = Miniport->Direct;
    EXPECT_EQ(Direct.Size, 64u);
    EXPECT_EQ(Direct.Version, 1u);
    EXPECT_EQ(Direct.Context, E);
    EXPECT_EQ(Direct.Core, E->Core);
    EXPECT_NE(Direct.MessageDisPatch, nullptr);
    EXPECT_EQ(Direct.Reserved30, kUntouchedReserved);
    EXPECT_EQ(Direct.ChildIndex, 1u);
    EXPECT_EQ(Direct.StartRateHz, 48000u);
    EXPECT_EQ(Direct.Flag, 1u);
    EXPECT_EQ(E->InterfaceReferenceCount, 1);
    EXPECT_EQ(Miniport->BufferSize.First, E->Core->MeterBlock->BufferSize);
    EXPECT_EQ(Miniport->SampleRate.Second, 48000u);
}

TEST_F(DriverPnpTest, CreateCloseNeverFailAndInternalRequestsAreRefused)
{
    PanelProcess Panel(*Machine, "TavikPan");
    ASSERT_TRUE(Panel.Opened());
    Panel.Exit();

    IO_STATUS_BLOCK Io = KhSendIrpSynchronous(Fdo(), [](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        Stack->Parameters.DeviceIoControl.IoControlCode = 0x220003;
    });
    EXPECT_EQ(Io.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Io.Information, 0u);

    /* The child is the bottom of its stack: what the FDO would pass down,
     * it answers itself. */
    Io = KhSendIrpSynchronous(
        ChildPdo(), [](PIO_STACK_LOCATION Stack) { Stack->MajorFunction = IRP_MJ_SYSTEM_CONTROL; },
        STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Io.Status, STATUS_IO_DEVICE_ERROR);
    for (UCHAR Major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
        Io = KhSendIrpSynchronous(ChildPdo(), [&](PIO_STACK_LOCATION Stack) { Stack->MajorFunction = Major; });
        EXPECT_EQ(Io.Status, STATUS_SUCCESS) << int(Major);
    }
}

TEST_F(DriverPnpTest, QueryStopIsRefusedWhileTheInterfaceIsHeld)
{
    ASSERT_EQ(Extension()->InterfaceReferenceCount, 1);
    EXPECT_EQ(Machine->rebalance({Instance}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Extension()->PnpState, FDO_STATE_STARTED);
    EXPECT_EQ(InstrumentNode()->State, KH_DEVNODE_STATE::Started);
    EXPECT_EQ(EnabledControlInterfaces(), 1u);

    /* Removal is refused the same way; the child stays started. */
    EXPECT_EQ(Machine->removeDevice(Instance), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Extension()->PnpState, FDO_STATE_STARTED);
    EXPECT_EQ(ChildNode()->State, KH_DEVNODE_STATE::Started);
}

/* Each request straight to the FDO, with the status and state it leaves. */
struct PNP_STEP {
    UCHAR Minor;
    NTSTATUS Status;
    ULONG State;
    size_t EnabledInterfaces;
};

TEST_F(DriverPnpTest, StateFollowsTheStopAndRemoveQueries)
{
    /* The child's removal gives the interface back. */
    ASSERT_EQ(Machine->removeDevice(ChildNode()->InstancePath), STATUS_SUCCESS);
    ASSERT_EQ(Extension()->InterfaceReferenceCount, 0);

    const PNP_STEP Steps[] = {
        {IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, FDO_STATE_STOP_PENDING, 1},
        {IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, FDO_STATE_STARTED, 1},
        {IRP_MN_STOP_DEVICE, STATUS_SUCCESS, FDO_STATE_STARTED, 1}, /* without a query: nothing changes */
        {IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, FDO_STATE_STOP_PENDING, 1},
        {IRP_MN_STOP_DEVICE, STATUS_SUCCESS, FDO_STATE_STOPPED, 0},
        {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, FDO_STATE_REMOVE_PENDING, 0},
        {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, FDO_STATE_STOPPED, 0},
        {IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, FDO_STATE_STOPPED, 0}, /* not stop pending: passed down */
        {IRP_MN_START_DEVICE, STATUS_SUCCESS, FDO_STATE_STARTED, 1},
        {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, FDO_STATE_REMOVE_PENDING, 1},
        {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, FDO_STATE_STARTED, 1},
    };
    for (const PNP_STEP &Step : Steps) {
        IO_STATUS_BLOCK Io = SendPnp(Fdo(), Step.Minor);
        EXPECT_EQ(Io.Status, Step.Status) << "minor " << int(Step.Minor);
        EXPECT_EQ(Extension()->PnpState, Step.State) << "minor " << int(Step.Minor);
        EXPECT_EQ(EnabledControlInterfaces(), Step.EnabledInterfaces) << "minor " << int(Step.Minor);
    }
}

TEST_F(DriverPnpTest, AStartAfterAStopKeepsTheCoreAndTheChild)
{
    PanelProcess Panel(*Machine, "TavikPan");
    ASSERT_TRUE(Panel.Opened());
    ASSERT_EQ(Machine->removeDevice(ChildNode()->InstancePath), STATUS_SUCCESS);
    PCONTROL_CORE CoreBefore = Core();
    PDEVICE_OBJECT ChildBefore = ChildPdo();
    const KH_POOL_TAG_STATS CoresBefore = KhPoolTagStats(POOL_TAG_CONTROL_CORE);
    const KH_POOL_TAG_STATS EnginesBefore = KhPoolTagStats(POOL_TAG_ENGINE);

    /* Query-stop, stop and start again, as a rebalance does. */
    ASSERT_EQ(Machine->rebalance({Instance}), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->PnpState, FDO_STATE_STARTED);
    EXPECT_EQ(Core(), CoreBefore);
    EXPECT_EQ(ChildPdo(), ChildBefore);
    EXPECT_EQ(Extension()->ChildCount, 1u);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_CONTROL_CORE).Allocations, CoresBefore.Allocations);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ENGINE).Allocations, EnginesBefore.Allocations);
    EXPECT_EQ(EnabledControlInterfaces(), 1u);
    EXPECT_EQ(Engine()->Stopping, 0u) << "the core came up again in place";

    /* The child keeps its node; TavikWDM's stand-in starts on it again and
     * streams through a new interface record. */
    ASSERT_EQ(Machine->enableDevice(ChildNode()->InstancePath), STATUS_SUCCESS);
    EXPECT_EQ(ChildNode()->Pdo, ChildBefore);
    EXPECT_EQ(MiniportFixture()->QueryStatus, STATUS_SUCCESS);
    EXPECT_EQ(Extension()->InterfaceReferenceCount, 1);
    StreamRing Render, Capture;
    StartStreams(Render, Capture);
    const uint64_t Before = DeviceFrames(kInEndpoint);
    Bus->step(50);
    EXPECT_GE(DeviceFrames(kInEndpoint) - Before, 2300u);
    EXPECT_GT(RingFill(&Capture.Header), 0u);
    Panel.Exit();
}

TEST_F(DriverPnpTest, BusRelationsAppendTheChildReferencedOncePerQuery)
{
    PDEVICE_OBJECT Child = ChildPdo();
    const LONG_PTR References = KhObjectReferenceCount(Child);

    /* A list that came up from a driver above keeps its entries. */
    PDEVICE_OBJECT Other = Fdo();
    ObfReferenceObject(Other);
    auto Above = static_cast<PDEVICE_RELATIONS>(ExAllocatePool2(POOL_FLAG_PAGED, sizeof(DEVICE_RELATIONS), 'tseT'));
    Above->Count = 1;
    Above->Objects[0] = Other;
    IO_STATUS_BLOCK Io = KhSendIrpSynchronous(
        Fdo(),
        [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = IRP_MJ_PNP;
            Stack->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
            Stack->Parameters.QueryDeviceRelations.Type = BusRelations;
        },
        STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(Above));
    ASSERT_EQ(Io.Status, STATUS_SUCCESS);
    auto List = reinterpret_cast<PDEVICE_RELATIONS>(Io.Information);
    ASSERT_NE(List, nullptr);
    ASSERT_EQ(List->Count, 2u);
    EXPECT_EQ(List->Objects[0], Other);
    EXPECT_EQ(List->Objects[1], Child);
    EXPECT_EQ(KhObjectReferenceCount(Child), References + 1);
    ObfDereferenceObject(List->Objects[0]);
    ObfDereferenceObject(List->Objects[1]);
    ExFreePool(List);

    /* Other relation types are not the FDO's. */
    Io = SendPnp(Fdo(), IRP_MN_QUERY_DEVICE_RELATIONS,
                 [](PIO_STACK_LOCATION Stack) { Stack->Parameters.QueryDeviceRelations.Type = RemovalRelations; },
                 STATUS_SUCCESS);
    EXPECT_EQ(Io.Status, STATUS_NOT_SUPPORTED);
}

TEST_F(DriverPnpTest, SurpriseRemovalInMidStreamThenRemoveLeavesNothingBehind)
{
    StreamRing Render, Capture;
    StartStreams(Render, Capture);
    Bus->step(30);
    ASSERT_GT(RingFill(&Capture.Header), 0u);
    PDEVICE_OBJECT Child = ChildPdo();
    CONTROL_DIRECT_INTERFACE Direct = MiniportFixture()->Direct;

    /* A panel's open handle holds the FDO between the two requests. */
    PanelProcess Panel(*Machine, "TavikPan");
    ASSERT_TRUE(Panel.Opened());
    Bus->unplug();
    Machine->waitIdle();
    Bus->step(5);

    EXPECT_EQ(Extension()->PnpState, FDO_STATE_SURPRISE_REMOVED);
    EXPECT_EQ(EnabledControlInterfaces(), 0u);
    EXPECT_EQ(Extension()->InterfaceLink.Buffer, nullptr);
    EXPECT_EQ(Engine()->Stopping, 1u);
    EXPECT_FALSE(ChildNode().has_value()) << "the child's stack went first";
    EXPECT_EQ(MiniportFixture()->Self, nullptr);
    EXPECT_EQ(Engine()->RingTable[ENGINE_RING_INDEX(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 0)], nullptr)
        << "the miniport withdrew its rings at its removal";
    EXPECT_EQ(Extension()->InterfaceReferenceCount, 0);

    /* The child PDO and the core stay valid until the FDO's REMOVE. */
    EXPECT_EQ(ChildPdo(), Child);
    DEVICE_CAPABILITIES Capabilities{};
    Capabilities.Size = sizeof(Capabilities);
    Capabilities.Version = 1;
    IO_STATUS_BLOCK Io = SendPnp(Child, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.DeviceCapabilities.Capabilities = &Capabilities;
    });
    EXPECT_EQ(Io.Status, STATUS_SUCCESS);
    CTLMSG_VALUE_PAIR Rate = {0, 0};
    Direct.MessageDisPatch(Direct.Core, CTLMSG_GET_SAMPLE_RATE, &Rate);
    EXPECT_EQ(Rate.Second, 48000u);

    /* The last handle goes: REMOVE, and the driver unloads clean. */
    Panel.Exit();
    Machine->waitIdle();
    EXPECT_FALSE(InstrumentNode().has_value());
    tavik::machine::DriverStats Stats = Machine->driverStats(kDriverService);
    EXPECT_EQ(Stats.unloads, 1u);
    EXPECT_FALSE(Stats.loaded);
    EXPECT_TRUE(KhLogContains("DRV DriverUnload >>>>>>\n"));
    for (ULONG Tag : kDriverTags) {
        EXPECT_EQ(KhPoolTagStats(Tag).Blocks, 0u) << KhTagText(Tag);
    }
}

} // namespace
