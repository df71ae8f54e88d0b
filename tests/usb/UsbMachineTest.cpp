// UsbMachineTest.cpp - the instrument plugged into a machine: the machine's
// PnP manager loads the bus's controller and hub drivers from its binding
// table and binds a small pass-through function driver to the instrument's
// hardware ID; URBs go down that driver's stack in stepped mode, and the
// cable is pulled and plugged in again under the PnP manager.
#include <UsbBus.h>

#include <Instrument/Instrument.h>
#include <KernelTestFixture.h>
#include <Machine/Machine.h>

#include "UsbTestClient.h"

#include <unistd.h>

#include <filesystem>
#include <memory>

namespace {

using tavik::usb::UsbBus;

constexpr ULONG kPassTag = 'ssaP';
constexpr const char16_t *kInstrumentId = u"USB\\VID_7A1C&PID_0001";

// ---- UsbPass: a function driver that only passes requests down -----------

struct PASS_EXTENSION {
    PDEVICE_OBJECT Lower;
};

std::mutex PassLock;
std::vector<UCHAR> PassPnpSeen; // minor functions in arrival order

PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT Device)
{
    return ((PASS_EXTENSION *)Device->DeviceExtension)->Lower;
}

NTSTATUS PassDown(PDEVICE_OBJECT Device, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(LowerOf(Device), Irp);
}

NTSTATUS PassPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    const UCHAR Minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    {
        std::lock_guard<std::mutex> Guard(PassLock);
        PassPnpSeen.push_back(Minor);
    }
    if (Minor == IRP_MN_SURPRISE_REMOVAL || Minor == IRP_MN_QUERY_REMOVE_DEVICE)
        Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Minor != IRP_MN_REMOVE_DEVICE)
        return PassDown(Device, Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    PDEVICE_OBJECT Lower = LowerOf(Device);
    const NTSTATUS Status = PassDown(Device, Irp);
    IoDetachDevice(Lower);
    IoDeleteDevice(Device);
    return Status;
}

NTSTATUS PassPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(LowerOf(Device), Irp);
}

NTSTATUS PassAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT Fdo = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, sizeof(PASS_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo);
    if (!NT_SUCCESS(Status))
        return Status;
    ((PASS_EXTENSION *)Fdo->DeviceExtension)->Lower = IoAttachDeviceToDeviceStack(Fdo, Pdo);
    Fdo->Flags |= DO_POWER_PAGABLE;
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PassDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    Driver->DriverExtension->AddDevice = PassAddDevice;
    Driver->MajorFunction[IRP_MJ_PNP] = PassPnp;
    Driver->MajorFunction[IRP_MJ_POWER] = PassPower;
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = PassDown;
    return STATUS_SUCCESS;
}

class UsbMachineTest : public KernelTest, protected UsbClient {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        PassPnpSeen.clear();
        Folder = std::filesystem::temp_directory_path() / ("tavik-usb-machine-" + std::to_string(getpid()));
        std::filesystem::remove_all(Folder);
        // The bus first: the drivers the machine loads serve it until they unload.
        Device = std::make_unique<tavik::instrument::Instrument>();
        Bus = std::make_unique<UsbBus>(*Device);
        Machine = std::make_unique<tavik::machine::Machine>(tavik::machine::Machine::Options{Folder});
        Machine->bindDriver(UsbBus::kControllerDeviceId,
                            {UsbBus::kControllerService, &UsbBus::controllerDriverEntry, {}, UsbBus::kUsbClassGuid});
        Machine->bindDriver(UsbBus::kRootHubHardwareId,
                            {UsbBus::kHubService, &UsbBus::hubDriverEntry, {}, UsbBus::kUsbClassGuid});
        Machine->bindDriver(kInstrumentId, {u"UsbPass", PassDriverEntry, {}, tavik::machine::kMediaClassGuid, {kPassTag}});
    }

    void TearDown() override
    {
        Machine.reset();
        Bus.reset();
        Device.reset();
        std::filesystem::remove_all(Folder);
        for (const KH_LOG_LINE &Line : KhLogLines())
            EXPECT_NE(Line.Level, (ULONG)DPFLTR_ERROR_LEVEL) << Line.Text;
        KernelTest::TearDown();
    }

    std::optional<KH_DEVNODE_INFO> Instrument() { return Machine->deviceByHardwareId(kInstrumentId); }

    std::vector<UCHAR> PnpSeen()
    {
        std::lock_guard<std::mutex> Guard(PassLock);
        return PassPnpSeen;
    }

    std::filesystem::path Folder;
    std::unique_ptr<tavik::instrument::Instrument> Device;
    std::unique_ptr<UsbBus> Bus;
    std::unique_ptr<tavik::machine::Machine> Machine;
};

