// UsbBusTest.cpp - the stand-in USB bus driven with raw URBs in IRPs, the way
// a function driver drives it: enumeration, descriptors, configuration and
// alternate settings, class requests on the wire, isochronous streams in
// both directions, cancellation, unplug, suspend and malformed requests.
// Stepped unless a test says otherwise; the kernel's verifier and leak check
// are on for every test.
#include <UsbBus.h>

#include <Instrument/Instrument.h>
#include <KernelTestFixture.h>

#include "UsbTestClient.h"

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <limits>
#include <numeric>

namespace {

using tavik::instrument::ControlFault;
using tavik::instrument::ControlMatch;
using tavik::instrument::Instrument;
using tavik::instrument::InstrumentConfig;
using tavik::instrument::SetupPacket;
using tavik::usb::ControlCompletion;
using tavik::usb::UsbBus;
using tavik::usb::UsbBusOptions;

// Drives a USB bus model and its attached instrument through the same IRP and URB interface a
// function driver uses. Each test checks what reached the device's control log, what the
// instrument's state became, and how, where and with what status each request completed. Plug
// builds the instrument first and the bus on top of it, then starts the bus's standalone PDO,
// which both Pdo and the inherited Target address. TearDown destroys the bus before the instrument
// and fails the test on any error-level kernel log line. SendPnp and SetDevicePower wrap
// synchronous PnP and power IRPs; control, configuration and isochronous traffic go through
// helpers inherited from UsbClient.
class UsbBusTest : public KernelTest, protected UsbClient {
protected:
    void Plug(UsbBusOptions Options = {}, InstrumentConfig Config = {})
    {
        // The bus is constructed from a reference to the instrument, so the instrument is made
        // first.
        Device = std::make_unique<Instrument>(Config);
        Bus = std::make_unique<UsbBus>(*Device, Options);
        // Pdo and the inherited Target get the same device object, so the inherited helpers and
        // this fixture's PnP and power senders reach one PDO.
        Target = Pdo = Bus->startStandalone();
        ASSERT_NE(Pdo, nullptr);
    }

    void TearDown() override
    {
        // The bus goes before the instrument it refers to, and the log is read only afterwards, so
        // error lines written while the bus shuts down also fail the test.
        Bus.reset();
        Device.reset();
        for (const KH_LOG_LINE &Line : KhLogLines())
            EXPECT_NE(Line.Level, (ULONG)DPFLTR_ERROR_LEVEL) << Line.Text;
        KernelTest::TearDown();
    }

    // Sends one PnP IRP of the given minor code and waits for it. More may fill that minor's
    // parameters, such as the capabilities pointer, before the IRP goes down. Only the final
    // status is returned.
    NTSTATUS SendPnp(UCHAR Minor, const std::function<void(PIO_STACK_LOCATION)> &More = {})
    {
        return KhSendIrpSynchronous(Pdo, [&](PIO_STACK_LOCATION Stack) {
                   Stack->MajorFunction = IRP_MJ_PNP;
                   Stack->MinorFunction = Minor;
                   if (More)
                       More(Stack);
               }).Status;
    }

    // D3 is used below to suspend the device and D0 to wake it; only the IRP's final status is
    // returned.
    NTSTATUS SetDevicePower(DEVICE_POWER_STATE State)
    {
        return KhSendIrpSynchronous(Pdo, [&](PIO_STACK_LOCATION Stack) {
                   Stack->MajorFunction = IRP_MJ_POWER;
                   Stack->MinorFunction = IRP_MN_SET_POWER;
                   Stack->Parameters.Power.Type = DevicePowerState;
                   Stack->Parameters.Power.State.DeviceState = State;
               }).Status;
    }

