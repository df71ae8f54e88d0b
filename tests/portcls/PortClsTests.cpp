/*
 * PortClsTests.cpp - the adapter side of PortCls on a machine: the start
 * routine after the lower stack, subdevices as device interfaces, physical
 * connections, port services, teardown at removal, stop and restart, open
 * pins across removal, device power through IAdapterPowerManagement, and
 * the KMDF miniport-mode calls.
 */
#include "PortClsFixture.h"

#include <KernelProcess.h>
#include <wdf.h>

namespace {

std::u16string Text(const char *Narrow)
{
    return std::u16string(Narrow, Narrow + strlen(Narrow));
}

bool EndsWith(const std::u16string &Text, const std::u16string &Tail)
{
    return Text.size() >= Tail.size() && Text.compare(Text.size() - Tail.size(), Tail.size(), Tail) == 0;
}

/* Blocks still allocated with PortCls's and the fixture's tags. */
ULONG64 PortClsBlocks()
{
    ULONG64 Blocks = 0;
    for (const char *Tag : {"PcDv", "PcSd", "PcOj", "PcBf", "PcRq", "PcEv", "PcRs", "AFix", "FiWf"})
        for (const KH_POOL_TAG_STATS &Stats : KhPoolStats())
            if (KhTagText(Stats.Tag) == Tag)
                Blocks += Stats.Blocks;
    return Blocks;
}

TEST_F(PortClsTest, StartRegistersSubdevicesAsInterfacesWithTheirConnection)
{
    Boot();
    EXPECT_TRUE(Logged("start at IRQL 0"));
    EXPECT_TRUE(Logged("subdevice FixTopo 0x00000000"));
    EXPECT_TRUE(Logged("subdevice FixWave 0x00000000"));

    /* One enabled interface per category, the subdevice name as reference. */
    struct EXPECTED {
        const char *Name;
        std::vector<GUID> Categories;
    };
    std::vector<EXPECTED> Expected = {
        {"FixTopo", {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY}},
        {"FixWave", {KSCATEGORY_AUDIO, KSCATEGORY_REALTIME, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE}},
    };
    std::vector<PC_HOST_SUBDEVICE> Subdevices = PcHostSubdevices();
    ASSERT_EQ(Subdevices.size(), Expected.size());
    for (size_t I = 0; I < Expected.size(); ++I) {
        EXPECT_EQ(Subdevices[I].Name, Text(Expected[I].Name));
        EXPECT_EQ(Subdevices[I].Categories, Expected[I].Categories) << Expected[I].Name;
        for (const std::u16string &Link : Subdevices[I].SymbolicLinks)
            EXPECT_TRUE(EndsWith(Link, u"\\" + Text(Expected[I].Name)));
    }
    std::vector<std::u16string> References;
    for (const KH_DEVICE_INTERFACE &I : KhDeviceInterfaces(&KSCATEGORY_AUDIO, TRUE))
        References.push_back(I.ReferenceString);
    EXPECT_EQ(References, (std::vector<std::u16string>{u"FixTopo", u"FixWave"}));

    std::vector<PC_HOST_CONNECTION> Connections = PcHostPhysicalConnections();
    ASSERT_EQ(Connections.size(), 1u);
    EXPECT_EQ(Connections[0].FromName, u"FixWave");
    EXPECT_EQ(Connections[0].FromPin, (ULONG)FixBridgePin);
    EXPECT_EQ(Connections[0].ToName, u"FixTopo");
    EXPECT_EQ(Connections[0].ToPin, 0u);

    /* The engine finds both streaming pins and, through the bridge pin's
       physical connection, the topology filter behind them. */
    std::vector<tavik::audio::Endpoint> Endpoints = tavik::audio::findEndpoints(*Engine);
    ASSERT_EQ(Endpoints.size(), 2u);
    for (const tavik::audio::Endpoint &E : Endpoints) {
        EXPECT_EQ(E.filterName, u"FixWave");
        EXPECT_EQ(E.pin, E.capture ? (ULONG)FixCapturePin : (ULONG)FixRenderPin);
        EXPECT_EQ(E.bridgePath, FilterPath(u"FixTopo"));
        EXPECT_EQ(E.bridgePin, 0u);
    }

    std::vector<PC_HOST_DEVICE> Devices = PcHostDevices();
    ASSERT_EQ(Devices.size(), 1u);
    EXPECT_TRUE(Devices[0].Started);
    EXPECT_TRUE(Devices[0].PowerManagementRegistered);
    EXPECT_EQ(Devices[0].DevicePowerState, PowerDeviceD0);
}

TEST_F(PortClsTest, PortServicesAnswerAsThePortDriverDoes)
{
    Boot();
    /* No runtime power framework: control requests are not supported; one
       callback at a time; stream resources belong to the device's PDO. */
    char Expected[128];
    snprintf(Expected, sizeof(Expected), "runtime power 0x%08X 0x%08X 0x%08X 0x%08X", (unsigned)STATUS_NOT_SUPPORTED,
             (unsigned)STATUS_SUCCESS, (unsigned)STATUS_INVALID_DEVICE_STATE, (unsigned)STATUS_SUCCESS);
    EXPECT_TRUE(Logged(Expected)) << Expected;
    snprintf(Expected, sizeof(Expected), "stream resource 0x%08X 0x%08X 0x%08X", (unsigned)STATUS_SUCCESS,
             (unsigned)STATUS_SUCCESS, (unsigned)STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(Expected)) << Expected;
    std::vector<PC_HOST_ETW_EVENT> Events = PcHostTakeEtwEvents();
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].Subdevice, "FixWave");
    EXPECT_EQ(Events[0].Type, (ULONG)eMINIPORT_PIN_STATE);
    EXPECT_EQ(Events[0].Data[3], 4u);
}

