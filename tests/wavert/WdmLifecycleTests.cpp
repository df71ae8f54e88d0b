/*
 * WdmLifecycleTests.cpp - TavikWDM's device from start to removal: PnP
 * requests that leave the adapter alone, stop and start, surprise removal
 * with a filter still open, an orderly removal and a new start, and a start
 * whose render installation runs out of memory. Every path ends with the
 * module unloaded and no block of its tags left (the machine checks at
 * unload, TearDown checks again).
 *
 * Host test code on the stand-in kernel.
 */
#include "WdmMachine.h"

#include <KsClient.h>
#include <PcHost.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using tavik::ks::KsFilter;

const std::vector<std::u16string> kStartedCache = {u"TopologyMic1", u"WaveMic1", u"TopologySpeaker1",
                                                   u"WaveSpeaker1"};

/* Arrivals ("+name") and removals ("-name") of one interface class, by
 * reference string. */
class InterfaceChanges {
public:
    InterfaceChanges(tavik::machine::UserPort &Port, const GUID &ClassGuid) : Port_(Port)
    {
        Subscription_ = Port.subscribeInterfaceChanges(ClassGuid, [this](bool Arrival, const std::u16string &Path) {
            std::lock_guard<std::mutex> Guard(Lock_);
            Changes_.push_back((Arrival ? u"+" : u"-") + Path.substr(Path.rfind(u'\\') + 1));
        });
    }
    ~InterfaceChanges() { Port_.unsubscribe(Subscription_); }

    std::vector<std::u16string> Take()
    {
        std::lock_guard<std::mutex> Guard(Lock_);
        return std::move(Changes_);
    }

private:
    tavik::machine::UserPort &Port_;
    uint64_t Subscription_;
    std::mutex Lock_;
    std::vector<std::u16string> Changes_;
};

class WdmLifecycleTest : public WdmMachineTest {
protected:
    bool WdmLoaded() const { return Machine->driverStats(kWdmService).loaded; }

    void ExpectUnloadedClean()
    {
        EXPECT_FALSE(WdmLoaded());
        EXPECT_TRUE(KhLogContains(kWdmUnloadLine));
        for (ULONG Tag : kTavikWdmTags)
            EXPECT_EQ(KhPoolTagStats(Tag).Blocks, 0u) << KhTagText(Tag);
    }

    /* A started device holds one adapter with its four cache entries. */
    void ExpectStarted()
    {
        std::optional<KH_DEVNODE_INFO> Child = ChildNode();
        ASSERT_TRUE(Child.has_value());
        EXPECT_EQ(Child->State, KH_DEVNODE_STATE::Started);
        EXPECT_EQ(CachedNames(), kStartedCache);
        EXPECT_EQ(KhPoolTagStats(POOL_TAG_ADAPTER).Blocks, 1u);
        EXPECT_EQ(KhPoolTagStats(POOL_TAG_CACHE_ENTRY).Blocks, 4u);
        EXPECT_EQ(PcHostPhysicalConnections().size(), 2u);
    }
};

TEST_F(WdmLifecycleTest, QueriesAndOtherMinorsLeaveTheAdapterAlone)
{
    CAdapterCore *Before = Adapter();
    ASSERT_NE(Before, nullptr);
    for (UCHAR Minor : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                        IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_QUERY_PNP_DEVICE_STATE, IRP_MN_QUERY_CAPABILITIES}) {
        SCOPED_TRACE("minor " + std::to_string(Minor));
        SendPnp(WdmFdo(), Minor);
        EXPECT_EQ(Adapter(), Before);
        EXPECT_EQ(CachedNames(), kStartedCache);
    }
}

