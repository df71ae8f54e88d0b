/*
 * WdmAdapterTests.cpp - CAdapterCore on its own: the subdevice cache and the
 * format-change notices it sends through the cached ports, device power
 * passed to the cached miniports, engine events through the ETW helper, and
 * BasicSupportReply. The ports and miniports are small fakes that count
 * their references and record what the adapter asks of them.
 *
 * Host test code on the stand-in kernel (verifier on, pool checked for
 * leaks at the end of every test).
 */
#include <KernelTestFixture.h>

#include <string>
#include <vector>

#include "AdapterNameCalls.h"

namespace {

// One record per call the fakes receive, shared by every port and miniport of a test in the order
// the calls arrive; event calls fill Pin and leave State 0, power calls fill State and leave Pin
// 0.
struct FAKE_CALL {
    std::u16string Object;
    ULONG Pin;    /* GenerateEventList */
    ULONG State;  /* PowerChangeState, QueryPowerChangeState */
};

/* A port: IUnknown, and IPortEvents when it has an event list. */
class FakePort final : public IPortEvents {
public:
    // Calls is written only by GenerateEventList, so a port built with a null log, as Held is
    // below, must never be sent an event.
    FakePort(std::u16string Name, bool HasEvents, std::vector<FAKE_CALL> *Calls)
        : Name_(std::move(Name)), HasEvents_(HasEvents), Calls_(Calls)
    {
    }
    // The out pointer is cleared first so a refused ask leaves it null; a granted ask adds a
    // reference that the adapter must later release, which is what TearDown's count of 1 checks.
    STDMETHODIMP QueryInterface(REFIID Id, PVOID *Interface) override
    {
        *Interface = nullptr;
        // IID_IPortEvents is granted only when the port was built with HasEvents, which lets a
        // test cache a port that the format-change notice must skip.
        if (Id != IID_IUnknown && !(HasEvents_ && Id == IID_IPortEvents))
            return STATUS_INVALID_PARAMETER;
        *Interface = static_cast<IPortEvents *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    // The counts never free anything: each fake is owned by the test, and References only records
    // how many holds the adapter still has.
    STDMETHODIMP_(ULONG) AddRef() override { return ++References; }
    STDMETHODIMP_(ULONG) Release() override { return --References; }
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override {}
    // The expectations below fix the shape of every notice: the pin format-change event of the
    // pin-caps set, a pin event and never a node event, with the node value shown; only the port's
    // name and pin are logged.
    STDMETHODIMP_(void) GenerateEventList(GUID *Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                          ULONG NodeId) override
    {
        EXPECT_EQ(*Set, KSEVENTSETID_PinCapsChange);
        EXPECT_EQ(EventId, (ULONG)KSEVENT_PINCAPS_FORMATCHANGE);
        EXPECT_TRUE(PinEvent);
        EXPECT_FALSE(NodeEvent);
        EXPECT_EQ(NodeId, 0xFFFFFFFFu);
        Calls_->push_back({Name_, PinId, 0});
    }
    // Starts at 1 for the test's own hold, so a balanced adapter leaves it at 1.
    ULONG References = 1;

private:
    std::u16string Name_;
    bool HasEvents_;
    std::vector<FAKE_CALL> *Calls_;
};

/* A miniport: IUnknown, and IAdapterPowerManagement when asked for. */
class FakeMiniport final : public IAdapterPowerManagement {
public:
    // QueryAnswer is what QueryPowerChangeState returns, so one miniport can be made to refuse a
    // query.
    FakeMiniport(std::u16string Name, bool HasPower, NTSTATUS QueryAnswer, std::vector<FAKE_CALL> *Calls)
        : Name_(std::move(Name)), HasPower_(HasPower), QueryAnswer_(QueryAnswer), Calls_(Calls)
    {
    }
    STDMETHODIMP QueryInterface(REFIID Id, PVOID *Interface) override
    {
        *Interface = nullptr;
        // IID_IAdapterPowerManagement is granted only with HasPower, so a miniport without it must
        // get no power calls at all.
        if (Id != IID_IUnknown && !(HasPower_ && Id == IID_IAdapterPowerManagement))
            return STATUS_INVALID_PARAMETER;
        *Interface = static_cast<IAdapterPowerManagement *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++References; }
    STDMETHODIMP_(ULONG) Release() override { return --References; }
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override
    {
        Calls_->push_back({Name_, 0, (ULONG)NewState.DeviceState});
    }
    STDMETHODIMP QueryPowerChangeState(POWER_STATE NewStateQuery) override
    {
        Calls_->push_back({Name_, 0, (ULONG)NewStateQuery.DeviceState});
        return QueryAnswer_;
    }
    // Not logged; the adapter's own QueryDeviceCapabilities is checked only for its status.
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override { return STATUS_SUCCESS; }
    ULONG References = 1;

private:
    std::u16string Name_;
    bool HasPower_;
    NTSTATUS QueryAnswer_;
    std::vector<FAKE_CALL> *Calls_;
};

// Refuses every QueryInterface, and fails every write so a test can see that TraceEngineEvent
// hands the helper's status back.
class FakeEtwHelper final : public IPortClsEtwHelper {
public:
    STDMETHODIMP QueryInterface(REFIID Id, PVOID *Interface) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++References; }
    STDMETHODIMP_(ULONG) Release() override { return --References; }
    STDMETHODIMP MiniportWriteEtwEvent(EPcMiniportEngineEvent Type, ULONGLONG Data1, ULONGLONG Data2,
                                       ULONGLONG Data3, ULONGLONG Data4) override
    {
        Written.push_back({(ULONGLONG)Type, Data1, Data2, Data3, Data4});
        return STATUS_UNSUCCESSFUL;
    }
    ULONG References = 1;
    // One row per event: the event type, then the four data values in order.
    std::vector<std::vector<ULONGLONG>> Written;
};

class WdmAdapterTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        PUNKNOWN Unknown = nullptr;
        // An ASSERT failure here leaves Adapter null, and TearDown then skips the cleanup and the
        // release.
        ASSERT_EQ(NewAdapter(&Unknown, IID_IAdapterCore, nullptr, NonPagedPool), STATUS_SUCCESS);
        // Cast down from the interface to reach the adapter's methods that IAdapterCore does not
        // expose.
        Adapter = static_cast<CAdapterCore *>(static_cast<PADAPTERCORE>(Unknown));
    }
    void TearDown() override
    {
        if (Adapter != nullptr) {
            // CleanupAdapter runs before the release so every cached port and miniport reference
            // is dropped; the final release must then reach 0, proving SetUp's reference was the
            // last one.
            Adapter->CleanupAdapter();
            EXPECT_EQ(static_cast<PADAPTERCORE>(Adapter)->Release(), 0u);
        }
        // Every fake must be back at its own single reference: any hold the adapter kept or leaked
        // shows up here. The fakes are members, so they outlive the adapter.
        for (const auto &Port : Ports)
            EXPECT_EQ(Port->References, 1u);
        for (const auto &Miniport : Miniports)
            EXPECT_EQ(Miniport->References, 1u);
        KernelTest::TearDown();
    }

    // Both fakes are kept even when caching is refused, so TearDown still checks that a refused
    // entry left no reference behind. Port and miniport share the name and the log.
    NTSTATUS Cache(const std::u16string &Name, bool PortEvents = true, bool Power = false,
                   NTSTATUS QueryAnswer = STATUS_SUCCESS)
    {
        Ports.push_back(std::make_unique<FakePort>(Name, PortEvents, &Calls));
        Miniports.push_back(std::make_unique<FakeMiniport>(Name, Power, QueryAnswer, &Calls));
        return AdapterCacheSubdevice(Adapter, Name.c_str(), Ports.back().get(), Miniports.back().get());
    }

    // Drains the whole log as name and pin; power records in it would show pin 0.
    std::vector<std::pair<std::u16string, ULONG>> TakeEventCalls()
    {
        std::vector<std::pair<std::u16string, ULONG>> Events;
        for (const FAKE_CALL &Call : Calls)
            Events.emplace_back(Call.Object, Call.Pin);
        Calls.clear();
        return Events;
    }

    // Drains the whole log as name and device state; event records in it would show state 0.
    std::vector<std::pair<std::u16string, ULONG>> TakePowerCalls()
    {
        std::vector<std::pair<std::u16string, ULONG>> Power;
        for (const FAKE_CALL &Call : Calls)
            Power.emplace_back(Call.Object, Call.State);
        Calls.clear();
        return Power;
    }

    CAdapterCore *Adapter = nullptr;
    std::vector<FAKE_CALL> Calls;
    std::vector<std::unique_ptr<FakePort>> Ports;
    std::vector<std::unique_ptr<FakeMiniport>> Miniports;
};