TEST_F(UsbMachineTest, InstrumentEnumeratesStreamsAndLeavesUnderThePnpManager)
{
    KH_ROOT_DEVICE Controller;
    Controller.DeviceId = UsbBus::kControllerDeviceId;
    Controller.HardwareIds = {UsbBus::kControllerDeviceId};
    ASSERT_FALSE(Machine->addRootDevice(Controller).empty());

    // root -> controller -> root hub -> the instrument, with UsbPass on it.
    auto Node = Instrument();
    ASSERT_TRUE(Node.has_value());
    EXPECT_EQ(Node->State, KH_DEVNODE_STATE::Started);
    EXPECT_EQ(Node->Pdo, Bus->devicePdo());
    EXPECT_EQ(Node->HardwareIds.front(), u"USB\\VID_7A1C&PID_0001&REV_0100");
    auto Hub = Machine->deviceByHardwareId(UsbBus::kRootHubHardwareId);
    ASSERT_TRUE(Hub.has_value());
    EXPECT_EQ(Node->ParentInstancePath, Hub->InstancePath);
    EXPECT_EQ(Machine->driverStats(u"UsbPass").loads, 1u);

    // URBs down the function driver's stack, stepped.
    Target = IoGetAttachedDevice(Node->Pdo);
    ASSERT_NE(Target, Node->Pdo);
    StartStreaming(44100);
    std::vector<IsoStream::Completion> Done;
    {
        IsoStream In(Target, InPipe, 4);
        In.Start();
        Bus->step(100);
        In.Stop();
        Done = In.Completions();
    }
    ASSERT_GE(Done.size(), 100u);
    ULONG Frames = 0;
    for (size_t I = 0; I < 100; ++I) {
        EXPECT_EQ(Done[I].IrpStatus, STATUS_SUCCESS);
        Frames += Done[I].TransferBufferLength / 6;
    }
    EXPECT_EQ(Frames, 4410u); // a tenth of a second at 44100 Hz
    EXPECT_EQ(Device->alternateSetting(3), 2);

    // The cable is pulled: the PnP manager hears of it from the hub and
    // takes the instrument's stack down.
    Bus->unplug();
    Machine->waitIdle();
    const std::vector<UCHAR> Seen = PnpSeen();
    ASSERT_GE(Seen.size(), 2u);
    EXPECT_EQ(Seen[Seen.size() - 2], IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(Seen.back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(Bus->devicePdo(), nullptr);
    EXPECT_FALSE(Instrument().has_value() && Instrument()->State == KH_DEVNODE_STATE::Started);

    // Plugged in again, a new device node starts, unconfigured.
    Bus->plugIn();
    Machine->waitIdle();
    Node = Instrument();
    ASSERT_TRUE(Node.has_value());
    EXPECT_EQ(Node->State, KH_DEVNODE_STATE::Started);
    EXPECT_EQ(Node->Pdo, Bus->devicePdo());
    Target = IoGetAttachedDevice(Node->Pdo);
    std::vector<UCHAR> Answer;
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, Answer), STATUS_SUCCESS);
    EXPECT_EQ(Answer.size(), 18u);
    EXPECT_EQ(Device->configuration(), 0);
}

} // namespace
