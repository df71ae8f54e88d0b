/*
 * TavikDRV's default-pipe requests against the instrument on the stepped
 * bus: the bring-up descriptor sequence and its failures, the string
 * checks, configuration and alternate-setting selection with the pipe list
 * they give, and the audio-class requests byte for byte on the wire.
 */
#include "BusFixture.h"

namespace {

using tavik::instrument::ControlFault;
using tavik::instrument::ControlMatch;
using tavik::instrument::InstrumentConfig;

/* A configuration descriptor: interface i (numbers from 0) at alternate 0
 * with Endpoints[i] isochronous endpoints, IN 1..15 first, then OUT 1..15,
 * then IN 15 again. */
std::vector<uint8_t> ConfigurationWithEndpoints(const std::vector<uint8_t> &Endpoints)
{
    // Standard configuration header: bLength 9, type 2, wTotalLength left at zero until the end,
    // bNumInterfaces from the argument, bConfigurationValue 1, bmAttributes 0x80, bMaxPower 50.
    std::vector<uint8_t> Bytes = {9, 2, 0, 0, static_cast<uint8_t>(Endpoints.size()), 1, 0, 0x80, 50};
    // Counts endpoints across all interfaces, so addresses keep advancing from one interface into
    // the next.
    int Endpoint = 0;
    for (size_t i = 0; i < Endpoints.size(); i++) {
        // Interface descriptor with interface number i at alternate 0, bNumEndpoints from the
        // argument and vendor-specific class 0xFF.
        for (int b : {9, 4, static_cast<int>(i), 0, static_cast<int>(Endpoints[i]), 0xFF, 0, 0, 0}) {
            Bytes.push_back(static_cast<uint8_t>(b));
        }
        for (uint8_t e = 0; e < Endpoints[i]; e++, Endpoint++) {
            // Endpoints 0..14 get 0x81..0x8F and 15..29 get 0x01..0x0F; every later one reuses
            // 0x8F. With {15, 16} the 31st endpoint is 0x8F.
            int Address = Endpoint < 15 ? 0x81 + Endpoint : Endpoint < 30 ? 0x01 + Endpoint - 15 : 0x8F;
            // Endpoint descriptor: attributes 0x05 (isochronous, asynchronous), wMaxPacketSize 64,
            // bInterval 1.
            for (int b : {7, 5, Address, 0x05, 64, 0, 1}) {
                Bytes.push_back(static_cast<uint8_t>(b));
            }
        }
    }
    // wTotalLength is written little-endian once the size is known; {15, 16} gives 9 + 2·9 + 31·7
    // = 244, so f4 00.
    Bytes[2] = static_cast<uint8_t>(Bytes.size());
    Bytes[3] = static_cast<uint8_t>(Bytes.size() >> 8);
    return Bytes;
}

TEST_F(BusTest, BringUpReadsTheDescriptorsChecksTheStringsAndConfigures)
{
    Plug();
    ASSERT_EQ(EngineConfigureDevice(E()), STATUS_SUCCESS);

    const std::vector<uint8_t> Config = Device->configurationDescriptor();
    char Total[32];
    // Expected setup packet for the full configuration read, with wLength taken from the
    // instrument's descriptor size, low byte first.
    snprintf(Total, sizeof(Total), "80 06 00 02 00 00 %02x %02x |", static_cast<unsigned>(Config.size() & 0xFF),
             static_cast<unsigned>(Config.size() >> 8));
    std::vector<std::string> Sent = Wire();
    ASSERT_EQ(Sent.size(), 8u);
    // The first 25 characters are the setup packet up to the bar, so only the request is compared
    // and not the returned data.
    EXPECT_EQ(Sent[0].substr(0, 25), "80 06 00 01 00 00 12 00 |");
    EXPECT_EQ(Sent[1].substr(0, 25), "80 06 00 02 00 00 09 00 |");
    EXPECT_EQ(Sent[2].substr(0, 25), Total);
    // The manufacturer string is read twice: 4 bytes to learn bLength, then exactly bLength (8)
    // bytes.
    EXPECT_EQ(Sent[3], "80 06 01 03 00 00 04 00 | 08 03 5a 00");
    EXPECT_EQ(Sent[4], "80 06 01 03 00 00 08 00 | 08 03 5a 00 45 00 4c 00");
    EXPECT_EQ(Sent[5], "80 06 02 03 00 00 04 00 | 0c 03 54 00");
    // The product string's 4-byte probe reported bLength 0x0c, so the second read asks for 12
    // bytes.
    EXPECT_EQ(Sent[6].substr(0, 25), "80 06 02 03 00 00 0c 00 |");
    // SET_CONFIGURATION has no data stage, so nothing follows the bar.
    EXPECT_EQ(Sent[7], "00 09 01 00 00 00 00 00 |") << "SET_CONFIGURATION 1";

    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<PUCHAR>(E()->DeviceDescriptor),
                                   reinterpret_cast<PUCHAR>(E()->DeviceDescriptor) + 18),
              Device->deviceDescriptor());
    EXPECT_EQ(E()->ManufacturerMatch, 1u) << "ZEL";
    // The default product string does not equal ZEL, so only the manufacturer matches.
    EXPECT_EQ(E()->ProductMatch, 0u) << "Tavik";
    EXPECT_EQ(Device->configuration(), 1);
    EXPECT_NE(E()->ConfigurationHandle, nullptr);
    ASSERT_NE(E()->InterfaceList, nullptr);
    EXPECT_EQ(E()->InterfaceList[1]->InterfaceNumber, 2);
    EXPECT_EQ(E()->InterfaceList[2]->InterfaceNumber, 3);
    // Bring-up selects alternate 0, whose interfaces carry no endpoints here, so no pipe is listed
    // yet.
    EXPECT_EQ(E()->PipeCount, 0u) << "alternate 0 of every interface has no endpoint";

    /* Teardown's deconfigure puts the device back and drops the copies. */
    DeconfigureDevice(E());
    // After deconfiguration the instrument is back at configuration 0, and the handle and
    // interface list are cleared.
    EXPECT_EQ(Device->configuration(), 0);
    EXPECT_EQ(E()->ConfigurationHandle, nullptr);
    EXPECT_EQ(E()->InterfaceList, nullptr);
}

