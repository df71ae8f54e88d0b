/*
 * PnpTests.cpp - the machine's PnP manager driven through the fixture bus and
 * function drivers: enumeration and start in Windows' order, rebalance with
 * stop and cancel, orderly removal and its vetoes, surprise removal in the
 * middle of a request, a failed start, and the loading of a driver module.
 */
#include "MachineTestFixture.h"

#include <chrono>
#include <thread>

namespace {

using tavik::machine::DirectUserPort;

// Adding the bus must enumerate and start both children inside AddBus itself. The checks cover
// each child's identity fields, the one FixFunc load the two children share, one fixture interface
// per child, and the IRP order in the fixture log.
TEST_F(MachineTest, StartEnumeratesChildrenAndBindsTheirDriver)
{
    Boot();
    // The first root device added with this device ID gets instance 0000, so its path is
    // ROOT\FIXBUS\0000.
    std::u16string Bus = AddBus();
    ASSERT_EQ(Bus, u"ROOT\\FIXBUS\\0000");

    // Child looks the device up by hardware ID FIXBUS\Child_01. If the device is missing, a
    // failure is recorded and an empty info comes back, so the checks below fail instead of
    // crashing.
    KH_DEVNODE_INFO One = Child(1);
    EXPECT_EQ(One.State, KH_DEVNODE_STATE::Started);
    EXPECT_EQ(One.DeviceId, u"FIXBUS\\Child");
    EXPECT_EQ(One.InstanceId, u"0001");
    EXPECT_EQ(One.ParentInstancePath, Bus);
    EXPECT_EQ(One.Description, u"Fixture child");
    EXPECT_EQ(One.Capabilities.Address, 1u);
    /* The bus says the instance ID is unique only below it: the parent's
       prefix keeps the path apart from a child of another bus. */
    EXPECT_EQ(One.InstancePath.rfind(u"FIXBUS\\Child\\", 0), 0u);
    EXPECT_NE(One.InstancePath, u"FIXBUS\\Child\\0001");
    EXPECT_EQ(One.InstancePath.substr(One.InstancePath.size() - 5), u"&0001");
    EXPECT_EQ(Child(2).State, KH_DEVNODE_STATE::Started);
    // Both children are bound to the same driver object that the machine reports for FixFunc.
    EXPECT_EQ(One.Driver, Machine->driverStats(u"FixFunc").driver);
    EXPECT_EQ(Machine->driverStats(u"FixFunc").loads, 1u) << "one load for both children";
    EXPECT_EQ(KhDeviceInterfaces(&GUID_FIXTURE_INTERFACE, TRUE).size(), 2u);

    // ExpectInOrder accepts other lines in between, so only the relative order is fixed. The last
    // entry shows that child 2 is asked for its IDs only after child 1 has started and its own
    // relations were queried.
    ExpectInOrder(FixtureLogLines(),
                  {"bus DriverEntry", "bus AddDevice", "bus START", "bus QUERY_RELATIONS",
                   /* the new child: IDs, capabilities, text, then its driver */
                   "pdo1 QUERY_ID 0", "pdo1 QUERY_ID 1", "pdo1 QUERY_ID 2", "pdo1 QUERY_ID 3",
                   "pdo1 QUERY_CAPABILITIES", "pdo1 QUERY_TEXT", "func DriverEntry", "func AddDevice",
                   /* its start: down the stack first, then the queries its driver sends to its bus */
                   "pdo1 START", "pdo1 QUERY_INTERFACE fixture", "pdo1 QUERY_INTERFACE bus", "func1 DMA adapter",
                   "func1 started 0x00000000", "pdo1 QUERY_CAPABILITIES", "func1 QUERY_RELATIONS",
                   "pdo1 QUERY_RELATIONS 0", "pdo2 QUERY_ID 0"});
}

// A vetoed rebalance runs first and then a successful one, on the same two started children.
// Either way both must end Started, and func1 STOP appears only when the call succeeded.
TEST_F(MachineTest, RebalanceStopsAndRestartsOrCancelsAfterAVeto)
{
    Boot();
    AddBus();
    const std::vector<std::u16string> Both = {Child(1).InstancePath, Child(2).InstancePath};
    struct CASE {
        ULONG Veto;
        NTSTATUS Status;
        std::vector<std::string> Order;
    } Cases[] = {
        /* the second query fails: both queried devices get cancel-stop, the failing one too */
        {2, STATUS_UNSUCCESSFUL,
         {"func1 QUERY_STOP", "pdo1 QUERY_STOP", "func2 QUERY_STOP", "func2 CANCEL_STOP", "pdo2 CANCEL_STOP",
          "func1 CANCEL_STOP", "pdo1 CANCEL_STOP"}},
        {0, STATUS_SUCCESS,
         {"func1 QUERY_STOP", "func2 QUERY_STOP", "func1 STOP", "pdo1 STOP", "func2 STOP", "func1 START", "pdo1 START",
          "func1 started 0x00000000", "func2 START", "func2 started 0x00000000"}},
    };
    for (const CASE &C : Cases) {
        SCOPED_TRACE(C.Veto);
        // This is the index of the child whose QUERY_STOP fails; the 0 in the second case lets
        // every query succeed.
        FixtureConfig.VetoQueryStopChild = C.Veto;
        // LogMark records the current log length, so LogSince returns only this case's lines.
        size_t Mark = LogMark();
        EXPECT_EQ(Machine->rebalance(Both), C.Status);
        std::vector<std::string> Lines = LogSince(Mark);
        ExpectInOrder(Lines, C.Order);
        EXPECT_EQ(Contains(Lines, "func1 STOP"), NT_SUCCESS(C.Status));
        EXPECT_EQ(Child(1).State, KH_DEVNODE_STATE::Started);
        EXPECT_EQ(Child(2).State, KH_DEVNODE_STATE::Started);
    }
    // AddBus started child 2 once, and the successful case restarted it after its stop. The vetoed
    // case never stopped it, so the count is 2.
    EXPECT_EQ(FixFuncStartCount(2), 2u) << "started again after the stop";
}

// Removing the bus is tried three times: it is vetoed by child 2's driver, then refused for an
// open handle, then carried through. Afterwards the bus is enabled again.
TEST_F(MachineTest, OrderlyRemovalGoesChildrenFirstAndUnloadsTheDrivers)
{
    Boot();
    std::u16string Bus = AddBus();

    /* A driver's veto: cancel-remove to every queried device; the bus was
       never asked. */
    FixtureConfig.VetoQueryRemoveChild = 2;
    size_t Mark = LogMark();
    // With child 2 vetoing, the queries stop at func2 and the bus is never queried. The call
    // returns the veto's STATUS_UNSUCCESSFUL.
    EXPECT_EQ(Machine->removeDevice(Bus), STATUS_UNSUCCESSFUL);
    std::vector<std::string> Lines = LogSince(Mark);
    ExpectInOrder(Lines, {"func1 QUERY_REMOVE", "pdo1 QUERY_REMOVE", "func2 QUERY_REMOVE", "func2 CANCEL_REMOVE",
                          "func1 CANCEL_REMOVE"});
    EXPECT_FALSE(Contains(Lines, "bus QUERY_REMOVE"));
    EXPECT_EQ(Child(1).State, KH_DEVNODE_STATE::Started);
    FixtureConfig.VetoQueryRemoveChild = 0;

    /* An open handle vetoes before any driver is asked. */
    {
        // The port and its handle exist only inside this block. The removal after the block is
        // expected to succeed once the block has been left.
        std::unique_ptr<DirectUserPort> App = Machine->connectProcess("app");
        HANDLE File = nullptr;
        ASSERT_EQ(App->openDevice(InterfacePath(1), GENERIC_READ, &File), STATUS_SUCCESS);
        Mark = LogMark();
        EXPECT_EQ(Machine->removeDevice(Bus), STATUS_DEVICE_BUSY);
        EXPECT_FALSE(Contains(LogSince(Mark), "func1 QUERY_REMOVE"));
    }

    Mark = LogMark();
    EXPECT_EQ(Machine->removeDevice(Bus), STATUS_SUCCESS);
    // Queries go to the children first and to the bus last. Removal then runs down each child's
    // stack, FixFunc unloads after its last device, and only then is the bus removed and its
    // driver unloaded.
    ExpectInOrder(LogSince(Mark), {"func1 QUERY_REMOVE", "func2 QUERY_REMOVE", "bus QUERY_REMOVE", "func1 REMOVE",
                                   "pdo1 REMOVE", "func2 REMOVE", "pdo2 REMOVE", "func Unload", "bus REMOVE",
                                   "bus Unload"});
    EXPECT_FALSE(Machine->deviceByHardwareId(u"FIXBUS\\Child_01").has_value());
    // The root still lists the bus with state Removed, which is what lets enableDevice bring it
    // back below.
    ASSERT_TRUE(Machine->device(Bus).has_value()) << "still reported by the root: disabled, not gone";
    EXPECT_EQ(Machine->device(Bus)->State, KH_DEVNODE_STATE::Removed);
    EXPECT_EQ(Machine->driverStats(u"FixFunc").unloads, 1u);
    EXPECT_EQ(Machine->driverStats(u"FixBus").unloads, 1u);
    EXPECT_TRUE(KhDeviceInterfaces(&GUID_FIXTURE_INTERFACE, FALSE).empty());

    // Enabling the bus enumerates the children again, so FixFunc, unloaded above, is loaded a
    // second time.
    EXPECT_EQ(Machine->enableDevice(Bus), STATUS_SUCCESS);
    EXPECT_EQ(Child(2).State, KH_DEVNODE_STATE::Started);
    EXPECT_EQ(Machine->driverStats(u"FixFunc").loads, 2u);
}

// Child 1 is unplugged while its driver holds a pending request on an open handle. The request
// fails, the devnode stays SurpriseRemoved, and REMOVE waits for the handle to close.
TEST_F(MachineTest, SurpriseRemovalInMidRequestRemovesOnceTheLastHandleCloses)
{
    Boot();
    AddBus();
    std::u16string Path = InterfacePath(1);
    std::u16string Instance = Child(1).InstancePath;
    std::unique_ptr<DirectUserPort> App = Machine->connectProcess("app");
    HANDLE File = nullptr;
    ASSERT_EQ(App->openDevice(Path, GENERIC_READ | GENERIC_WRITE, &File), STATUS_SUCCESS);

    // Output is prefilled with 0x11 and Returned with 99, so the checks can tell whether the
    // failed request wrote either of them.
    UCHAR Output[8];
    memset(Output, 0x11, sizeof(Output));
    NTSTATUS PendStatus = STATUS_SUCCESS;
    ULONG Returned = 99;
    // The driver holds IOCTL_FIX_PEND, so deviceIoControl blocks. It therefore runs on its own
    // thread while the main thread unplugs the child.
    std::thread Requester([&] {
        UCHAR Input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        PendStatus = App->deviceIoControl(File, IOCTL_FIX_PEND, Input, sizeof(Input), Output, sizeof(Output), &Returned);
    });
    // This polls up to 500 times, 2 ms apart (about one second), for the driver's func1 pending
    // line. If the line never comes, the test goes on and the checks below fail.
    for (int I = 0; I < 500 && !Contains(FixtureLogLines(), "func1 pending"); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    size_t Mark = LogMark();
    // FixBusUnplugChild takes child 1 away through the fixture bus. waitIdle lets the machine
    // finish the work that follows before the requester thread is joined.
    FixBusUnplugChild(1);
    Machine->waitIdle();
    Requester.join();
    EXPECT_EQ(PendStatus, STATUS_DELETE_PENDING);
    EXPECT_EQ(Returned, 0u);
    EXPECT_EQ(Output[0], 0x11) << "an error copies nothing back";
    ASSERT_TRUE(Machine->device(Instance).has_value());
    EXPECT_EQ(Machine->device(Instance)->State, KH_DEVNODE_STATE::SurpriseRemoved);
    std::vector<std::string> Lines = LogSince(Mark);
    ExpectInOrder(Lines, {"func1 SURPRISE_REMOVAL", "pdo1 SURPRISE_REMOVAL"});
    EXPECT_FALSE(Contains(Lines, "func1 REMOVE")) << "REMOVE waits for the open handle";
    HANDLE Again = nullptr;
    // The interface path no longer opens, while the app still lists one fixture interface, which
    // is child 2's.
    EXPECT_EQ(App->openDevice(Path, GENERIC_READ, &Again), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(App->deviceInterfaces(GUID_FIXTURE_INTERFACE).size(), 1u);

    // Closing the last handle lets CLEANUP and CLOSE through, followed by the deferred REMOVE;
    // pdo1 REMOVE delete is the bus deleting a PDO it no longer reports.
    EXPECT_EQ(App->closeHandle(File), STATUS_SUCCESS);
    Machine->waitIdle();
    ExpectInOrder(LogSince(Mark), {"func1 CLEANUP '\\Ref' kernel in app", "func1 CLOSE '\\Ref' kernel in app", "func1 REMOVE",
                                   "pdo1 REMOVE delete"});
    EXPECT_FALSE(Machine->device(Instance).has_value());
    EXPECT_EQ(Child(2).State, KH_DEVNODE_STATE::Started);
    EXPECT_TRUE(Machine->driverStats(u"FixFunc").loaded);
}

TEST_F(MachineTest, FailedStartIsFollowedByRemove)
{
    // These are set before Boot and AddBus because the child is enumerated and started inside
    // AddBus.
    FixtureConfig.Children = 1;
    FixtureConfig.FailStartChild = 1;
    Boot();
    AddBus();
    KH_DEVNODE_INFO One = Child(1);
    EXPECT_EQ(One.State, KH_DEVNODE_STATE::Removed);
    EXPECT_EQ(One.Problem, STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(One.Driver, nullptr);
    // The function driver logs the failing start status, then the stack is removed and FixFunc,
    // with no device left, unloads.
    ExpectInOrder(FixtureLogLines(), {"pdo1 START", "func1 started 0xC0000182", "func1 REMOVE", "pdo1 REMOVE",
                                      "func Unload"});
    EXPECT_FALSE(Contains(FixtureLogLines(), "pdo1 REMOVE delete")) << "the bus keeps a PDO it still reports";

    FixtureConfig.FailStartChild = 0;
    // With the failure cleared, enabling starts the child, and FixFunc is loaded for the second
    // time.
    EXPECT_EQ(Machine->enableDevice(One.InstancePath), STATUS_SUCCESS);
    EXPECT_EQ(Child(1).State, KH_DEVNODE_STATE::Started);
    EXPECT_EQ(Machine->driverStats(u"FixFunc").loads, 2u);
}

// A driver loaded from a module file serves two root devices with one load and stays loaded while
// either device remains. Its unload is followed by a leak check that records the block the second
// device's driver keeps.
TEST_F(MachineTest, ModuleDriverLoadsOnceAndIsLeakCheckedAtUnload)
{
    Boot();
    // There is no entry function, only a module path, so the driver comes from
    // FIXTURE_MODULE_PATH.
    Machine->bindDriver(u"ROOT\\FIXMOD", {u"FixMod", nullptr, FIXTURE_MODULE_PATH});
    KH_ROOT_DEVICE Device;
    Device.DeviceId = u"ROOT\\FIXMOD";
    Device.HardwareIds = {u"ROOT\\FIXMOD"};
    std::u16string First = Machine->addRootDevice(Device);
    /* The second device's driver forgets its block at removal. */
    const ULONG Leak = 1;
    // The value is written under Enum\ROOT\FIXMOD\0001, the instance the second device is given
    // below, before that device is added.
    KhRegistrySetValue(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\FIXMOD\\0001\\Device Parameters",
                       u"Leak", REG_DWORD, &Leak, sizeof(Leak));
    Device.InstanceId = u"0001";
    std::u16string Second = Machine->addRootDevice(Device);
    ASSERT_EQ(Machine->device(First)->State, KH_DEVNODE_STATE::Started);
    ASSERT_EQ(Machine->device(Second)->State, KH_DEVNODE_STATE::Started);
    EXPECT_EQ(Machine->driverStats(u"FixMod").loads, 1u);
    // DriverEntry is handed the service key under Services\FixMod as its registry path.
    EXPECT_TRUE(KhLogContains("FixMod DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\FixMod"));

    EXPECT_EQ(Machine->removeDevice(First), STATUS_SUCCESS);
    EXPECT_TRUE(Machine->driverStats(u"FixMod").loaded) << "a device is left";

    // From here on, violations are collected rather than failing the test, so the expected leak
    // can be read with TakeViolations.
    RecordViolations();
    EXPECT_EQ(Machine->removeDevice(Second), STATUS_SUCCESS);
    EXPECT_FALSE(Machine->driverStats(u"FixMod").loaded);
    EXPECT_TRUE(KhLogContains("FixMod unload"));
    std::vector<KH_VIOLATION_RECORD> Violations = TakeViolations();
    ASSERT_EQ(Violations.size(), 1u);
    EXPECT_EQ(Violations[0].Kind, KH_VIOLATION::PoolLeak);
    EXPECT_NE(Violations[0].Title.find("FixMod unload"), std::string::npos) << Violations[0].Title;
    // This frees the leaked blocks, found by the module's tag, so that the kernel fixture's leak
    // check at TearDown does not report them again.
    for (const KH_POOL_BLOCK_INFO &Block : KhPoolBlocks())
        if (Block.Tag == 'doMF')
            ExFreePoolWithTag(Block.Address, Block.Tag);
}

} // namespace
