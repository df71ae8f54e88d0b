/*
 * WdmStartTests.cpp - TavikWDM's start on TavikDRV's child: the adapter,
 * the four subdevices with their physical connections, the topology pins
 * as kernel streaming reports them, and the private interface.
 *
 * Host test code on the stand-in kernel.
 */
#include "WdmMachine.h"

#include <KsClient.h>
#include <PcHost.h>

#include "AdapterNameCalls.h"
#include "Endpoints.h"
#include "Topology.h"

namespace {

using tavik::ks::KsFilter;

// Adds nothing to WdmMachineTest, so each test starts with one booted instrument.
class WdmStartTest : public WdmMachineTest {};

TEST_F(WdmStartTest, StartedDeviceOffersBothEndpointsAndThePrivateInterface)
{
    std::optional<KH_DEVNODE_INFO> Child = ChildNode();
    ASSERT_TRUE(Child.has_value());
    // The rest of the test relies on the child being started.
    ASSERT_EQ(Child->State, KH_DEVNODE_STATE::Started);
    EXPECT_TRUE(KhLogContains("----------------------------------\n"));

    /* The adapter holds the four subdevices in installation order. */
    ASSERT_NE(Adapter(), nullptr);
    EXPECT_EQ(CachedNames(), (std::vector<std::u16string>{u"TopologyMic1", u"WaveMic1", u"TopologySpeaker1",
                                                           u"WaveSpeaker1"}));
    EXPECT_EQ(Adapter()->DevicePowerState(), PowerDeviceD0);
    // Checks the extension's direct control interface: ChildIndex 0, Reserved30 0, and a dispatch
    // routine set.
    EXPECT_EQ(WdmExtension()->ControlDirectInterface.Reserved30, 0u);
    EXPECT_EQ(WdmExtension()->ControlDirectInterface.ChildIndex, 0u);
    EXPECT_NE(WdmExtension()->ControlDirectInterface.MessageDisPatch, nullptr);

    std::vector<std::u16string> Registered;
    for (const PC_HOST_SUBDEVICE &Subdevice : PcHostSubdevices())
        Registered.push_back(Subdevice.Name);
    // The subdevices registered with PortCls must match the cache, in the same order.
    EXPECT_EQ(Registered, CachedNames());

    std::vector<std::tuple<std::u16string, ULONG, std::u16string, ULONG>> Connections;
    for (const PC_HOST_CONNECTION &C : PcHostPhysicalConnections())
        Connections.emplace_back(C.FromName, C.FromPin, C.ToName, C.ToPin);
    // Expects exactly two connections: TopologyMic1 pin 1 to WaveMic1 pin 0, and WaveSpeaker1 pin
    // 1 to TopologySpeaker1 pin 0.
    EXPECT_EQ(Connections, (decltype(Connections){{u"TopologyMic1", 1, u"WaveMic1", 0},
                                                  {u"WaveSpeaker1", 1, u"TopologySpeaker1", 0}}));

    /* The render wave port's services: its ETW helper carries the engine
     * events; the power callback was only probed. */
    PcHostTakeEtwEvents();
    // The earlier take drains events left over from start, so this call must produce exactly one
    // event, whose Data[3] carries the last argument, 4.
    EXPECT_EQ(Adapter()->TraceEngineEvent(eMINIPORT_PIN_STATE, 1, 2, 3, 4), STATUS_SUCCESS);
    std::vector<PC_HOST_ETW_EVENT> Events = PcHostTakeEtwEvents();
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].Subdevice, "WaveSpeaker1");
    EXPECT_EQ(Events[0].Data[3], 4u);
    size_t Matched = 0;
    // Counts the PortCls devices whose FDO is TavikWDM's; more than one would show a double
    // registration.
    for (const PC_HOST_DEVICE &Device : PcHostDevices()) {
        if (Device.Fdo == WdmFdo()) {
            Matched++;
            EXPECT_TRUE(Device.PowerManagementRegistered);
            EXPECT_FALSE(Device.PowerControlCallbackRegistered);
        }
    }
    EXPECT_EQ(Matched, 1u) << "PortCls holds TavikWDM's device once";

    EXPECT_EQ(KhDeviceInterfaces(&GUID_DEVINTERFACE_WAVERT_CONTROL, TRUE).size(), 1u);
    std::u16string Path = ControlPath();
    ASSERT_FALSE(Path.empty());
    // The interface path must contain this reference string.
    EXPECT_NE(Path.find(u"\\TavikZELPortClassRefName"), std::u16string::npos);
}