TEST_F(BusTest, BringUpFailsOnDescriptorsItCannotUse)
{
    struct {
        const char *Name;
        std::function<void(tavik::instrument::Instrument &)> Break;
        NTSTATUS Status;
        // Transfers is the exact length of the control log. Three means the device descriptor was
        // read three times. Two means bring-up stopped after the 9-byte configuration header. In
        // the string cases, 3 + n means n reads of that string. So a bLength of 2 is read three
        // times, while an odd bLength 3 fails after one read.
        size_t Transfers;
    } Cases[] = {
        {"17-byte device descriptor",
         [](auto &D) {
             auto Bytes = D.deviceDescriptor();
             Bytes.resize(17);
             D.replaceDescriptor(1, 0, Bytes);
         },
         STATUS_DEVICE_DATA_ERROR, 3},
        {"device descriptor of another type",
         [](auto &D) { D.addControlFault({ControlMatch::getDescriptor(1), ControlFault::Kind::WrongType, 3, 0, 2}); },
         STATUS_DEVICE_DATA_ERROR, 3},
        {"device descriptor stalled three times",
         [](auto &D) { D.addControlFault({ControlMatch::getDescriptor(1), ControlFault::Kind::Stall, 3}); },
         STATUS_UNSUCCESSFUL, 3},
        {"wTotalLength 8",
         [](auto &D) {
             auto Bytes = D.configurationDescriptor();
             Bytes.resize(9);
             Bytes[2] = 8;
             Bytes[3] = 0;
             D.replaceDescriptor(2, 0, Bytes);
         },
         STATUS_DEVICE_DATA_ERROR, 2},
        {"manufacturer string of bLength 2",
         [](auto &D) { D.replaceDescriptor(3, 1, {2, 3}); }, STATUS_DEVICE_DATA_ERROR, 3 + 3},
        {"manufacturer string of bLength 3",
         [](auto &D) { D.replaceDescriptor(3, 1, {3, 3, 'Z', 0}); }, STATUS_DEVICE_DATA_ERROR, 3 + 1},
        {"product string unreadable",
         [](auto &D) { D.addControlFault({ControlMatch::getDescriptor(3, 2), ControlFault::Kind::NoResponse}); },
         STATUS_UNSUCCESSFUL, 3 + 2 + 3},
    };
    for (auto &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case restarts the fixture, so faults and replaced descriptors from the previous
        // case do not carry over.
        TearDown();
        SetUp();
        Plug();
        Case.Break(*Device);
        EXPECT_EQ(EngineConfigureDevice(E()), Case.Status);
        EXPECT_EQ(Device->controlLog().size(), Case.Transfers);
        // Every failure happens before SET_CONFIGURATION, so the device is never configured.
        EXPECT_EQ(Device->configuration(), 0) << "no configuration is selected";
    }

    /* Two stalls leave the third attempt, which succeeds. */
    TearDown();
    SetUp();
    Plug();
    // Only two reads stall, which leaves the third attempt free to succeed.
    Device->addControlFault({ControlMatch::getDescriptor(1), ControlFault::Kind::Stall, 2});
    EXPECT_EQ(EngineConfigureDevice(E()), STATUS_SUCCESS);
}