TEST_F(WdmAdapterTest, FormatChangeTellsEveryCachedPortWithEventsBothPinsInCacheOrder)
{
    // An empty cache sends no notice.
    Adapter->NotifyFormatChange();
    EXPECT_TRUE(TakeEventCalls().empty());

    for (const char16_t *Name : {u"TopologyMic1", u"WaveMic1", u"TopologySpeaker1", u"WaveSpeaker1"})
        ASSERT_EQ(Cache(Name), STATUS_SUCCESS);
    // Cached without IPortEvents: it must receive nothing, though it sits last in the cache.
    ASSERT_EQ(Cache(u"NoEvents", false), STATUS_SUCCESS);
    Adapter->NotifyFormatChange();
    using Events = std::vector<std::pair<std::u16string, ULONG>>;
    // Each port with events gets pin 0 then pin 1, and ports are told in the order they were
    // cached.
    EXPECT_EQ(TakeEventCalls(), (Events{{u"TopologyMic1", 0}, {u"TopologyMic1", 1}, {u"WaveMic1", 0}, {u"WaveMic1", 1},
                                        {u"TopologySpeaker1", 0}, {u"TopologySpeaker1", 1}, {u"WaveSpeaker1", 0},
                                        {u"WaveSpeaker1", 1}}));

    /* Names compare exactly; a removed entry is told nothing more. */
    PUNKNOWN Port = nullptr, Miniport = nullptr;
    // Lookup is case-sensitive, and a miss leaves both out pointers null.
    EXPECT_EQ(AdapterFindCachedSubdevice(Adapter, u"wavemic1", &Port, &Miniport), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Port, nullptr);
    ASSERT_EQ(AdapterFindCachedSubdevice(Adapter, u"WaveMic1", &Port, &Miniport), STATUS_SUCCESS);
    EXPECT_EQ(Port, Ports[1].get());
    // 1 own + the found reference + the cached port + the cached IPortEvents = 4.
    EXPECT_EQ(Ports[1]->References, 4u) << "the found reference, the cached one and the cached IPortEvents";
    Port->Release();
    Miniport->Release();
    EXPECT_EQ(AdapterRemoveCachedSubdevice(Adapter, u"WaveMic1"), STATUS_SUCCESS);
    EXPECT_EQ(AdapterRemoveCachedSubdevice(Adapter, u"WaveMic1"), STATUS_OBJECT_NAME_NOT_FOUND);
    // Removal releases both cached references, back to the test's own 1.
    EXPECT_EQ(Ports[1]->References, 1u);
    Adapter->NotifyFormatChange();
    // Three ports with events remain, two pins each: 6 notices.
    EXPECT_EQ(TakeEventCalls().size(), 6u);

    /* Names of up to 259 characters. */
    EXPECT_EQ(Cache(std::u16string(259, u'n')), STATUS_SUCCESS);
    // 260 characters is one past the limit; the refused pair is still pushed so its counts can be
    // checked.
    EXPECT_EQ(Cache(std::u16string(260, u'n')), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Miniports.back()->References, 1u) << "nothing of a refused entry is kept";
    // 5 entries: TopologyMic1, TopologySpeaker1, WaveSpeaker1, NoEvents and the 259-character
    // name; WaveMic1 was removed and the refused entry never allocated.
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_CACHE_ENTRY).Blocks, 5u);

    // TearDown calls CleanupAdapter once more on this emptied cache.
    Adapter->CleanupAdapter();
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_CACHE_ENTRY).Blocks, 0u);
    Adapter->NotifyFormatChange();
    EXPECT_TRUE(TakeEventCalls().empty());
}