    // Bus holds a reference into Device, which is why TearDown and the rebuilding loops release
    // Bus first.
    std::unique_ptr<Instrument> Device;
    std::unique_ptr<UsbBus> Bus;
    // Replaced after a rescan, because the PDO it pointed at goes away with its removal.
    PDEVICE_OBJECT Pdo = nullptr;
};

// An ID answer: one string, or a list ended by an empty one.
std::vector<std::u16string> IdStrings(PWCHAR Text, bool List)
{
    std::vector<std::u16string> Strings;
    // Each step moves past the string just stored and its terminating zero. For "A\0B\0\0" it
    // reads A, then B, and stops at the empty string. A null Text gives an empty vector, and a
    // single ID stops after the first string.
    for (PWCHAR At = Text; At != nullptr && *At != 0; At += Strings.back().size() + 1) {
        Strings.emplace_back(At);
        if (!List)
            break;
    }
    return Strings;
}

// Flattens the per-packet byte lengths of all completions, in order, into frame counts. The
// division truncates, so a 40-byte packet with 6-byte frames counts as 6 frames.
std::vector<ULONG> FramesPerPacket(const std::vector<IsoStream::Completion> &Done, ULONG FrameBytes)
{
    std::vector<ULONG> Frames;
    for (const auto &C : Done)
        for (ULONG Length : C.Lengths)
            Frames.push_back(Length / FrameBytes);
    return Frames;
}

// ---- Enumeration --------------------------------------------------------------

TEST_F(UsbBusTest, EnumeratesTheInstrumentWithWindowsIds)
{
    InstrumentConfig Config;
    Config.vendorId = 0x1234;
    Config.productId = 0xABCD;
    Config.serialNumber = u"SN7";
    Plug({}, Config);

    // Each ID answer is a pool buffer returned in Information that the caller owns, so it is freed
    // once parsed. Hardware and compatible IDs are multi-strings; the others are single strings.
    auto QueryId = [&](BUS_QUERY_ID_TYPE Type) {
        const IO_STATUS_BLOCK Io = KhSendIrpSynchronous(Pdo, [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = IRP_MJ_PNP;
            Stack->MinorFunction = IRP_MN_QUERY_ID;
            Stack->Parameters.QueryId.IdType = Type;
        });
        EXPECT_EQ(Io.Status, STATUS_SUCCESS);
        auto Text = (PWCHAR)Io.Information;
        std::vector<std::u16string> Ids =
            IdStrings(Text, Type == BusQueryHardwareIDs || Type == BusQueryCompatibleIDs);
        ExFreePool(Text);
        return Ids;
    };
    EXPECT_EQ(QueryId(BusQueryDeviceID), std::vector<std::u16string>{u"USB\\VID_1234&PID_ABCD"});
    EXPECT_EQ(QueryId(BusQueryHardwareIDs),
              (std::vector<std::u16string>{u"USB\\VID_1234&PID_ABCD&REV_0100", u"USB\\VID_1234&PID_ABCD"}));
    EXPECT_EQ(QueryId(BusQueryInstanceID), std::vector<std::u16string>{u"SN7"});
    // Only the last compatible ID is pinned, so entries before it are not checked here.
    EXPECT_EQ(QueryId(BusQueryCompatibleIDs).back(), u"USB\\COMPOSITE");

    // Size and Version are filled in as a caller of IRP_MN_QUERY_CAPABILITIES does, since the PDO
    // fills the structure the stack points at.
    DEVICE_CAPABILITIES Caps{};
    Caps.Size = sizeof(Caps);
    Caps.Version = 1;
    ASSERT_EQ(SendPnp(IRP_MN_QUERY_CAPABILITIES,
                      [&](PIO_STACK_LOCATION Stack) { Stack->Parameters.DeviceCapabilities.Capabilities = &Caps; }),
              STATUS_SUCCESS);
    EXPECT_TRUE(Caps.Removable);
    EXPECT_TRUE(Caps.UniqueID);
    EXPECT_EQ(Caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(Caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);

    // The hub read the device without a transfer the device would log.
    EXPECT_TRUE(Device->controlLog().empty());
    EXPECT_EQ(Bus->devicePdo(), Pdo);
}

// ---- Control transfers ----------------------------------------------------------

TEST_F(UsbBusTest, DescriptorReadsReturnWhatTheDeviceAnswered)
{
    Plug();
    // Kept so that configuration reads can be compared byte for byte with what the instrument
    // serves.
    const std::vector<uint8_t> Config = Device->configurationDescriptor();
    // One row per read. Answered is the byte count expected back, UrbStatus is the header status,
    // and RequestType is the bmRequestType on the wire (0x80 for device recipient, 0x81 for
    // interface). The string row asks for 255 bytes and expects only the 8 the descriptor holds.
    struct Case {
        const char *What;
        USHORT Function;
        UCHAR Type, Index;
        ULONG Length;
        std::function<void()> Fault;
        NTSTATUS Status;
        USBD_STATUS UrbStatus;
        ULONG Answered;
        UCHAR RequestType;
    } Cases[] = {
        {"device", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 18, {}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 18, 0x80},
        {"configuration head", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 2, 0, 9, {}, STATUS_SUCCESS, 0, 9, 0x80},
        {"whole configuration", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 2, 0, (ULONG)Config.size(), {},
         STATUS_SUCCESS, 0, (ULONG)Config.size(), 0x80},
        {"string in a larger buffer", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 3, 1, 255, {}, STATUS_SUCCESS, 0, 8,
         0x80},
        {"short answer", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 18,
         [&] { Device->addControlFault({ControlMatch::getDescriptor(1), ControlFault::Kind::ShortAnswer, 1, 17}); },
         STATUS_SUCCESS, 0, 17, 0x80},
        {"stall", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 18,
         [&] { Device->addControlFault({ControlMatch::getDescriptor(1), ControlFault::Kind::Stall, 1}); },
         STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0, 0x80},
        {"no such string", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 3, 9, 4, {}, STATUS_UNSUCCESSFUL,
         USBD_STATUS_STALL_PID, 0, 0x80},
        {"interface recipient", URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 4, 0, 9, {}, STATUS_UNSUCCESSFUL,
         USBD_STATUS_STALL_PID, 0, 0x81},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        // Faults are armed only just before the row that expects them, after the earlier rows have
        // run.
        if (C.Fault)
            C.Fault();
        // Cleared each time so that exactly this row's single request is checked, even when it
        // failed.
        Device->clearControlLog();
        std::vector<UCHAR> Answer;
        EXPECT_EQ(GetDescriptor(C.Type, C.Index, C.Length, Answer, C.Function), C.Status);
        EXPECT_EQ(LastUrbStatus, C.UrbStatus);
        EXPECT_EQ(Answer.size(), C.Answered);
        // Only configuration reads that returned data are compared, as a prefix of the full
        // descriptor; for example, the 9-byte head must equal its first 9 bytes.
        if (C.Type == 2 && C.Answered != 0) {
            EXPECT_TRUE(std::equal(Answer.begin(), Answer.end(), Config.begin()));
        }
        // On the wire: GET_DESCRIPTOR with the type and index in wValue.
        const auto Log = Device->controlLog();
        ASSERT_EQ(Log.size(), 1u);
        // For string 1 that gives wValue 0x0301. wLength is the requested length even when the
        // device answered less, as in the 255-byte string read.
        EXPECT_EQ(Log[0].setup, (SetupPacket{C.RequestType, 0x06, (uint16_t)(C.Type << 8 | C.Index), 0,
                                             (uint16_t)C.Length}));
    }
}

TEST_F(UsbBusTest, ConfigurationAndAlternateSettingsHandOutPipes)
{
    Plug();
    std::vector<USBD_INTERFACE_INFORMATION> Interfaces;
    // One information entry comes back per interface of the selected configuration.
    ASSERT_EQ(Configure(&Interfaces), STATUS_SUCCESS);
    EXPECT_NE(ConfigurationHandle, nullptr);
    EXPECT_EQ(Device->configuration(), 1);
    ASSERT_EQ(Interfaces.size(), 3u);
    for (const auto &Info : Interfaces) {
        EXPECT_EQ(Info.Class, 0x01); // audio
        EXPECT_NE(Info.InterfaceHandle, nullptr);
        EXPECT_EQ(Info.NumberOfPipes, 0u); // alternate 0 has no endpoint
    }
    // SET_CONFIGURATION (standard, device recipient, request 0x09) carries configuration value 1
    // in wValue.
    EXPECT_EQ(Device->controlLog().back().setup, (SetupPacket{0x00, 0x09, 1, 0, 0}));

    // Interface 2 carries the OUT endpoint and interface 3 the IN endpoint. Alternate 2 has
    // 156-byte packets and alternate 1 has 104-byte ones.
    struct Case {
        UCHAR Interface, Alternate, Endpoint;
        USHORT MaxPacketBytes;
    } Cases[] = {{2, 2, kOutEndpoint, 156}, {3, 1, kInEndpoint, 104}, {3, 2, kInEndpoint, 156}};
    std::vector<USBD_PIPE_HANDLE> Handles;
    for (const Case &C : Cases) {
        USBD_PIPE_INFORMATION Pipe{};
        ULONG Pipes = 0;
        ASSERT_EQ(SelectAlternate(C.Interface, C.Alternate, &Pipe, &Pipes), STATUS_SUCCESS);
        EXPECT_EQ(Pipes, 1u);
        EXPECT_EQ(Pipe.EndpointAddress, C.Endpoint);
        EXPECT_EQ(Pipe.MaximumPacketSize, C.MaxPacketBytes);
        EXPECT_EQ(Pipe.PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(Pipe.Interval, 1);
        EXPECT_EQ(Device->alternateSetting(C.Interface), C.Alternate);
        // SET_INTERFACE (0x0B, interface recipient 0x01) carries the alternate in wValue and the
        // interface in wIndex.
        EXPECT_EQ(Device->controlLog().back().setup, (SetupPacket{0x01, 0x0B, C.Alternate, C.Interface, 0}));
        // Handles keep row order: [0] is interface 2, [1] is interface 3 alternate 1, and [2] is
        // interface 3 alternate 2, which superseded [1].
        Handles.push_back(Pipe.PipeHandle);
    }

    // A pipe reset sends nothing for an isochronous pipe and fails on a
    // handle the last selection of its interface replaced.
    auto Reset = [&](USBD_PIPE_HANDLE Handle) {
        // Builds a SYNC_RESET_PIPE_AND_CLEAR_STALL URB, records its header status in LastUrbStatus
        // and frees it before returning the IRP status.
        auto Urb = PoolAlloc<URB>(sizeof(struct _URB_PIPE_REQUEST));
        Urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        Urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        Urb->UrbPipeRequest.PipeHandle = Handle;
        const NTSTATUS Status = SubmitUrb(Pdo, Urb);
        LastUrbStatus = Urb->UrbHeader.Status;
        PoolFree(Urb);
        return Status;
    };
    // Counting entries, instead of clearing the log, lets the later steps prove that nothing more
    // was sent.
    const size_t Logged = Device->controlLog().size();
    EXPECT_EQ(Reset(Handles[2]), STATUS_SUCCESS);
    EXPECT_EQ(Device->controlLog().size(), Logged);
    EXPECT_EQ(Reset(Handles[1]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LastUrbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);

    // An alternate the descriptor lacks never reaches the wire.
    EXPECT_EQ(SelectAlternate(3, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Device->controlLog().size(), Logged);
    // The refused selection leaves interface 3 on alternate 2.
    EXPECT_EQ(Device->alternateSetting(3), 2);

    // Deconfiguring (NULL descriptor) ends every pipe.
    auto Urb = PoolAlloc<URB>(GET_SELECT_CONFIGURATION_REQUEST_SIZE(0, 0));
    // A null configuration descriptor in the select-configuration URB asks to deconfigure; it goes
    // out as SET_CONFIGURATION with value 0.
    UsbBuildSelectConfigurationRequest(Urb, GET_SELECT_CONFIGURATION_REQUEST_SIZE(0, 0), nullptr);
    EXPECT_EQ(SubmitUrb(Pdo, Urb), STATUS_SUCCESS);
    PoolFree(Urb);
    EXPECT_EQ(Device->configuration(), 0);
    EXPECT_EQ(Device->controlLog().back().setup, (SetupPacket{0x00, 0x09, 0, 0, 0}));
    // The pipe handle from before deconfiguration is now refused like any unknown one.
    EXPECT_EQ(Reset(Handles[2]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SelectAlternate(3, 1), STATUS_INVALID_PARAMETER); // the old configuration handle
}

TEST_F(UsbBusTest, ClassRequestsReachTheWireByteForByteAndChangeTheInstrument)
{
    Plug();
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    // The requests of the driver's mute, volume, entity-14 and rate calls.
    struct Case {
        const char *What;
        USHORT Function;
        UCHAR ReservedBits;
        USHORT Value, Index;
        std::vector<UCHAR> Data;
        std::array<uint8_t, 8> Wire;
        std::function<bool()> Applied;
    } Cases[] = {
        {"mute", URB_FUNCTION_CLASS_INTERFACE, 0x01, 0x0100, 0x0A01, {1},
         {0x21, 0x01, 0x00, 0x01, 0x01, 0x0A, 0x01, 0x00}, [&] { return Device->mute(); }},
        {"volume 6 dB down", URB_FUNCTION_CLASS_INTERFACE, 0x01, 0x0201, 0x0A01, {0xFF, 0xFA},
         {0x21, 0x01, 0x01, 0x02, 0x01, 0x0A, 0x02, 0x00}, [&] { return Device->volume(1) == -6; }},
        {"entity 14", URB_FUNCTION_CLASS_INTERFACE, 0x01, 0x0100, 0x0E01, {2},
         {0x21, 0x01, 0x00, 0x01, 0x01, 0x0E, 0x01, 0x00}, [&] { return Device->unit14Value() == 2; }},
        {"OUT rate", URB_FUNCTION_CLASS_ENDPOINT, 0x00, 0x0100, 0x0003, {0x00, 0x77, 0x01},
         {0x22, 0x01, 0x00, 0x01, 0x03, 0x00, 0x03, 0x00}, [&] { return Device->sampleRate(kOutEndpoint) == 96000; }},
        {"IN rate", URB_FUNCTION_CLASS_ENDPOINT, 0x00, 0x0100, 0x0082, {0x00, 0x77, 0x01},
         {0x22, 0x01, 0x00, 0x01, 0x82, 0x00, 0x03, 0x00}, [&] { return Device->sampleRate(kInEndpoint) == 96000; }},
    };
    // The rate rows send 00 77 01, which read little-endian as 0x017700 = 96000. They use endpoint
    // recipient 0x22 with the endpoint address in wIndex, and wLength 3.
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        Device->clearControlLog();
        EXPECT_EQ(ClassRequest(C.Function, C.ReservedBits, C.Value, C.Index, C.Data), STATUS_SUCCESS);
        EXPECT_EQ(LastUrbStatus, USBD_STATUS_SUCCESS);
        const auto Log = Device->controlLog();
        ASSERT_EQ(Log.size(), 1u);
        EXPECT_EQ(Log[0].setup.bytes(), C.Wire);
        EXPECT_EQ(Log[0].data, std::vector<uint8_t>(C.Data.begin(), C.Data.end()));
        EXPECT_TRUE(C.Applied());
    }

    // A device-to-host class request reads back through the same path.
    std::vector<UCHAR> Answer(3);
    // The read names the same control and endpoint as the IN rate row, so it must return the 96000
    // set there.
    EXPECT_EQ(ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, 0, 0x0100, kInEndpoint, {0, 0, 0}, 0x81 /* GET_CUR */,
                           USBD_TRANSFER_DIRECTION_IN),
              STATUS_SUCCESS);
    // 0xA2 is device-to-host, class type, endpoint recipient.
    EXPECT_EQ(Device->controlLog().back().setup.requestType, 0xA2);
    EXPECT_EQ(Device->controlLog().back().data, std::vector<uint8_t>({0x00, 0x77, 0x01}));

    // A stalled request and an unsupported rate change nothing.
    Device->addControlFault({ControlMatch::setCur(0x21, 0x0100, 0x0A01), ControlFault::Kind::Stall, 1});
    EXPECT_EQ(ClassRequest(URB_FUNCTION_CLASS_INTERFACE, 0x01, 0x0100, 0x0A01, {0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(LastUrbStatus, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(Device->mute());
    // The instrument refuses this rate, so the 96000 from the IN row remains.
    EXPECT_EQ(SetRate(kInEndpoint, 22050), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Device->sampleRate(kInEndpoint), 96000u);
}

TEST_F(UsbBusTest, ControlCompletesPendingOnTheBusThreadOrSynchronously)
{
    // Deferred completes later, on a bus thread at DISPATCH_LEVEL, after IoCallDriver returned
    // STATUS_PENDING. Synchronous completes inside IoCallDriver, on this thread at PASSIVE_LEVEL.
    for (ControlCompletion Mode : {ControlCompletion::Deferred, ControlCompletion::Synchronous}) {
        const bool Deferred = Mode == ControlCompletion::Deferred;
        SCOPED_TRACE(Deferred ? "deferred" : "synchronous");
        UsbBusOptions Options;
        Options.controlCompletion = Mode;
        Plug(Options);

        // The completion routine of a driver sees where it runs.
        struct Seen {
            KIRQL Irql = PASSIVE_LEVEL;
            std::thread::id Thread;
        } Where;
        UCHAR Buffer[18];
        PURB Urb = DeviceDescriptorUrb(Buffer);
        KEVENT Done;
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        // The IRP is allocated bare with the PDO's stack size and freed by the test. Its
        // completion routine therefore returns STATUS_MORE_PROCESSING_REQUIRED, to stop the I/O
        // manager from finishing it.
        PIRP Irp = IoAllocateIrp(Pdo->StackSize, FALSE);
        PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
        Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        Next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        Next->Parameters.Others.Argument1 = Urb;
        struct Context {
            Seen *Where;
            PKEVENT Done;
        } Ctx{&Where, &Done};
        IoSetCompletionRoutine(
            Irp,
            [](PDEVICE_OBJECT, PIRP, PVOID C) -> NTSTATUS {
                auto *Ctx = static_cast<Context *>(C);
                Ctx->Where->Irql = KeGetCurrentIrql();
                Ctx->Where->Thread = std::this_thread::get_id();
                KeSetEvent(Ctx->Done, IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &Ctx, TRUE, TRUE, TRUE);
        const NTSTATUS Returned = IoCallDriver(Pdo, Irp);
        // Waiting on the event covers both modes; in synchronous mode it is already signalled when
        // IoCallDriver returns.
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(Returned, Deferred ? STATUS_PENDING : STATUS_SUCCESS);
        EXPECT_EQ(Irp->IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(Urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
        EXPECT_EQ(Where.Irql, Deferred ? DISPATCH_LEVEL : PASSIVE_LEVEL);
        // Thread identity is checked as well as IRQL, because only a synchronous completion runs
        // on the calling thread.
        EXPECT_EQ(Where.Thread == std::this_thread::get_id(), !Deferred);
        IoFreeIrp(Irp);
        PoolFree(Urb);
        // Each mode gets a fresh bus, so exactly the one descriptor read is counted.
        EXPECT_EQ(Bus->counters().controlRequestsServed, 1u);
        // Released here so the next mode's Plug starts from a new bus and instrument.
        Bus.reset();
        Device.reset();
    }
}

TEST_F(UsbBusTest, ASteppedBusRunsAWaitedTransferOnItsWaiter)
{
    // A synchronous submitter (an IRP with its event, waited on at once):
    // on a stepped bus the transfer runs on the waiting thread, sparing two
    // thread switches per transfer (unless the bus thread is busy at that
    // moment, as it may be on a loaded computer: then it runs it in its
    // turn), on a paced one on the bus thread. Pending, completed at
    // DISPATCH_LEVEL and answered alike.
    for (bool Paced : {false, true}) {
        SCOPED_TRACE(Paced ? "paced" : "stepped");
        Plug();
        if (Paced)
            Bus->runPaced(1.0);
        constexpr int kTransfers = 20;
        int OnWaiter = 0;
        for (int I = 0; I < kTransfers; ++I) {
            struct Seen {
                KIRQL Irql = PASSIVE_LEVEL;
                std::thread::id Thread;
            } Where;
            UCHAR Buffer[18] = {};
            PURB Urb = DeviceDescriptorUrb(Buffer);
            KEVENT Done;
            KeInitializeEvent(&Done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK Io{};
            // With internal set, the built IRP is IRP_MJ_INTERNAL_DEVICE_CONTROL. On completion
            // the I/O manager fills Io, signals Done and frees the IRP. The URB travels in
            // Argument1, so no buffers are given.
            PIRP Irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, Pdo, nullptr, 0, nullptr, 0, TRUE,
                                                     &Done, &Io);
            IoGetNextIrpStackLocation(Irp)->Parameters.Others.Argument1 = Urb;
            IoSetCompletionRoutine(
                Irp,
                [](PDEVICE_OBJECT, PIRP, PVOID C) -> NTSTATUS {
                    auto *Where = static_cast<Seen *>(C);
                    Where->Irql = KeGetCurrentIrql();
                    Where->Thread = std::this_thread::get_id();
                    // Returning STATUS_SUCCESS lets the I/O manager finish the built IRP, which is
                    // why the test never frees it.
                    return STATUS_SUCCESS;
                },
                &Where, TRUE, TRUE, TRUE);
            // Pending is required even when the transfer then runs on this thread, because it runs
            // during the wait below, not inside IoCallDriver.
            EXPECT_EQ(IoCallDriver(Pdo, Irp), STATUS_PENDING);
            KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(Io.Status, STATUS_SUCCESS);
            EXPECT_EQ(Urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
            EXPECT_EQ(Buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
            EXPECT_EQ(Where.Irql, DISPATCH_LEVEL);
            OnWaiter += Where.Thread == std::this_thread::get_id() ? 1 : 0;
            PoolFree(Urb);
        }
        if (Paced) {
            EXPECT_EQ(OnWaiter, 0);
        } else {
            // The bound is half, not all, to allow for transfers the busy bus thread took in its
            // turn; a paced bus must take every one.
            EXPECT_GE(OnWaiter, kTransfers / 2);
        }
        EXPECT_EQ(Bus->counters().controlRequestsServed, (uint64_t)kTransfers);
        Bus.reset();
        Device.reset();
    }

    // A submitter that does not wait for its transfer leaves it to the bus
    // thread, which runs it all the same.
    Plug();
    {
        UCHAR Buffer[18] = {};
        PURB Urb = DeviceDescriptorUrb(Buffer);
        // Finished is polled with short sleeps instead of waiting, so no waiter is there to run
        // the transfer.
        UrbRequest Polled(Pdo, Urb);
        EXPECT_EQ(Polled.Returned, STATUS_PENDING);
        while (!Polled.Finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(Polled.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(Buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
        PoolFree(Urb);
    }
    Bus.reset();
    Device.reset();

    // Submitters on several threads at once, frames running beside them:
    // every transfer is served once and answered in full.
    Plug();
    std::atomic<int> Answered{0};
    std::atomic<bool> Submitting{true};
    std::vector<std::thread> Submitters;
    for (int T = 0; T < 3; ++T) {
        Submitters.emplace_back([&] {
            for (int I = 0; I < 50; ++I) {
                UCHAR Buffer[18] = {};
                PURB Urb = DeviceDescriptorUrb(Buffer);
                if (SubmitUrb(Pdo, Urb) == STATUS_SUCCESS &&
                    Urb->UrbControlDescriptorRequest.TransferBufferLength == 18 &&
                    Buffer[1] == USB_DEVICE_DESCRIPTOR_TYPE)
                    ++Answered;
                PoolFree(Urb);
            }
        });
    }
    // Steps frames the whole time the submitters run, so transfers race with frame processing.
    std::thread Frames([&] {
        while (Submitting)
            Bus->step(1);
    });
    for (std::thread &Submitter : Submitters)
        Submitter.join();
    // Cleared only after every submitter has joined, so frames keep running until the last
    // transfer is answered.
    Submitting = false;
    Frames.join();
    // 3 threads × 50 reads = 150. Both the full answers and the bus's served counter must reach
    // it, so no transfer was lost or served twice.
    EXPECT_EQ(Answered, 150);
    EXPECT_EQ(Bus->counters().controlRequestsServed, 150u);
}

TEST_F(UsbBusTest, UnansweredControlFailsOrIsHeldAsConfigured)
{
    Plug();
    Device->setResponding(false);
    std::vector<UCHAR> Answer;
    // Without the hold option, a silent device fails the read at once.
    EXPECT_EQ(GetDescriptor(1, 0, 18, Answer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(LastUrbStatus, USBD_STATUS_DEV_NOT_RESPONDING);

    Bus.reset();
    UsbBusOptions Options;
    Options.holdUnansweredControl = true;
    Plug(Options);
    Device->setResponding(false);
    UCHAR Buffer[18];
    // One URB and buffer serve both held requests below; the first is finished before the second
    // is sent.
    PURB Urb = DeviceDescriptorUrb(Buffer);
    {
        UrbRequest Held(Pdo, Urb);
        EXPECT_EQ(Held.Returned, STATUS_PENDING);
        Bus->step(5);
        // Flushing after five frames makes sure the bus has processed them, so the request is held
        // rather than merely slow.
        Bus->flush();
        EXPECT_FALSE(Held.Finished());
        Device->setResponding(true); // the device answers at the next frame
        Bus->step(1);
        EXPECT_EQ(Held.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(Urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    }
    // A held request ends when its sender gives up on it.
    Device->setResponding(false);
    UrbRequest Held(Pdo, Urb);
    // One frame and a flush put the request among the held ones before it is cancelled.
    Bus->step(1);
    Bus->flush();
    // TRUE means a cancel routine ran; the URB header reports the cancellation alongside the IRP
    // status.
    EXPECT_TRUE(IoCancelIrp(Held.Irp));
    EXPECT_EQ(Held.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(Urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    PoolFree(Urb);
}

// ---- Isochronous streams -----------------------------------------------------------

TEST_F(UsbBusTest, InStreamCarriesTheRateInWholeFramesPerPacket)
{
    struct Case {
        ULONG Rate;
        UCHAR Alternate;
        std::map<ULONG, ULONG> PacketsOfFrames; // frames per packet -> packets in one second
    } Cases[] = {
        {44100, 2, {{5, 3900}, {6, 4100}}},
        {48000, 2, {{6, 8000}}},
        {48000, 1, {{6, 8000}}},
        {96000, 2, {{12, 8000}}},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Rate << " Hz, alternate " << int(C.Alternate));
        Plug();
        StartStreaming(C.Rate, C.Alternate);
        // Two channels of 3-byte samples on alternate 2 and 2-byte samples otherwise: 6 or 4 bytes
        // per frame.
        const ULONG FrameBytes = 2 * (C.Alternate == 2 ? 3 : 2);
        {
            // Ten URBs stay in flight, each covering one frame of eight packets, so 1000 frames
            // give 8000 packets.
            IsoStream In(Pdo, InPipe, 10);
            In.Start();
            Bus->step(1000);
            ASSERT_TRUE(In.Stop());
            auto Done = In.Completions();
            ASSERT_GE(Done.size(), 1000u);
            Done.resize(1000); // the cancelled ones come last

            std::map<ULONG, ULONG> Histogram;
            for (ULONG Frames : FramesPerPacket(Done, FrameBytes))
                ++Histogram[Frames];
            // At 44100 Hz, 3900 packets of 5 frames and 4100 of 6 give 19500 + 24600 = 44100
            // frames in the second. At 48000 it is 6 per packet, and at 96000 it is 12.
            EXPECT_EQ(Histogram, C.PacketsOfFrames);
            // Every URB is the next frame, completed at DISPATCH_LEVEL on the
            // stepping thread, with its packets packed frame by frame.
            for (ULONG I = 0; I < 1000; ++I) {
                EXPECT_EQ(Done[I].StartFrame, I);
                EXPECT_EQ(Done[I].IrpStatus, STATUS_SUCCESS);
                EXPECT_EQ(Done[I].ErrorCount, 0u);
                EXPECT_EQ(Done[I].Irql, DISPATCH_LEVEL);
                EXPECT_EQ(Done[I].Thread, std::this_thread::get_id());
                // TransferBufferLength is reported as the bytes actually received, which equals
                // the captured data.
                EXPECT_EQ(Done[I].TransferBufferLength, Done[I].InBytes.size());
            }
        }
        // 1010 is the 1000 stepped URBs plus the 10 still in flight when Stop ended them.
        EXPECT_EQ(Bus->counters().isoInUrbsCompleted, 1010u);
        Bus.reset();
    }
}

TEST_F(UsbBusTest, FortyFourOneSpreadsTheSixFramePacketsEvenly)
{
    Plug();
    StartStreaming(44100);
    IsoStream In(Pdo, InPipe, 10);
    In.Start();
    Bus->step(80); // 640 packets: 44100 / 8000 = 5.5125 frames each
    In.Stop();
    auto Done = In.Completions();
    Done.resize(80);
    // Counted in 6-byte frames, the frame size this stream uses.
    const std::vector<ULONG> Frames = FramesPerPacket(Done, 6);
    // A running sum never strays a frame from the exact rate.
    uint64_t Sum = 0;
    for (size_t I = 0; I < Frames.size(); ++I) {
        Sum += Frames[I];
        // After two packets the exact count is 11.025, so 5 + 6 = 11 passes, while 5 + 5 = 10 is
        // 1.025 off and fails.
        EXPECT_LE(std::abs((double)Sum - 5.5125 * (I + 1)), 1.0) << "packet " << I;
    }
}

TEST_F(UsbBusTest, DriftShowsUpAsAChangedPacketPattern)
{
    // At 48000 Hz a second holds 48000 frames. +125 ppm adds 48000 × 0.000125 = 6, seen as six
    // 7-frame packets among 8000; -125 ppm removes 6, seen as six 5-frame packets.
    struct Case {
        double Ppm;
        std::map<ULONG, ULONG> PacketsOfFrames;
    } Cases[] = {{0, {{6, 8000}}}, {125, {{6, 7994}, {7, 6}}}, {-125, {{5, 6}, {6, 7994}}}};
    for (const Case &C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Ppm << " ppm");
        Plug();
        Device->setDriftPpm(C.Ppm);
        StartStreaming(48000);
        {
            IsoStream In(Pdo, InPipe, 10);
            In.Start();
            Bus->step(1000);
            In.Stop();
            auto Done = In.Completions();
            // Only the URBs of the 1000 stepped frames count; the trailing cancelled ones are
            // dropped.
            Done.resize(1000);
            std::map<ULONG, ULONG> Histogram;
            for (ULONG Frames : FramesPerPacket(Done, 6))
                ++Histogram[Frames];
            EXPECT_EQ(Histogram, C.PacketsOfFrames);
        }
        Bus.reset();
    }
}

TEST_F(UsbBusTest, OutBytesReachTheAnalyserIntact)
{
    Plug();
    StartStreaming(48000);
    // 4800 frames is 100 ms at 48000 Hz, exactly what 100 stepped frames carry at 6 frames a
    // packet and 8 packets a frame.
    Device->keepOutFrames(4800);
    Device->expect({tavik::instrument::Expectation::Kind::Counter});
    // Six frames a packet of the counter pattern, 24-bit little-endian.
    auto Counter = [](uint64_t Frame, int Channel) { return (uint32_t)((2 * Frame + Channel) & 0xFFFFFF); };
    std::vector<UCHAR> Sent;
    uint64_t NextFrame = 0;
    // Each packet gets 36 bytes: six frames of two 3-byte little-endian samples, counted on from
    // NextFrame so packets continue the sequence. Sent keeps a copy of everything handed out.
    IsoStream Out(Pdo, OutPipe, 4, [&](uint64_t, ULONG, std::vector<UCHAR> &Bytes) {
        for (int F = 0; F < 6; ++F, ++NextFrame)
            for (int Channel = 0; Channel < 2; ++Channel)
                for (int B = 0; B < 3; ++B)
                    Bytes.push_back((UCHAR)(Counter(NextFrame, Channel) >> (8 * B)));
        Sent.insert(Sent.end(), Bytes.begin(), Bytes.end());
    });
    Out.Start();
    Bus->step(100);
    Out.Stop();

    const auto Report = Device->analysis();
    EXPECT_EQ(Report.frames, 4800u);
    EXPECT_TRUE(Report.locked);
    EXPECT_EQ(Report.discontinuities, 0u);
    EXPECT_EQ(Report.mismatchedFrames, 0u);
    const std::vector<int32_t> Kept = Device->keptOutSamples();
    // 9600 is 4800 frames × 2 channels.
    ASSERT_EQ(Kept.size(), 9600u);
    for (size_t I = 0; I < Kept.size(); ++I) {
        // Shifting left by 8 and then arithmetically right by 8 sign-extends the 24-bit value, so
        // 0x800000 reads back as -8388608.
        const int32_t Expected = (int32_t)(Counter(I / 2, I % 2) << 8) >> 8; // sign-extended 24-bit
        ASSERT_EQ(Kept[I], Expected) << "sample " << I;
    }
    // Completions that did not succeed, such as those ended by Stop, are skipped.
    for (const auto &C : Out.Completions()) {
        if (C.IrpStatus == STATUS_SUCCESS) {
            EXPECT_EQ(C.Lengths, std::vector<ULONG>(8, 36u)); // what the device took
        }
    }
    EXPECT_EQ(Bus->counters().isoOutUrbsCompleted, Out.Completions().size());
}

TEST_F(UsbBusTest, CancelledUrbCompletesAsWindowsReportsIt)
{
    Plug();
    StartStreaming(48000);
    IsoStream In(Pdo, InPipe, 3);
    In.Start(false);
    // One frame completes only the first URB, the one for frame 0.
    Bus->step(1);
    ASSERT_EQ(In.Completions().size(), 1u);
    // The third URB (frame 2) has not been touched; the second is next.
    EXPECT_TRUE(IoCancelIrp(In.IrpOf(2)));
    // The cancellation completes at once, without a frame step, so it is already the second
    // completion.
    auto Done = In.Completions();
    ASSERT_EQ(Done.size(), 2u);
    EXPECT_EQ(Done[1].IrpStatus, STATUS_CANCELLED);
    EXPECT_EQ(Done[1].UrbStatus, USBD_STATUS_CANCELED);
    // A cancelled URB reports all 8 packets as errored and never accessed.
    EXPECT_EQ(Done[1].ErrorCount, 8u);
    EXPECT_EQ(Done[1].Statuses, std::vector<USBD_STATUS>(8, USBD_STATUS_NOT_ACCESSED_BY_HW));
    // Two more frames add a single completion, the second URB at frame 1; the cancelled third left
    // frame 2 with nothing to complete.
    Bus->step(2);
    Done = In.Completions();
    ASSERT_EQ(Done.size(), 3u);
    EXPECT_EQ(Done[2].IrpStatus, STATUS_SUCCESS);
    EXPECT_EQ(Done[2].StartFrame, 1u);
    EXPECT_EQ(Bus->counters().urbsCancelled, 1u);
}

TEST_F(UsbBusTest, UnplugAndRemovalFailUrbsWithDeviceGone)
{
    Plug();
    StartStreaming(48000);
    {
        IsoStream In(Pdo, InPipe, 4);
        In.Start();
        // Three frames serve three URBs while four stay queued, since the stream keeps four in
        // flight.
        Bus->step(3);
        Bus->unplug();
        // New requests fail at once; the queued ones at the next frame.
        std::vector<UCHAR> Answer;
        EXPECT_EQ(GetDescriptor(1, 0, 18, Answer), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(LastUrbStatus, USBD_STATUS_DEVICE_GONE);
        Bus->step(1);
        EXPECT_EQ(In.Active(), 0);
        auto Done = In.Completions();
        // The 3 served before the unplug plus the 4 that failed.
        ASSERT_EQ(Done.size(), 3u + 4u);
        for (size_t I = 3; I < Done.size(); ++I) {
            EXPECT_EQ(Done[I].IrpStatus, STATUS_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(Done[I].UrbStatus, USBD_STATUS_DEVICE_GONE);
        }
    }
    // The hub reports the device gone; its PDO goes with its REMOVE.
    PDEVICE_OBJECT Gone = Pdo;
    EXPECT_EQ(Bus->rescanStandalone(), nullptr);
    // The old pointer is kept only for this check; the helper must report -1 for the PDO the
    // removal ended.
    EXPECT_EQ(KhObjectReferenceCount(Gone), -1);
    // Plugged in again it is a new, unconfigured device.
    Bus->plugIn();
    // The rescan makes a new PDO, so Target and Pdo both move to it.
    Target = Pdo = Bus->rescanStandalone();
    ASSERT_NE(Pdo, nullptr);
    EXPECT_EQ(Device->configuration(), 0);
    // The new device reports configuration 0, so streaming must be set up again.
    StartStreaming(48000);
    {
        IsoStream In(Pdo, InPipe, 2);
        In.Start();
        Bus->step(1);
        ASSERT_FALSE(In.Completions().empty());
        EXPECT_EQ(In.Completions()[0].IrpStatus, STATUS_SUCCESS);

        // Removal of the device node fails what is queued at once.
        EXPECT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        // The surprise removal completes the queued URBs before the IRP returns, with no frame
        // stepped.
        EXPECT_EQ(In.Active(), 0);
        EXPECT_EQ(In.Completions().back().IrpStatus, STATUS_DEVICE_NOT_CONNECTED);
    }
}

TEST_F(UsbBusTest, SuspendedOrSilentDeviceFailsItsPackets)
{
    // suspendedStatus chooses the status the bus reports for packets and control while suspended;
    // both values are run.
    for (USBD_STATUS Suspended : {USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_XACT_ERROR}) {
        SCOPED_TRACE(testing::Message() << std::hex << Suspended);
        UsbBusOptions Options;
        Options.suspendedStatus = Suspended;
        Plug(Options);
        StartStreaming(48000);
        {
            IsoStream In(Pdo, InPipe, 1);
            // Suspended before Start, so the single URB meets a suspended bus.
            ASSERT_EQ(SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
            In.Start(false);
            const uint64_t Microframes = Device->microframes();
            Bus->step(1);
            EXPECT_EQ(Device->microframes(), Microframes); // no start-of-frame while suspended
            auto Done = In.Completions();
            ASSERT_EQ(Done.size(), 1u);
            EXPECT_EQ(Done[0].IrpStatus, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(Done[0].UrbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
            // The URB as a whole fails with ISOCH_REQUEST_FAILED, while each of its 8 packets
            // carries the configured status.
            EXPECT_EQ(Done[0].Statuses, std::vector<USBD_STATUS>(8, Suspended));
            std::vector<UCHAR> Answer;
            EXPECT_EQ(GetDescriptor(1, 0, 18, Answer), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(LastUrbStatus, Suspended);

            // Back in D0 the configuration is still there and packets flow.
            ASSERT_EQ(SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
            In.Start(false);
            Bus->step(1);
            EXPECT_EQ(In.Completions().back().IrpStatus, STATUS_SUCCESS);
            // Eight packets of 36 bytes (six frames of 6 bytes each) show full data flowing again.
            EXPECT_EQ(In.Completions().back().Lengths, std::vector<ULONG>(8, 36u));

            // One corrupted packet, then a device that stops answering.
            Device->addPacketFault({kInEndpoint, tavik::instrument::UsbResult::TransactionError, 1, 3});
            In.Start(false);
            Bus->step(1);
            Done = In.Completions();
            EXPECT_EQ(Done.back().IrpStatus, STATUS_SUCCESS);
            EXPECT_EQ(Done.back().ErrorCount, 1u);
            EXPECT_EQ(Done.back().Statuses[3], USBD_STATUS_XACT_ERROR);
            EXPECT_EQ(Done.back().Lengths[3], 0u);
            // A silent device gives DEV_NOT_RESPONDING on every packet, whatever suspendedStatus
            // says.
            Device->setResponding(false);
            In.Start(false);
            Bus->step(1);
            EXPECT_EQ(In.Completions().back().Statuses,
                      std::vector<USBD_STATUS>(8, USBD_STATUS_DEV_NOT_RESPONDING));
        }
        // Released so the next status starts on a new bus; the next Plug also replaces the
        // instrument.
        Bus.reset();
    }
}

TEST_F(UsbBusTest, MalformedUrbsFailWithoutReachingTheDevice)
{
    Plug();
    StartStreaming(48000);
    // Builds a valid IN URB with 156-byte packet slots in a 1248-byte buffer and lets Spoil break
    // one field. It sends the URB and returns the IRP status, with the header status in
    // LastUrbStatus.
    auto Iso = [&](ULONG Packets, std::function<void(struct _URB_ISOCH_TRANSFER &)> Spoil) {
        // Zero packets still sizes the URB for one packet, so the no-packets case sends a
        // well-formed header.
        const ULONG Bytes = GET_ISO_URB_SIZE(Packets ? Packets : 1);
        auto Urb = PoolAlloc<URB>(Bytes);
        auto Buffer = PoolAlloc(8 * 156);
        struct _URB_ISOCH_TRANSFER &T = Urb->UrbIsochronousTransfer;
        T.Hdr.Length = (USHORT)Bytes;
        T.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        T.PipeHandle = InPipe.PipeHandle;
        T.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;
        T.TransferBuffer = Buffer;
        T.TransferBufferLength = 8 * 156;
        T.NumberOfPackets = Packets;
        for (ULONG P = 0; P < Packets; ++P)
            T.IsoPacket[P].Offset = P * 156;
        Spoil(T);
        UrbRequest Request(Pdo, Urb);
        // A refused URB must not pend; each of these cases is decided when the IRP arrives.
        EXPECT_NE(Request.Returned, STATUS_PENDING);
        const NTSTATUS Status = Request.Wait();
        LastUrbStatus = Urb->UrbHeader.Status;
        PoolFree(Buffer);
        PoolFree(Urb);
        return Status;
    };
    // 7 packets fall short of a frame's 8. Offset 5000 lies past the 1248-byte buffer, and 10 lies
    // below packet 2's offset of 312. 16 packets exceed the 8 the URB was allocated for, and
    // 0x1234 is not a handle the bus gave out.
    struct Case {
        const char *What;
        ULONG Packets;
        std::function<void(struct _URB_ISOCH_TRANSFER &)> Spoil;
        NTSTATUS Status;
        USBD_STATUS UrbStatus;
    } Cases[] = {
        {"header too short", 8, [](auto &T) { T.Hdr.Length = 100; }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"packets of a partial frame", 7, [](auto &) {}, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"no packets", 0, [](auto &) {}, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"more packets than the URB holds", 8, [](auto &T) { T.NumberOfPackets = 16; }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"offset past the buffer", 8, [](auto &T) { T.IsoPacket[7].Offset = 5000; }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"offsets going back", 8, [](auto &T) { T.IsoPacket[3].Offset = 10; }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"no buffer", 8, [](auto &T) { T.TransferBuffer = nullptr; }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"unknown pipe", 8, [](auto &T) { T.PipeHandle = (USBD_PIPE_HANDLE)0x1234; }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"start frame in the past", 8, [](auto &T) { T.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP; },
         STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"unknown function", 8, [](auto &T) { T.Hdr.Function = 0x7F; }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_URB_FUNCTION},
    };
    Bus->step(3); // frame 3: start frame 0 is in the past
    const size_t Logged = Device->controlLog().size();
    const auto Stats = Device->streamStats(kInEndpoint);
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        EXPECT_EQ(Iso(C.Packets, C.Spoil), C.Status);
        EXPECT_EQ(LastUrbStatus, C.UrbStatus);
    }
    Bus->step(2);
    // Two more frames after the cases prove nothing was queued: no control traffic and no extra IN
    // packets.
    EXPECT_EQ(Device->controlLog().size(), Logged);
    EXPECT_EQ(Device->streamStats(kInEndpoint).packets, Stats.packets);

    // A descriptor request longer than a setup packet can say.
    std::vector<UCHAR> Answer;
    // wLength is 16 bits wide, so 0x10000 cannot be expressed and is refused before the wire.
    EXPECT_EQ(GetDescriptor(2, 0, 0x10000, Answer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Device->controlLog().size(), Logged);
}

// ---- Time ---------------------------------------------------------------------------

TEST_F(UsbBusTest, TheKernelClockFollowsSteppedFrames)
{
    Plug();
    const LONGLONG Start = KhClockNow();
    Bus->step(25);
    // Each frame advances the kernel clock by 10000 units of 100 ns, i.e. 1 ms, so 25 frames give
    // 250000.
    EXPECT_EQ(KhClockNow() - Start, 25 * 10000);
    EXPECT_EQ(Bus->frameNumber(), 25u);
    EXPECT_EQ(Bus->counters().frames, 25u);
}

/* A pace whose frame would be shorter than the clock's tick (a period of
 * 0) is refused and the bus stays stepped; the fastest one it takes runs. */
TEST_F(UsbBusTest, APaceTheBusCannotRunIsRefused)
{
    Plug();
    // Zero, negative, too fast, infinite and NaN speeds must all be refused.
    for (double Speed : {0.0, -1.0, 2e6, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(Bus->runPaced(Speed)) << Speed;
        EXPECT_FALSE(Bus->paced()) << Speed;
    }
    // The refusals leave stepping intact: three steps move the frame number by exactly three.
    const ULONG Before = Bus->frameNumber();
    Bus->step(3);
    EXPECT_EQ(Bus->frameNumber(), Before + 3);

    // The fastest accepted speed must run; the loop waits in real time for 200 more frames.
    ASSERT_TRUE(Bus->runPaced(tavik::usb::UsbBus::kMaxPacedSpeed));
    while (Bus->frameNumber() < Before + 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stopped so that TearDown does not race a running pace.
    Bus->stopPaced();
}

TEST_F(UsbBusTest, PacedBusCompletesOnItsThreadAndFlushWaitsForIt)
{
    Plug();
    StartStreaming(48000);
    IsoStream In(Pdo, InPipe, 4);
    In.Start();
    const LONGLONG Start = KhClockNow();
    Bus->runPaced(20.0); // 20 frames per real millisecond
    while (Bus->frameNumber() < 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Bus->stopPaced();
    const ULONG Frames = Bus->frameNumber();
    EXPECT_EQ(KhClockNow() - Start, (LONGLONG)Frames * 10000); // accelerated: virtual time, frame by frame
    In.Stop();
    const auto Done = In.Completions();
    ASSERT_GE(Done.size(), 190u);
    // The last four are skipped; they are the four in flight that Stop ended.
    for (size_t I = 0; I + 4 < Done.size(); ++I) {
        EXPECT_EQ(Done[I].IrpStatus, STATUS_SUCCESS);
        EXPECT_EQ(Done[I].Irql, DISPATCH_LEVEL);
        // Completions run on the paced bus thread, never on the test thread.
        EXPECT_NE(Done[I].Thread, std::this_thread::get_id());
    }

    // KeFlushQueuedDpcs returns only after the bus's running completion.
    std::atomic<int> Phase{0};
    UCHAR Buffer[18];
    PURB Urb = DeviceDescriptorUrb(Buffer);
    PIRP Irp = IoAllocateIrp(Pdo->StackSize, FALSE);
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    Next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    Next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(
        Irp,
        [](PDEVICE_OBJECT, PIRP, PVOID C) -> NTSTATUS {
            auto &Phase = *static_cast<std::atomic<int> *>(C);
            Phase = 1;
            // 30000 µs keeps the routine busy for 30 ms, long enough that a flush not waiting for
            // it would still see Phase 1.
            KeStallExecutionProcessor(30000); // a slow DPC
            Phase = 2;
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &Phase, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(Pdo, Irp), STATUS_PENDING);
    // Waiting for Phase 1 ensures the completion routine is already running before the flush
    // starts.
    while (Phase == 0)
        std::this_thread::yield();
    KeFlushQueuedDpcs();
    EXPECT_EQ(Phase, 2);
    // The routine returned STATUS_MORE_PROCESSING_REQUIRED, so the IRP is still the test's to
    // free.
    IoFreeIrp(Irp);
    PoolFree(Urb);
}

} // namespace