TEST_F(BusTest, StringsMatchZelInAnyCaseButNotAsAPrefix)
{
    struct {
        std::u16string Manufacturer;
        ULONG Match;
    } Cases[] = {{u"ZEL", 1}, {u"zel", 1}, {u"zEl", 1}, {u"ZELX", 0}, {u"ZE", 0}, {u"Zel Audio", 0}};
    for (auto &Case : Cases) {
        // Narrowing each UTF-16 unit to char works for these ASCII names.
        SCOPED_TRACE(std::string(Case.Manufacturer.begin(), Case.Manufacturer.end()));
        TearDown();
        SetUp();
        InstrumentConfig Config;
        Config.manufacturer = Case.Manufacturer;
        // The product is held at a matching value, so each case varies only the manufacturer
        // comparison.
        Config.product = u"zel";
        Plug(Config);
        ASSERT_EQ(EngineConfigureDevice(E()), STATUS_SUCCESS) << "a string that does not match changes nothing else";
        EXPECT_EQ(E()->ManufacturerMatch, Case.Match);
        EXPECT_EQ(E()->ProductMatch, 1u);
    }
}

TEST_F(BusTest, ConfigurationListsAtMostThirtyPipes)
{
    Plug();
    // The replacement is made before bring-up, which then reads 15 + 16 = 31 endpoints at
    // alternate 0.
    Device->replaceDescriptor(2, 0, ConfigurationWithEndpoints({15, 16}));
    ASSERT_EQ(EngineConfigureDevice(E()), STATUS_SUCCESS);
    ASSERT_EQ(E()->PipeCount, 30u);
    EXPECT_EQ(E()->PipeList[0], &E()->InterfaceList[0]->Pipes[0]);
    EXPECT_EQ(E()->PipeList[14], &E()->InterfaceList[0]->Pipes[14]);
    // PipeList[29] is interface 1's 15th pipe; its 16th pipe exists but gets no list slot.
    EXPECT_EQ(E()->PipeList[29], &E()->InterfaceList[1]->Pipes[14]) << "the 31st pipe is not listed";
    EXPECT_EQ(E()->InterfaceList[1]->NumberOfPipes, 16u);
}