TEST_F(WdmAdapterTest, PowerChangesGoToTheCachedMiniportsAndStoreOnlyD0ToD3)
{
    // InitAdapter fails with no device, and the stored state still reads D0.
    ASSERT_EQ(Adapter->InitAdapter(nullptr), STATUS_INVALID_PARAMETER) << "no PortCls device behind it";
    EXPECT_EQ(Adapter->DevicePowerState(), PowerDeviceD0);
    // A, B and C manage power; NoPower is cached but must never be called; B refuses queries.
    ASSERT_EQ(Cache(u"A", true, true), STATUS_SUCCESS);
    ASSERT_EQ(Cache(u"NoPower", true, false), STATUS_SUCCESS);
    ASSERT_EQ(Cache(u"B", true, true, STATUS_DEVICE_BUSY), STATUS_SUCCESS);
    ASSERT_EQ(Cache(u"C", true, true), STATUS_SUCCESS);

    using Power = std::vector<std::pair<std::u16string, ULONG>>;
    struct PowerCase {
        DEVICE_POWER_STATE Requested, Stored;
    };
    // The order matters: Maximum and Unspecified are passed on but not stored, so they leave the
    // D1 stored by the case before them.
    const PowerCase Cases[] = {{PowerDeviceD3, PowerDeviceD3},
                               {PowerDeviceD1, PowerDeviceD1},
                               {PowerDeviceMaximum, PowerDeviceD1},
                               {PowerDeviceUnspecified, PowerDeviceD1},
                               {PowerDeviceD0, PowerDeviceD0}};
    for (const PowerCase &Case : Cases) {
        POWER_STATE State;
        State.DeviceState = Case.Requested;
        Adapter->PowerChangeState(State);
        EXPECT_EQ(Adapter->DevicePowerState(), Case.Stored);
        // Every request, stored or not, reaches each power-capable miniport in cache order.
        EXPECT_EQ(TakePowerCalls(), (Power{{u"A", (ULONG)Case.Requested},
                                           {u"B", (ULONG)Case.Requested},
                                           {u"C", (ULONG)Case.Requested}}));
    }

    POWER_STATE D3;
    D3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(Adapter->QueryPowerChangeState(D3), STATUS_DEVICE_BUSY);
    // 4 is PowerDeviceD3 as a ULONG; A agrees, B refuses, so C is never asked and B's status is
    // returned.
    EXPECT_EQ(TakePowerCalls(), (Power{{u"A", 4}, {u"B", 4}})) << "the first refusal ends the question";
    DEVICE_CAPABILITIES Capabilities = {};
    EXPECT_EQ(Adapter->QueryDeviceCapabilities(&Capabilities), STATUS_SUCCESS);
}