TEST_F(WdmStartTest, KernelStreamingSeesTheTopologyBridges)
{
    std::map<std::u16string, std::u16string> Paths;
    for (const tavik::ks::FilterInfo &Filter : tavik::ks::audioFilters(Client()))
        Paths[Filter.name] = Filter.path;
    // Maps each filter's name to its path; all four subdevices must appear as filters.
    ASSERT_EQ(Paths.size(), 4u);

    /* pin, category, data flow, the far end of the pin's physical connection */
    struct PinCase {
        const char16_t *Filter;
        ULONG Pin;
        GUID Category;
        KSPIN_DATAFLOW Flow;
        const char16_t *Peer;
        ULONG PeerPin;
    };
    // A null Peer means the pin has no physical connection, and physicalConnection must then fail.
    const PinCase Cases[] = {
        {u"TopologySpeaker1", 0, KSCATEGORY_AUDIO, KSPIN_DATAFLOW_IN, u"WaveSpeaker1", 1},
        {u"TopologySpeaker1", 1, KSNODETYPE_SPEAKER, KSPIN_DATAFLOW_OUT, nullptr, 0},
        /* the pair lists a microphone array; the filter reports a line input */
        {u"TopologyMic1", 0, KSNODETYPE_LINE_CONNECTOR, KSPIN_DATAFLOW_IN, nullptr, 0},
        {u"TopologyMic1", 1, KSCATEGORY_AUDIO, KSPIN_DATAFLOW_OUT, u"WaveMic1", 0},
    };
    for (const PinCase &Case : Cases) {
        // Narrows each char16_t to char for the trace; this is enough for ASCII filter names.
        SCOPED_TRACE(std::string(Case.Filter, Case.Filter + std::char_traits<char16_t>::length(Case.Filter)) +
                     " pin " + std::to_string(Case.Pin));
        std::unique_ptr<KsFilter> Filter;
        ASSERT_EQ(KsFilter::open(Client(), Paths[Case.Filter], &Filter), STATUS_SUCCESS);
        ULONG Pins = 0;
        EXPECT_EQ(Filter->pinCount(&Pins), STATUS_SUCCESS);
        // Each filter reports two pins.
        EXPECT_EQ(Pins, 2u);
        GUID Category{};
        KSPIN_DATAFLOW Flow{};
        KSPIN_COMMUNICATION Communication{};
        EXPECT_EQ(Filter->category(Case.Pin, &Category), STATUS_SUCCESS);
        EXPECT_EQ(Category, Case.Category);
        EXPECT_EQ(Filter->dataFlow(Case.Pin, &Flow), STATUS_SUCCESS);
        EXPECT_EQ(Flow, Case.Flow);
        EXPECT_EQ(Filter->communication(Case.Pin, &Communication), STATUS_SUCCESS);
        EXPECT_EQ(Communication, KSPIN_COMMUNICATION_NONE);
        ULONG PeerPin = 0;
        std::u16string PeerPath;
        NTSTATUS Status = Filter->physicalConnection(Case.Pin, &PeerPin, &PeerPath);
        if (Case.Peer != nullptr) {
            EXPECT_EQ(Status, STATUS_SUCCESS);
            EXPECT_EQ(PeerPath, Paths[Case.Peer]);
            EXPECT_EQ(PeerPin, Case.PeerPin);
        } else {
            EXPECT_NE(Status, STATUS_SUCCESS);
        }
    }
}

/* The endpoint routines no request of the running system reaches, on the
 * started device's adapter. */