TEST_F(BusTest, AlternateSettingsRebuildThePipeList)
{
    Plug();
    // Selection needs the configuration handle and interface list that only bring-up creates.
    EXPECT_EQ(SelectAlternateSetting(E(), 3, 2), STATUS_DEVICE_DOES_NOT_EXIST) << "before configuration";
    ASSERT_EQ(EngineConfigureDevice(E()), STATUS_SUCCESS);
    Device->clearControlLog();

    ASSERT_EQ(SelectAlternateSetting(E(), 3, 2), STATUS_SUCCESS);
    ASSERT_EQ(SelectAlternateSetting(E(), 2, 2), STATUS_SUCCESS);
    // SET_INTERFACE: bmRequestType 0x01, bRequest 0x0b, wValue is the alternate and wIndex the
    // interface.
    EXPECT_EQ(Wire(), (std::vector<std::string>{"01 0b 02 00 03 00 00 00 |", "01 0b 02 00 02 00 00 00 |"}));
    EXPECT_EQ(Device->alternateSetting(3), 2);
    EXPECT_EQ(Device->alternateSetting(2), 2);
    /* Interface by interface, in the configuration's order. */
    ASSERT_EQ(E()->PipeCount, 2u);
    // Interface 3 was selected first, yet interface 2's pipe 0x03 comes first in the list.
    EXPECT_EQ(E()->PipeList[0]->EndpointAddress, 0x03);
    EXPECT_EQ(E()->PipeList[1]->EndpointAddress, 0x82);
    EXPECT_EQ(E()->PipeList[1]->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(E()->PipeList[1]->MaximumPacketSize, 156);
    EXPECT_NE(E()->PipeList[1]->PipeHandle, nullptr);

    /* An alternate the descriptor lacks: nothing is sent or changed. */
    PUSBD_PIPE_INFORMATION Before[ENGINE_PIPE_LIST_SIZE];
    // Snapshots the whole list so the rejected selections below can be shown to change no entry.
    RtlCopyMemory(Before, E()->PipeList, sizeof(Before));
    Device->clearControlLog();
    EXPECT_EQ(SelectAlternateSetting(E(), 3, 5), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SelectAlternateSetting(E(), 1, 0), STATUS_INVALID_PARAMETER) << "there is no interface 1";
    EXPECT_TRUE(Device->controlLog().empty());
    // RtlCompareMemory returns the number of equal leading bytes, so a full-size result means the
    // lists are identical.
    EXPECT_EQ(RtlCompareMemory(Before, E()->PipeList, sizeof(Before)), sizeof(Before));

    /* A selection the device refuses leaves that interface without pipes. */
    Device->addControlFault({ControlMatch{0x01, 0x0B, 1, {}, 3}, ControlFault::Kind::Stall, 1});
    EXPECT_FALSE(NT_SUCCESS(SelectAlternateSetting(E(), 3, 1)));
    // Interface 3's 0x82 pipe is dropped, while interface 2's pipe remains.
    ASSERT_EQ(E()->PipeCount, 1u);
    EXPECT_EQ(E()->PipeList[0]->EndpointAddress, 0x03);
    // The interface records the alternate it asked for, even though the device refused it.
    EXPECT_EQ(E()->InterfaceList[2]->AlternateSetting, 1);
    EXPECT_EQ(E()->InterfaceList[2]->NumberOfPipes, 0u);

    // A null pipe handle is rejected without sending anything.
    EXPECT_EQ(ResetPipe(E(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ResetPipe(E(), E()->PipeList[0]->PipeHandle), STATUS_SUCCESS);
}

/* A lower driver that answers every URB with one status. */
NTSTATUS AnsweredStatus = STATUS_SUCCESS;
NTSTATUS AnswerEveryUrb(PDEVICE_OBJECT, PIRP Irp)
{
    // Read on every call, so the test loop can change the answer between ResetPipe calls.
    NTSTATUS Status = AnsweredStatus;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

TEST_F(BusTest, ResetPipeTakesEveryNegativeStatusAsItsResult)
{
    Plug();
    // The answering driver never dereferences the handle, so any non-null value works.
    USBD_PIPE_HANDLE Pipe = reinterpret_cast<USBD_PIPE_HANDLE>(0x1000); /* the answering driver looks at none */
    PDRIVER_OBJECT Driver = KhCreateDriverObject(u"\\Driver\\AnswersEveryUrb");
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = AnswerEveryUrb;
    PDEVICE_OBJECT Answering = nullptr;
    ASSERT_EQ(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Answering), STATUS_SUCCESS);
    PDEVICE_OBJECT Lower = E()->LowerDeviceObject;
    // Routes ResetPipe's URB to the answering device. The real lower device is restored before the
    // answering one is deleted.
    E()->LowerDeviceObject = Answering;

    struct {
        NTSTATUS Answered, Result;
    } const Cases[] = {
        {STATUS_SUCCESS, STATUS_SUCCESS},
        {static_cast<NTSTATUS>(0x40000000), STATUS_SUCCESS}, /* informational */
        {STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW},    /* a warning fails too */
        {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
    };
    for (const auto &C : Cases) {
        AnsweredStatus = C.Answered;
        EXPECT_EQ(ResetPipe(E(), Pipe), C.Result) << std::hex << C.Answered;
    }
    E()->LowerDeviceObject = Lower;
    IoDeleteDevice(Answering);
    KhUnloadDriver(Driver);
}

TEST_F(BusTest, ClassRequestsGoOnTheWireByteForByte)
{
    Plug();
    ASSERT_EQ(EngineConfigureDevice(E()), STATUS_SUCCESS);
    struct {
        const char *Name;
        std::function<NTSTATUS()> Send;
        std::vector<std::string> Wire;
    } Cases[] = {
        {"rate 96000", [&] { return SetSampleRateRequest(E(), 96000); },
         {"22 01 00 01 03 00 03 00 | 00 77 01", "22 01 00 01 82 00 03 00 | 00 77 01"}},
        {"rate 44100", [&] { return SetSampleRateRequest(E(), 44100); },
         {"22 01 00 01 03 00 03 00 | 44 ac 00", "22 01 00 01 82 00 03 00 | 44 ac 00"}},
        {"left attenuation 6 dB", [&] { return SetFeatureUnitControl(E(), 0, -6, 0, FALSE); },
         {"21 01 01 02 01 0a 02 00 | ff fa"}},
        {"right attenuation 0 dB", [&] { return SetFeatureUnitControl(E(), 0, 0, 1, FALSE); },
         {"21 01 02 02 01 0a 02 00 | 00 00"}},
        {"left attenuation 42 dB", [&] { return SetFeatureUnitControl(E(), 0, -42, 0, FALSE); },
         {"21 01 01 02 01 0a 02 00 | ff d6"}},
        {"mute", [&] { return SetFeatureUnitControl(E(), 0, 7, 1, TRUE); }, {"21 01 00 01 01 0a 01 00 | 01"}},
        {"unmute", [&] { return SetFeatureUnitControl(E(), 0, 0, 0, TRUE); }, {"21 01 00 01 01 0a 01 00 | 00"}},
        {"entity 14 value 2", [&] { return SetUnit14Request(E(), 2); }, {"21 01 00 01 01 0e 01 00 | 02"}},
    };
    for (auto &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Device->clearControlLog();
        EXPECT_EQ(Case.Send(), STATUS_SUCCESS);
        EXPECT_EQ(Wire(), Case.Wire);
    }
    // The instrument keeps the last value of each control: 44100 on both endpoints, -42 on channel
    // 1 and mute off.
    EXPECT_EQ(Device->sampleRate(0x82), 44100u);
    EXPECT_EQ(Device->sampleRate(0x03), 44100u);
    EXPECT_EQ(Device->volume(1), -42);
    EXPECT_EQ(Device->volume(2), 0);
    EXPECT_FALSE(Device->mute());
    EXPECT_EQ(Device->unit14Value(), 2);
    // Every request succeeded, so no resend was asked for.
    EXPECT_EQ(E()->ControlResendFlag, 0u);
}

TEST_F(BusTest, FailedClassRequestsReportDataErrors)
{
    Plug();
    ASSERT_EQ(EngineConfigureDevice(E()), STATUS_SUCCESS);
    KEVENT Notify;
    KeInitializeEvent(&Notify, NotificationEvent, FALSE);
    // The notify event shows whether the panel was signalled after a rate change.
    CoreSetEventSlot(H->Core, CONTROL_EVENT_NOTIFY, &Notify);
    H->Configure(48000, 256);

    /* Only the OUT endpoint refuses: the IN answer decides, the rate is
     * recorded and the buffers are prepared for it. */
    Device->addControlFault({ControlMatch::setCur(0x22, 0x0100, 0x0003), ControlFault::Kind::Stall, 1});
    EXPECT_EQ(SetSampleRateRequest(E(), 96000), STATUS_SUCCESS);
    EXPECT_EQ(H->Meter->SampleRate, 96000u);
    EXPECT_EQ(E()->MixerState.SampleRate, 96000u);
    EXPECT_EQ(E()->NominalFramesPerPacket, 12u);
    // The panel is signalled after a successful rate change.
    EXPECT_EQ(KeReadStateEvent(&Notify), 1);

    /* The IN endpoint refuses: nothing is recorded, the panel is still told. */
    KeClearEvent(&Notify);
    Device->addControlFault({ControlMatch::setCur(0x22, 0x0100, 0x0082), ControlFault::Kind::Stall, 1});
    // The IN endpoint's refusal is what fails the request, even though OUT 0x03 accepted it.
    EXPECT_EQ(SetSampleRateRequest(E(), 44100), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(H->Meter->SampleRate, 96000u);
    EXPECT_EQ(E()->MixerState.SampleRate, 96000u);
    EXPECT_EQ(KeReadStateEvent(&Notify), 1);

    /* A failed mute or volume asks for a resend; entity 14 does not. */
    Device->addControlFault({ControlMatch::setCur(0x21, 0x0202, 0x0A01), ControlFault::Kind::Stall, 1});
    EXPECT_EQ(SetFeatureUnitControl(E(), 0, -3, 1, FALSE), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(E()->ControlResendFlag, 1u);
    // Cleared by hand so the entity-14 check below sees only its own effect.
    E()->ControlResendFlag = 0;
    Device->addControlFault({ControlMatch::setCur(0x21, 0x0100, 0x0E01), ControlFault::Kind::Stall, 1});
    EXPECT_EQ(SetUnit14Request(E(), 1), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(E()->ControlResendFlag, 0u);
    /* The unused entity-14 variant addresses a control the device lacks. */
    EXPECT_EQ(SetFeatureUnitControl(E(), 1, -3, 0, FALSE), STATUS_DEVICE_DATA_ERROR);
    // Variant 1 sends the volume request to entity 0x0e instead of 0x0a; -3 becomes ff fd.
    EXPECT_EQ(WireText(Device->controlLog().back()), "21 01 01 02 01 0e 02 00 | ff fd");
}

} // namespace