TEST_F(WdmAdapterTest, InterfacesEngineEventsAndTheAbsentNodeControls)
{
    PVOID Interface = nullptr;
    for (const GUID *Id : {&IID_IUnknown, &IID_IAdapterCore}) {
        ASSERT_EQ(Adapter->QueryInterface(*Id, &Interface), STATUS_SUCCESS);
        EXPECT_EQ(Interface, static_cast<PADAPTERCORE>(Adapter));
        // Each granted ask added a reference; releasing it keeps TearDown's final count at 0.
        static_cast<PUNKNOWN>(Interface)->Release();
    }
    ASSERT_EQ(Adapter->QueryInterface(IID_IAdapterPowerManagement, &Interface), STATUS_SUCCESS);
    // The power interface comes from a different base, so the pointer is compared through its own
    // cast.
    EXPECT_EQ(Interface, static_cast<PADAPTERPOWERMANAGEMENT>(Adapter));
    static_cast<PADAPTERPOWERMANAGEMENT>(Interface)->Release();
    // The adapter is not a port: the ask is refused and the out pointer nulled.
    EXPECT_EQ(Adapter->QueryInterface(IID_IPortEvents, &Interface), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Interface, nullptr);

    /* Engine events reach the ETW helper while one is attached. */
    EXPECT_EQ(Adapter->TraceEngineEvent(eMINIPORT_BUFFER_COMPLETE, 1, 2, 3, 4), STATUS_SUCCESS);
    FakeEtwHelper Etw;
    Adapter->AttachEtwHelper(&Etw);
    // Attaching takes a reference; attaching null releases it.
    EXPECT_EQ(Etw.References, 2u);
    // The values reach the helper unchanged and its failure comes back as the result.
    EXPECT_EQ(Adapter->TraceEngineEvent(eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS, 7680, 2, 3, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Etw.Written, (std::vector<std::vector<ULONGLONG>>{{eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS, 7680, 2, 3, 0}}));
    Adapter->AttachEtwHelper(nullptr);
    EXPECT_EQ(Etw.References, 1u);

    FakePort Held(u"Held", false, nullptr);
    // The held interface gains a reference while held and loses it when replaced by null; Held has
    // no log, which is fine as it is never sent an event.
    Adapter->SetHeldInterface(&Held);
    EXPECT_EQ(Held.References, 2u);
    Adapter->SetHeldInterface(nullptr);
    EXPECT_EQ(Held.References, 1u);

    /* No filter has nodes: the controls read 0 and keep nothing. */
    for (ULONG Node : {0u, 19u, 20u}) {
        Adapter->SetMixerMute(Node, TRUE);
        Adapter->SetMixerVolume(Node, -96);
        EXPECT_EQ(Adapter->GetMixerMute(Node), FALSE);
        EXPECT_EQ(Adapter->GetMixerVolume(Node), 0);
        EXPECT_EQ(Adapter->GetMixerPeakMeter(Node), 0);
    }
    Adapter->SetMixerMux(2);
    Adapter->SetMixerDeviceSpecificBool(TRUE);
    Adapter->SetMixerDeviceSpecificSigned(-1);
    Adapter->SetMixerDeviceSpecificUnsigned(1);
    // All the getters below read 0 after the setters and MixerReset.
    Adapter->MixerReset();
    EXPECT_EQ(Adapter->GetMixerMux(), 0u);
    EXPECT_EQ(Adapter->GetMixerDeviceSpecificBool(), FALSE);
    EXPECT_EQ(Adapter->GetMixerDeviceSpecificSigned(), 0);
    EXPECT_EQ(Adapter->GetMixerDeviceSpecificUnsigned(), 0u);
}

// Needs no adapter: BasicSupportReply works on the request alone.
TEST(WdmBasicSupportTest, ReplyFitsTheValueBuffer)
{
    constexpr ULONG Access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    constexpr ULONG VtUi4 = 19;
    struct ReplyCase {
        ULONG BufferBytes, ValueType;
        NTSTATUS Status;
        ULONG ValueSize;
    };
    // A buffer of at least 40 bytes gets the whole description; from 4 to 39 bytes only the access
    // flags ULONG; below 4 bytes nothing, with ValueSize set to 0.
    const ReplyCase Cases[] = {
        {48, VtUi4, STATUS_SUCCESS, 40},
        {40, BASIC_SUPPORT_NO_VALUE_TYPE, STATUS_SUCCESS, 40},
        {39, VtUi4, STATUS_SUCCESS, 4},
        {4, VtUi4, STATUS_SUCCESS, 4},
        {3, VtUi4, STATUS_BUFFER_TOO_SMALL, 0},
        {0, VtUi4, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const ReplyCase &Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.BufferBytes) + " bytes");
        // The buffer is always 48 bytes filled with 0xEE, whatever size is reported, so any write
        // past the reply shows up.
        std::vector<UCHAR> Value(48, 0xEE);
        PCPROPERTY_REQUEST Request = {};
        Request.Value = Value.data();
        Request.ValueSize = Case.BufferBytes;
        EXPECT_EQ(BasicSupportReply(&Request, Access, Case.ValueType), Case.Status);
        EXPECT_EQ(Request.ValueSize, Case.ValueSize);
        for (size_t I = Case.ValueSize; I < Value.size(); ++I)
            ASSERT_EQ(Value[I], 0xEE) << "written past the reply at " << I;
        // A refused reply has no content to check.
        if (Case.ValueSize == 0)
            continue;
        auto Description = reinterpret_cast<const KSPROPERTY_DESCRIPTION *>(Value.data());
        EXPECT_EQ(Description->AccessFlags, Access);
        // A 4-byte reply holds only the access flags.
        if (Case.ValueSize < sizeof(KSPROPERTY_DESCRIPTION))
            continue;
        bool Typed = Case.ValueType != BASIC_SUPPORT_NO_VALUE_TYPE;
        EXPECT_EQ(Description->DescriptionSize, 40u);
        // With no value type, the type set and its Id are left empty; with one, the general set
        // and the given type are filled in.
        EXPECT_EQ(Description->PropTypeSet.Set, Typed ? KSPROPTYPESETID_General : GUID{});
        EXPECT_EQ(Description->PropTypeSet.Id, Typed ? Case.ValueType : 0u);
        EXPECT_EQ(Description->PropTypeSet.Flags, 0u);
        EXPECT_EQ(Description->MembersListCount, 0u);
        EXPECT_EQ(Description->Reserved, 0u);
    }
}

} // namespace