TEST_F(PortClsTest, RemovalUnregistersEverythingAndFreesEveryObject)
{
    Boot();
    EXPECT_EQ(FixLiveObjects(), 3); /* adapter, topology and wave miniports */
    ASSERT_EQ(Machine->removeDevice(Instance), STATUS_SUCCESS);
    EXPECT_TRUE(KhDeviceInterfaces(&KSCATEGORY_AUDIO, TRUE).empty());
    EXPECT_TRUE(PcHostDevices().empty());
    EXPECT_TRUE(Logged("adapter destroyed"));
    EXPECT_EQ(FixLiveObjects(), 0);
    EXPECT_EQ(PortClsBlocks(), 0u);
    EXPECT_FALSE(Machine->driverStats(u"FixAudio").loaded);
}

TEST_F(PortClsTest, UnregistrationByTheDriverTakesItsSubdevicesAway)
{
    Boot();
    FIX_UNREGISTER_RESULT Result = FixUnregisterEverything();
    EXPECT_EQ(Result.Connection, STATUS_SUCCESS);
    EXPECT_EQ(Result.ConnectionAgain, STATUS_NOT_FOUND);
    EXPECT_EQ(Result.Wave, STATUS_SUCCESS);
    EXPECT_EQ(Result.WaveAgain, STATUS_NOT_FOUND);
    EXPECT_EQ(Result.Topology, STATUS_SUCCESS);
    EXPECT_TRUE(PcHostSubdevices().empty());
    EXPECT_TRUE(KhDeviceInterfaces(&KSCATEGORY_AUDIO, TRUE).empty());
    /* Nothing holds the ports now but their miniports' own references: the
       miniports go, and with them the ports; the adapter stays registered
       for power. */
    EXPECT_EQ(FixLiveObjects(), 1);
}

TEST_F(PortClsTest, StopAndStartRegisterTheSubdevicesAgain)
{
    Boot();
    ASSERT_EQ(Machine->rebalance({Instance}), STATUS_SUCCESS);
    std::vector<std::string> Lines = FixLogLines();
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "start at IRQL 0"), 2);
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "subdevice FixWave 0x00000000"), 2);
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "adapter destroyed"), 1);
    EXPECT_EQ(PcHostSubdevices().size(), 2u);
    EXPECT_EQ(PcHostPhysicalConnections().size(), 1u);
    EXPECT_EQ(FixLiveObjects(), 3);
}

TEST_F(PortClsTest, OpenPinsKeepTheDeviceAndSurviveSurpriseRemoval)
{
    Boot();
    tavik::audio::EngineStream &Stream = OpenStream(false);
    EXPECT_EQ(PcHostDevices()[0].OpenObjects, 2u); /* the stream's filter and pin */

    /* A stop would take the pin's port away: refused while the pin is open. */
    EXPECT_EQ(Machine->rebalance({Instance}), STATUS_DEVICE_BUSY);

    ASSERT_EQ(Machine->unplugRootDevice(Instance), STATUS_SUCCESS);
    EXPECT_TRUE(PcHostSubdevices().empty());
    EXPECT_TRUE(KhDeviceInterfaces(&KSCATEGORY_AUDIO, TRUE).empty());
    KSSTATE State = KSSTATE_RUN;
    EXPECT_EQ(Stream.pin().state(&State), STATUS_SUCCESS);
    EXPECT_EQ(State, KSSTATE_STOP);
    EXPECT_GT(FixLiveObjects(), 0);

    Streams.clear(); /* the engine closes its handles; the removal completes */
    Machine->waitIdle();
    EXPECT_TRUE(PcHostDevices().empty());
    EXPECT_TRUE(Logged("stream destroyed pin 0"));
    EXPECT_EQ(FixLiveObjects(), 0);
}

