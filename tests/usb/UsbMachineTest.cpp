// UsbMachineTest.cpp - the instrument plugged into a machine: the machine
// builder's machine, whose PnP manager loads the bus's controller and hub
// drivers from its binding table and binds a small pass-through function
// driver to the instrument's hardware ID; URBs go down that driver's stack
// in stepped mode, and the cable is pulled and plugged in again under the
// PnP manager.
#include <InstrumentMachineTest.h>

#include "PassDriver.h"
#include "UsbTestClient.h"

#include <filesystem>
#include <memory>

namespace {

using tavik::usb::UsbBus;

constexpr ULONG kPassTag = 'ssaP';

// ---- UsbPass: the pass-through driver, noting the PnP requests it sees ----

std::mutex PassLock;
std::vector<UCHAR> PassPnpSeen; // minor functions in arrival order

NTSTATUS NotePnp(PDEVICE_OBJECT, UCHAR Minor)
{
    std::lock_guard<std::mutex> Guard(PassLock);
    PassPnpSeen.push_back(Minor);
    return STATUS_SUCCESS;
}

constexpr PASS_DRIVER_OPTIONS kUsbPass = {.Flags = DO_POWER_PAGABLE, .Arrived = NotePnp};

NTSTATUS UsbPassDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    return PassDriverInitialize(Driver, &kUsbPass);
}

class UsbMachineTest : public InstrumentMachineTest, protected UsbClient {
protected:
    void SetUp() override
    {
        InstrumentMachineTest::SetUp();
        PassPnpSeen.clear();
        tavik::machine::InstrumentMachine::Options Options;
        Options.instrumentDriver = {u"UsbPass", UsbPassDriverEntry, {}, tavik::machine::kMediaClassGuid, {kPassTag}};
        MakeMachine("tavik-usb-machine", std::move(Options));
    }

    void TearDown() override
    {
        ShutdownMachine();
        for (const KH_LOG_LINE &Line : KhLogLines())
            EXPECT_NE(Line.Level, (ULONG)DPFLTR_ERROR_LEVEL) << Line.Text;
        InstrumentMachineTest::TearDown();
    }

    std::optional<KH_DEVNODE_INFO> Instrument() { return Pc->instrumentNode(); }

    std::vector<UCHAR> PnpSeen()
    {
        std::lock_guard<std::mutex> Guard(PassLock);
        return PassPnpSeen;
    }
};

TEST_F(UsbMachineTest, InstrumentEnumeratesStreamsAndLeavesUnderThePnpManager)
{
    BootMachine();
    ASSERT_FALSE(HasFatalFailure());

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