TEST_F(WdmLifecycleTest, StopAndStartReplaceTheAdapterWhileThePrivateInterfaceStays)
{
    InterfaceChanges Private(Client(), GUID_DEVINTERFACE_WAVERT_CONTROL);
    HANDLE Control = OpenControl();
    ASSERT_NE(Control, nullptr);

    /* Stopped: the adapter is gone, a rate notice does nothing. */
    EXPECT_EQ(SendPnp(WdmFdo(), IRP_MN_STOP_DEVICE).Status, STATUS_SUCCESS);
    EXPECT_EQ(Adapter(), nullptr);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ADAPTER).Blocks, 0u);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_CACHE_ENTRY).Blocks, 0u);
    EXPECT_TRUE(PcHostPhysicalConnections().empty());
    CONTROL_REQUEST Block = RateNotice(1, WAVERT_CONTROL_RATE_CHANGED);
    EXPECT_EQ(SendRateNotice(Control, &Block), STATUS_SUCCESS);

    /* Started again: a new adapter, populated anew. The private interface
     * is enabled already, which the start reports as a success. */
    EXPECT_EQ(SendPnp(WdmFdo(), IRP_MN_START_DEVICE).Status, STATUS_OBJECT_NAME_EXISTS);
    ExpectStarted();
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ADAPTER).Allocations, 2u);

    /* The same through the PnP manager. */
    ASSERT_EQ(Machine->rebalance({ChildNode()->InstancePath}), STATUS_SUCCESS);
    Machine->waitIdle();
    ExpectStarted();
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_ADAPTER).Allocations, 3u);

    EXPECT_EQ(SendRateNotice(Control, &Block), STATUS_SUCCESS);
    EXPECT_EQ(Client().closeHandle(Control), STATUS_SUCCESS);
    Machine->waitIdle();
    EXPECT_TRUE(Private.Take().empty()) << "the private interface stayed enabled throughout";
}

/* Rate notices arrive in their senders' threads while stops and starts
 * tear the adapter down and build a new one: a notice finds a whole adapter
 * or none, never one whose cache is being emptied. */
TEST_F(WdmLifecycleTest, RateNoticesRaceStopsAndStartsSafely)
{
    HANDLE Control = OpenControl();
    ASSERT_NE(Control, nullptr);
    std::atomic<bool> Done{false};
    std::atomic<ULONG> Sent{0}, Failed{0};
    std::thread Sender([&] {
        while (!Done) {
            CONTROL_REQUEST Block = RateNotice(1, WAVERT_CONTROL_RATE_CHANGED);
            ULONG Returned = 0;
            NTSTATUS Status = Client().deviceIoControl(Control, IOCTL_WAVERT_CONTROL_REQUEST, &Block, sizeof(Block),
                                                       &Block, sizeof(Block), &Returned);
            Sent++;
            Failed += Status != STATUS_SUCCESS ? 1 : 0;
        }
    });
    for (int Cycle = 0; Cycle < 25; ++Cycle) {
        ULONG Before = Sent;
        EXPECT_EQ(SendPnp(WdmFdo(), IRP_MN_STOP_DEVICE).Status, STATUS_SUCCESS);
        EXPECT_TRUE(NT_SUCCESS(SendPnp(WdmFdo(), IRP_MN_START_DEVICE).Status));
        while (Sent < Before + 2)
            std::this_thread::yield();
    }
    Done = true;
    Sender.join();
    EXPECT_EQ(Failed, 0u);
    ExpectStarted();
    EXPECT_EQ(Client().closeHandle(Control), STATUS_SUCCESS);
}

TEST_F(WdmLifecycleTest, SurpriseRemovalWithAnOpenFilterEndsWhenTheFilterCloses)
{
    std::u16string WavePath;
    for (const tavik::ks::FilterInfo &Filter : tavik::ks::audioFilters(Client()))
        if (Filter.name == u"WaveSpeaker1")
            WavePath = Filter.path;
    std::unique_ptr<KsFilter> Filter;
    ASSERT_EQ(KsFilter::open(Client(), WavePath, &Filter), STATUS_SUCCESS);
    HANDLE Control = OpenControl();
    ASSERT_NE(Control, nullptr);

    Bus->unplug();
    Machine->waitIdle();
    /* The adapter went at the surprise removal; the filter keeps the device. */
    EXPECT_TRUE(PcHostSubdevices().empty());
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_CACHE_ENTRY).Blocks, 0u);
    EXPECT_TRUE(WdmLoaded());
    CONTROL_REQUEST Block = RateNotice(1, WAVERT_CONTROL_RATE_CHANGED);
    SendRateNotice(Control, &Block);

    Filter.reset();
    Client().closeHandle(Control);
    Machine->waitIdle();
    ExpectUnloadedClean();
}