TEST_F(WdmStartTest, EndpointsCanBeInstalledAgainAndRemovedByName)
{
    // The names are set to the cached speaker subdevices', so the install finds both halves
    // already present.
    ENDPOINT_PAIR Pair = SpeakerEndpointPair;
    Pair.TopologyName = u"TopologySpeaker1";
    Pair.WaveName = u"WaveSpeaker1";

    /* Both halves cached: nothing is created, the connection is made again. */
    PUNKNOWN Out[4] = {};
    // Each of the four returned objects carries a reference that the loop below releases.
    ASSERT_EQ(Adapter()->InstallEndpoint(nullptr, &Pair, 0, nullptr, &Out[0], &Out[1], &Out[2], &Out[3]),
              STATUS_SUCCESS);
    for (PUNKNOWN Object : Out) {
        ASSERT_NE(Object, nullptr);
        Object->Release();
    }
    EXPECT_EQ(PcHostSubdevices().size(), 4u);
    // The connection is made again: the count goes from 2 to 3, and the new one is appended last.
    ASSERT_EQ(PcHostPhysicalConnections().size(), 3u);
    EXPECT_EQ(PcHostPhysicalConnections().back().FromName, u"WaveSpeaker1");

    /* A direction that is neither way connects nothing and is no error. */
    ENDPOINT_CONNECTION Sideways = {TopologyPinIn, 1, 2};
    ENDPOINT_PAIR SidewaysPair = Pair;
    SidewaysPair.PhysicalConnections = &Sideways;
    SidewaysPair.PhysicalConnectionCount = 1;
    EXPECT_EQ(Adapter()->InstallEndpoint(nullptr, &SidewaysPair, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(PcHostPhysicalConnections().size(), 3u);

    /* The usage interface is not offered by the ports here. */
    EXPECT_EQ(Adapter()->SetEndpointInUse(&Pair, FALSE), STATUS_INVALID_PARAMETER);

    /* Removed by name: unlinked, unregistered and uncached, wave first. */
    EXPECT_EQ(Adapter()->RemoveEndpointByName(&Pair), STATUS_SUCCESS);
    // Removal dropped both speaker subdevices and both speaker connections: 4 subdevices fall to
    // 2, and 3 connections fall to 1.
    EXPECT_EQ(CachedNames(), (std::vector<std::u16string>{u"TopologyMic1", u"WaveMic1"}));
    EXPECT_EQ(PcHostSubdevices().size(), 2u);
    EXPECT_EQ(PcHostPhysicalConnections().size(), 1u);

    /* And installed anew from the pair. */
    EXPECT_EQ(Adapter()->InstallEndpoint(nullptr, &Pair, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(CachedNames(), (std::vector<std::u16string>{u"TopologyMic1", u"WaveMic1", u"TopologySpeaker1",
                                                           u"WaveSpeaker1"}));
    EXPECT_EQ(PcHostSubdevices().size(), 4u);
    // A fresh install restores the installation order and a single speaker connection, 2 in all.
    EXPECT_EQ(PcHostPhysicalConnections().size(), 2u);
}

std::u16string LowerGuidText(const GUID &Guid)
{
    char Text[40];
    // Lowercase hex with braces: 38 characters plus the terminator fit in 40. PropertyKey's fmtid
    // becomes "{12345678-1234-5678-0102-030405060708}".
    snprintf(Text, sizeof(Text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", Guid.Data1, Guid.Data2,
             Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
             Guid.Data4[6], Guid.Data4[7]);
    // Widens each ASCII byte into a char16_t.
    return std::u16string(Text, Text + strlen(Text));
}

NTSTATUS CreateSubkey(HANDLE Parent, const char16_t *Name, HANDLE *Key)
{
    UNICODE_STRING Text;
    RtlInitUnicodeString(&Text, Name);
    OBJECT_ATTRIBUTES Attributes;
    // Opens the key relative to Parent, with a kernel handle.
    InitializeObjectAttributes(&Attributes, &Text, OBJ_KERNEL_HANDLE, Parent, nullptr);
    // Non-volatile; ZwCreateKey also opens the key when it already exists.
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &Attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

NTSTATUS SetDword(HANDLE Key, const char16_t *Name, ULONG Value)
{
    UNICODE_STRING Text;
    RtlInitUnicodeString(&Text, Name);
    // A REG_DWORD value of 4 bytes.
    return ZwSetValueKey(Key, &Text, 0, REG_DWORD, &Value, sizeof(Value));
}

/* A subdevice interface from a template: the template's subkeys and their
 * values come along, the values at its top do not; properties are stored
 * on the new interface, and a refused one fails the registration. */
TEST_F(WdmStartTest, SubdeviceInterfaceTakesATemplatesSubkeysAndItsProperties)
{
    PDEVICE_OBJECT Pdo = Adapter()->GetPhysicalDeviceObject();
    UNICODE_STRING TemplateName = RTL_CONSTANT_STRING(u"TemplateFilter"), TemplateLink = {};
    // Registers the template interface on the adapter's PDO under KSCATEGORY_AUDIO with the
    // reference string "TemplateFilter".
    ASSERT_EQ(IoRegisterDeviceInterface(Pdo, &KSCATEGORY_AUDIO, &TemplateName, &TemplateLink), STATUS_SUCCESS);
    HANDLE Template = nullptr, Endpoint = nullptr, Entry = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&TemplateLink, KEY_ALL_ACCESS, &Template), STATUS_SUCCESS);
    // "Top" sits at the template's top level and must not be copied, while EP\Count and EP\0\Mode
    // must be.
    EXPECT_EQ(SetDword(Template, u"Top", 1), STATUS_SUCCESS);
    ASSERT_EQ(CreateSubkey(Template, u"EP", &Endpoint), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(Endpoint, u"Count", 2), STATUS_SUCCESS);
    ASSERT_EQ(CreateSubkey(Endpoint, u"0", &Entry), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(Entry, u"Mode", 7), STATUS_SUCCESS);
    for (HANDLE Key : {Entry, Endpoint, Template})
        ZwClose(Key);
    RtlFreeUnicodeString(&TemplateLink);

    // Property id 5 is stored under the subkey "0005", below the fmtid's lowercase text.
    const DEVPROPKEY PropertyKey = {{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}, 5};
    ULONG Data = 42;
    ENDPOINT_INTERFACE_PROPERTY Property = {&PropertyKey, DEVPROP_TYPE_UINT32, sizeof(Data), &Data};
    UNICODE_STRING Link = {};
    ASSERT_EQ(AdapterRegisterSubdeviceInterface(Adapter(), u"CopiedFilter", u"TemplateFilter", 1, &Property, &Link),
              STATUS_SUCCESS);

    std::u16string LinkText(Link.Buffer, Link.Length / sizeof(WCHAR));
    // Drops the 4-character prefix and the trailing "\reference" to leave the body that the
    // DeviceClasses key is built from.
    std::u16string Body = LinkText.substr(4, LinkText.rfind(u'\\') - 4);
    std::u16string Key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" +
                         LowerGuidText(KSCATEGORY_AUDIO) + u"\\##?#" + Body + u"\\#CopiedFilter";
    std::vector<UCHAR> Value;
    ULONG Type = 0;
    EXPECT_TRUE(KhRegistryQueryValue(Key + u"\\Device Parameters\\EP", u"Count", &Type, &Value));
    EXPECT_TRUE(KhRegistryQueryValue(Key + u"\\Device Parameters\\EP\\0", u"Mode", &Type, &Value));
    // Value holds the last query's data: Mode 7 as a little-endian DWORD.
    EXPECT_EQ(Value, (std::vector<UCHAR>{7, 0, 0, 0}));
    EXPECT_FALSE(KhRegistryQueryValue(Key + u"\\Device Parameters", u"Top", nullptr, nullptr));
    EXPECT_TRUE(KhRegistryQueryValue(Key + u"\\Properties\\" + LowerGuidText(PropertyKey.fmtid) + u"\\0005", u"",
                                     &Type, &Value));
    // The stored type is the DEVPROP type ORed with 0xFFFF0000.
    EXPECT_EQ(Type, 0xFFFF0000u | DEVPROP_TYPE_UINT32);
    EXPECT_EQ(Value, (std::vector<UCHAR>{42, 0, 0, 0}));
    RtlFreeUnicodeString(&Link);

    // The refused property below makes TavikWDM trace an error, so TearDown's log check is
    // switched off.
    ExpectWdmErrors = true;
    Property.Data = nullptr;
    EXPECT_EQ(AdapterRegisterSubdeviceInterface(Adapter(), u"Refused", nullptr, 1, &Property, &Link),
              STATUS_INVALID_PARAMETER);
    // A refused registration leaves the link empty.
    EXPECT_EQ(Link.Buffer, nullptr);
}

} // namespace