TEST_F(PortClsTest, EngineProcessExitGivesBackItsPinsAndMappings)
{
    Boot();
    tavik::audio::EngineStream &Stream = OpenStream(false);
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    EXPECT_EQ(KhProcessMappings(Engine->process()).size(), 1u);
    Engine->exit();
    EXPECT_TRUE(Logged("pin 0 state STOP"));
    EXPECT_TRUE(Logged("unregister event pin 0"));
    EXPECT_TRUE(Logged("stream destroyed pin 0"));
    EXPECT_EQ(PcHostDevices()[0].OpenObjects, 0u);
}

TEST_F(PortClsTest, DevicePowerFollowsTheSystemThroughTheAdapter)
{
    Boot();
    ASSERT_EQ(Machine->sleep(), STATUS_SUCCESS);
    EXPECT_TRUE(Logged("query power D3"));
    EXPECT_TRUE(Logged("power D3"));
    EXPECT_EQ(PcHostDevices()[0].DevicePowerState, PowerDeviceD3);
    ASSERT_EQ(Machine->wake(), STATUS_SUCCESS);
    EXPECT_TRUE(Logged("power D0"));
    EXPECT_EQ(PcHostDevices()[0].DevicePowerState, PowerDeviceD0);

    /* The adapter may refuse a power change; the system stays awake. */
    FixConfig.QueryPowerStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(Machine->sleep(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(PcHostDevices()[0].DevicePowerState, PowerDeviceD0);
}

class KmdfTest : public KernelTest {};

TEST_F(KmdfTest, MiniportModeDriverAndDeviceLifetime)
{
    PDRIVER_OBJECT Driver = KhCreateDriverObject(u"\\Driver\\KmdfFixture");
    WDF_DRIVER_CONFIG Config;
    WDF_DRIVER_CONFIG_INIT(&Config, nullptr);
    Config.DriverPoolTag = FixWdfTag;
    /* Only miniport mode is served. */
    EXPECT_EQ(WdfDriverCreate(Driver, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &Config, WDF_NO_HANDLE), STATUS_NOT_SUPPORTED);
    Config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
    ASSERT_EQ(WdfDriverCreate(Driver, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &Config, WDF_NO_HANDLE), STATUS_SUCCESS);
    EXPECT_EQ(WdfDriverCreate(Driver, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &Config, WDF_NO_HANDLE),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_STREQ(WdfDriverGlobals->DriverName, "KmdfFixture");
    EXPECT_EQ(KhPoolTagStats(FixWdfTag).Blocks, 1u);

    PDEVICE_OBJECT DeviceObject = nullptr;
    ASSERT_EQ(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &DeviceObject), STATUS_SUCCESS);
    WDFDEVICE Kept = nullptr, Forgotten = nullptr;
    ASSERT_EQ(WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, DeviceObject, nullptr, nullptr, &Kept),
              STATUS_SUCCESS);
    ASSERT_EQ(WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, DeviceObject, nullptr, nullptr,
                                      &Forgotten),
              STATUS_SUCCESS);
    WdfObjectDelete(Kept);
    EXPECT_EQ(KhPoolTagStats(FixWdfTag).Blocks, 2u);

    /* A device left at unload and a stale handle are the driver's faults. */
    RecordViolations();
    WdfDriverMiniportUnload(WdfGetDriver());
    WdfObjectDelete(Kept);
    std::vector<KH_VIOLATION> Kinds = TakeViolationKinds();
    EXPECT_EQ(Kinds, (std::vector<KH_VIOLATION>{KH_VIOLATION::Assertion, KH_VIOLATION::Assertion}));
    EXPECT_EQ(WdfGetDriver(), nullptr);
    EXPECT_EQ(KhPoolTagStats(FixWdfTag).Blocks, 0u);
    IoDeleteDevice(DeviceObject);
    KhUnloadDriver(Driver);
}

} // namespace