TEST_F(WdmLifecycleTest, OrderlyRemovalUnloadsAndAnEnableStartsAgain)
{
    std::u16string Child = ChildNode()->InstancePath;
    ASSERT_EQ(Machine->removeDevice(Child), STATUS_SUCCESS);
    Machine->waitIdle();
    ExpectUnloadedClean();

    ASSERT_EQ(Machine->enableDevice(Child), STATUS_SUCCESS);
    Machine->waitIdle();
    ExpectStarted();
    EXPECT_EQ(Machine->driverStats(kWdmService).loads, 2u);
    EXPECT_EQ(KhDeviceInterfaces(&GUID_DEVINTERFACE_WAVERT_CONTROL, TRUE).size(), 1u);
    EXPECT_FALSE(ControlPath().empty());
}

TEST_F(WdmLifecycleTest, FailedRenderInstallationKeepsTheCaptureEndpointUntilTheRemoval)
{
    ExpectWdmErrors = true;
    Bus->unplug();
    Machine->waitIdle();
    ASSERT_FALSE(WdmLoaded());
    InterfaceChanges Audio(Client(), KSCATEGORY_AUDIO);

    /* The fourth cache entry is the render wave filter's: its installation
     * fails and undoes the render subdevices it made. */
    KH_FAULT_PLAN Plan;
    Plan.FailTag = POOL_TAG_CACHE_ENTRY;
    Plan.FailTagCallNumber = 4;
    KhFaultArm(Plan);
    Bus->plugIn();
    Machine->waitIdle();
    KhFaultDisarm();

    std::optional<KH_DEVNODE_INFO> Node = ChildNode();
    ASSERT_TRUE(Node.has_value());
    EXPECT_EQ(Node->State, KH_DEVNODE_STATE::Removed);
    EXPECT_EQ(Node->Problem, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(KhPoolTagStats(POOL_TAG_CACHE_ENTRY).Failures, 1u);
    EXPECT_TRUE(KhLogContains("TavikWDM: WaveStartDevice: InstallSpeakerEndpoints failed C000009A\n"));
    EXPECT_FALSE(KhLogContains("TavikWDM: WaveStartDevice: InstallMicEndpoints failed"));
    /* Render undone at once; the capture endpoint went with the removal. */
    EXPECT_EQ(Audio.Take(), (std::vector<std::u16string>{u"+TopologyMic1", u"+WaveMic1", u"+TopologySpeaker1",
                                                          u"+WaveSpeaker1", u"-TopologySpeaker1", u"-WaveSpeaker1",
                                                          u"-TopologyMic1", u"-WaveMic1"}));
    ExpectUnloadedClean();
}

/* Low memory at each allocation that decides what a start leaves: the
 * driver's entry, the framework device, the adapter, the capture topology
 * miniport and the capture topology's cache entry. */
TEST_F(WdmLifecycleTest, LowMemoryAtEntryAndStartLeavesWhatThePartialStartBuilt)
{
    ExpectWdmErrors = true;
    struct LowMemoryCase {
        const char *What;
        ULONG Tag, CallNumber;
        bool Started;
        std::vector<std::u16string> Cache;
        size_t Connections;
    };
    const LowMemoryCase Cases[] = {
        {"registry path copy", POOL_TAG_REGISTRY_PATH, 1, false, {}, 0},
        {"framework driver", POOL_TAG_FRAMEWORK, 1, false, {}, 0},
        {"framework device", POOL_TAG_FRAMEWORK, 2, false, {}, 0},
        {"adapter", POOL_TAG_ADAPTER, 1, false, {}, 0},
        /* the capture wave filter is installed on its own, unconnected */
        {"capture topology", POOL_TAG_MIC_TOPOLOGY, 1, true, {u"WaveMic1", u"TopologySpeaker1", u"WaveSpeaker1"}, 1},
        /* registered and linked, but not cached */
        {"capture topology entry", POOL_TAG_CACHE_ENTRY, 1, true,
         {u"WaveMic1", u"TopologySpeaker1", u"WaveSpeaker1"}, 2},
    };
    for (const LowMemoryCase &Case : Cases) {
        SCOPED_TRACE(Case.What);
        Bus->unplug();
        Machine->waitIdle();
        KH_FAULT_PLAN Plan;
        Plan.FailTag = Case.Tag;
        Plan.FailTagCallNumber = Case.CallNumber;
        KhFaultArm(Plan);
        Bus->plugIn();
        Machine->waitIdle();
        EXPECT_EQ(KhFaultInjectedCount(), 1u);
        KhFaultDisarm();

        std::optional<KH_DEVNODE_INFO> Node = ChildNode();
        ASSERT_TRUE(Node.has_value());
        EXPECT_EQ(Node->State == KH_DEVNODE_STATE::Started, Case.Started);
        EXPECT_EQ(Node->Problem, Case.Started ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(CachedNames(), Case.Cache);
        EXPECT_EQ(PcHostPhysicalConnections().size(), Case.Connections);
        if (Case.Started) {
            EXPECT_EQ(PcHostSubdevices().size(), Case.Cache.size() + (Case.Connections == 2 ? 1 : 0));
        }
    }
    Bus->unplug();
    Machine->waitIdle();
    EXPECT_FALSE(WdmLoaded());
    for (ULONG Tag : kTavikWdmTags)
        EXPECT_EQ(KhPoolTagStats(Tag).Blocks, 0u) << KhTagText(Tag);
}

} // namespace

/* Two instruments: TavikWDM serves the child it meets first and declines
 * the other (its endpoint names and topology descriptors are the driver's,
 * not a device's), so the private interface and the endpoints are that
 * device's alone; either removal leaves nothing of the other behind, and a
 * removal of the served device lets the next child TavikWDM meets be served. */
class WdmTwoInstrumentTest : public WdmMachineTest {
protected:
    void SetUp() override
    {
        Instruments = 2;
        WdmMachineTest::SetUp();
    }

    /* The child devices TavikWDM started on, by instrument. */
    std::vector<bool> Served() const
    {
        std::vector<bool> Served;
        for (unsigned Index = 0; Index < 2; ++Index) {
            std::optional<KH_DEVNODE_INFO> Node = Pc->childNode(Index);
            Served.push_back(Node.has_value() && Node->State == KH_DEVNODE_STATE::Started &&
                             Node->Driver != nullptr);
        }
        return Served;
    }

    /* The enabled private interfaces, each with the device it belongs to. */
    std::vector<std::u16string> ControlInterfaceOwners() const
    {
        std::vector<std::u16string> Owners;
        for (const KH_DEVICE_INTERFACE &Interface : KhDeviceInterfaces(&GUID_DEVINTERFACE_WAVERT_CONTROL, TRUE))
            Owners.push_back(Interface.InstancePath);
        return Owners;
    }
};

TEST_F(WdmTwoInstrumentTest, TheFirstChildIsServedAndEitherRemovalLeavesTheOtherSound)
{
    ASSERT_TRUE(Pc->instrumentStarted(0));
    ASSERT_TRUE(Pc->instrumentStarted(1));
    ASSERT_EQ(Served(), (std::vector<bool>{true, false}));
    ASSERT_EQ(ControlInterfaceOwners(), (std::vector<std::u16string>{Pc->childNode(0)->InstancePath}));
    EXPECT_EQ(CachedNames(), kStartedCache);

    /* The declined device goes and comes back: the served one keeps its
     * adapter and its interface. */
    Pc->unplug(1);
    EXPECT_EQ(CachedNames(), kStartedCache);
    Pc->plugIn(1);
    EXPECT_EQ(Served(), (std::vector<bool>{true, false}));
    EXPECT_EQ(ControlInterfaceOwners(), (std::vector<std::u16string>{Pc->childNode(0)->InstancePath}));
    HANDLE Control = OpenControl();
    ASSERT_NE(Control, nullptr);
    CONTROL_REQUEST Notice{};
    Notice.Category = WAVERT_CONTROL_CATEGORY;
    Notice.Command = WAVERT_CONTROL_RATE_CHANGED;
    EXPECT_EQ(SendRateNotice(Control, &Notice), STATUS_SUCCESS);
    Client().closeHandle(Control);

    /* The served device goes: no interface is left pointing at it, and the
     * other child, met anew when its instrument returns, is served. */
    Pc->unplug(0);
    EXPECT_TRUE(ControlInterfaceOwners().empty());
    Pc->unplug(1);
    Pc->plugIn(1);
    EXPECT_EQ(Served(), (std::vector<bool>{false, true}));
    EXPECT_EQ(ControlInterfaceOwners(), (std::vector<std::u16string>{Pc->childNode(1)->InstancePath}));
    Pc->plugIn(0);
    EXPECT_EQ(Served(), (std::vector<bool>{false, true}));
}
