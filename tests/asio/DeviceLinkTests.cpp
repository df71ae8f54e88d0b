// DeviceLinkTests.cpp - the driver link against stand-ins for TavikDRV's
// interface: which interfaces it keeps, how devices are numbered and
// closed, what each request carries, how failed requests read back, which
// device a channel run goes to, and TavikWDM's two notices around a rate
// change.
#include "DeviceLink.h"
#include "LinkPeer.h"

#include <TavikMixer.h>
#include <TavikWaveRt.h>

#include <gtest/gtest.h>

#include <string.h>

namespace {

class DeviceLinkTest : public ::testing::Test {
protected:
    void SetUp() override { Peers = std::make_unique<LinkPeerMachine>(); }

    // The link's handles are closed while the machine still exists. Destroying the machine runs
    // the kernel checks and queues their reports; TakeReports then turns each one into a test
    // failure.
    void TearDown() override
    {
        if (Link.count > 0)
            Link.closeAll();
        Peers.reset();
        for (const std::string &report : LinkPeerMachine::TakeReports())
            ADD_FAILURE() << report;
    }

    // The requests the devices received since the last clear: device and block.
    std::vector<std::pair<int, CONTROL_REQUEST>> Requests(const char *what = "request")
    {
        std::vector<std::pair<int, CONTROL_REQUEST>> requests;
        for (const LinkPeerEvent &event : Peers->events()) {
            if (event.what != what)
                continue;
            CONTROL_REQUEST request;
            memcpy(&request, event.request.data(), sizeof(request));
            requests.emplace_back(event.device, request);
        }
        return requests;
    }

    std::vector<std::string> OpensAndCloses()
    {
        std::vector<std::string> seen;
        for (const LinkPeerEvent &event : Peers->events())
            if (event.what == "open" || event.what == "close")
                seen.push_back(event.what + " " + std::to_string(event.device));
        return seen;
    }

    std::unique_ptr<LinkPeerMachine> Peers;
    DeviceLink Link;
};

TEST_F(DeviceLinkTest, OnlyInterfacesThatAnswerTheHandshakeAreKeptAndTheLastIsDeviceZero)
{
    EXPECT_EQ(Link.ensureOpen(), 0) << "no interface";
    EXPECT_EQ(Link.count, 0);
    EXPECT_EQ(Link.current, 0);

    Peers->addDevice({});
    Peers->addDevice({.handshake0C = 1, .handshake10 = 1}); // TavikDRV's extended handshake answers so
    Peers->addDevice({.failing = {101}});                    // the handshake fails
    Peers->addDevice({});
    ASSERT_EQ(Link.ensureOpen(), 2);
    // After enumeration current is left at the count, 2 here, not at a device.
    EXPECT_EQ(Link.current, 2) << "every caller selects a device first";
    for (const auto &[device, request] : Requests()) {
        EXPECT_EQ(request.Category, CONTROL_CATEGORY_INFO);
        EXPECT_EQ(request.Command, CONTROL_INFO_HANDSHAKE);
        EXPECT_EQ(request.Flag, 0xFFu);
        EXPECT_EQ(request.Reply10, 0xFFu);
    }
    EXPECT_EQ(OpensAndCloses(), (std::vector<std::string>{"open 0", "open 1", "close 1", "open 2", "close 2", "open 3"}));

    // Device 0 is the interface accepted last; a number past the end is it too.
    Peers->clearEvents();
    for (LONG device : {0, 1, 5}) {
        Link.selectDevice(device);
        Link.queryBufferSize();
    }
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].first, 3);
    EXPECT_EQ(requests[1].first, 0);
    EXPECT_EQ(requests[2].first, 3);
    // A second call returns the kept count without opening anything.
    EXPECT_EQ(Link.ensureOpen(), 2) << "no second enumeration";
}

TEST_F(DeviceLinkTest, CloseAllClosesFromTheHighestSlotDownAndEmptiesTheLink)
{
    for (int i = 0; i < 3; ++i)
        Peers->addDevice({});
    ASSERT_EQ(Link.ensureOpen(), 3);
    Peers->clearEvents();
    Link.closeAll();
    EXPECT_EQ(OpensAndCloses(), (std::vector<std::string>{"close 2", "close 1", "close 0"}));
    EXPECT_EQ(Link.count, 0);
    EXPECT_EQ(Link.current, 0);
    for (HANDLE handle : Link.handles)
        EXPECT_EQ(handle, nullptr);
    // Requests on an empty link fail without reaching anything.
    EXPECT_EQ(Link.queryBufferSize(), 0u);
    Link.selectDevice(0);
    EXPECT_EQ(Link.queryAsioBusy(), 0u);
    // runChannels returns the on/off value it reads back; when nothing is sent, that is the 1
    // passed in.
    EXPECT_EQ(Link.runChannels(3, 3, 1), 1u) << "nothing sent: run comes back";
    EXPECT_TRUE(Requests().empty());
}

TEST_F(DeviceLinkTest, RequestsCarryTheirFieldsAndFailedOnesReadBackAsSent)
{
    Peers->addDevice({.sampleRate = 96000, .bufferFrames = 128, .failing = {214, 215}});
    ASSERT_EQ(Link.ensureOpen(), 1);
    Link.selectDevice(0);
    Peers->clearEvents();

    ULONG64 key = 0x1234;
    void *view = reinterpret_cast<void *>(0x5678);
    // The failed map writes neither out value.
    Link.mapAsioMeterBlock(1, &key, &view);
    EXPECT_EQ(key, 0x1234u) << "a failed map leaves the key";
    EXPECT_EQ(view, reinterpret_cast<void *>(0x5678)) << "and the view";
    EXPECT_TRUE(Link.setChannelRing(1, 1, 0xABC0, &key, 1)) << "TRUE when the call failed";
    EXPECT_TRUE(Link.registerStreamEvent(reinterpret_cast<HANDLE>(0x40)));
    ULONG64 address = 0;
    const ULONG64 meterView = 0x7000;
    // A BufferBytes of 0 makes this request a free.
    EXPECT_TRUE(Link.requestSharedBuffer(&address, 0, &key, &meterView));
    EXPECT_EQ(Link.runChannels(1, 2, 1), 0u);
    ULONG rate = 0;
    EXPECT_TRUE(Link.queryStateSampleRate(&rate));
    EXPECT_EQ(rate, 96000u);
    EXPECT_EQ(Link.queryBufferSize(), 128u);
    EXPECT_TRUE(Link.changeBufferSize(64, 0));

    const auto requests = Requests();
    // One block for each of the eight calls, in call order; the change request is the eighth, at
    // index 7.
    ASSERT_EQ(requests.size(), 8u);
    const CONTROL_REQUEST &map = requests[0].second;
    EXPECT_EQ(map.Category * 100 + map.Command, 214u);
    EXPECT_EQ(map.Flag, 1u);
    // The caller's view and key go out unchanged, even though the request then fails.
    EXPECT_EQ(map.MeterAddress, 0x5678u);
    EXPECT_EQ(map.MeterCookie, 0x1234u);
    const CONTROL_REQUEST &ring = requests[1].second;
    EXPECT_EQ(ring.Category * 100 + ring.Command, 215u);
    EXPECT_EQ(ring.RingDirection, 1u);
    EXPECT_EQ(ring.RingChannel, 1u);
    EXPECT_EQ(ring.RingAddress, 0xABC0u);
    EXPECT_EQ(ring.RingFlag, 1u);
    EXPECT_EQ(ring.AsioClientKey, 0x1234u);
    EXPECT_EQ(requests[2].second.EventHandle10, 0x40u);
    const CONTROL_REQUEST &free = requests[3].second;
    EXPECT_EQ(free.Category * 100 + free.Command, 205u);
    EXPECT_EQ(free.BufferBytes, 0u);
    // The block carries the address of the caller's own variable for the device to write into.
    EXPECT_EQ(free.ResultAddress, reinterpret_cast<ULONG_PTR>(&address));
    EXPECT_EQ(free.Flag, 0u);
    EXPECT_EQ(free.MeterAddress, 0x7000u) << "the final free drops the view too";
    EXPECT_EQ(free.MeterCookie, 0x1234u);
    EXPECT_EQ(free.AsioClientKey, 0x1234u);
    const CONTROL_REQUEST &run = requests[4].second;
    EXPECT_EQ(run.RenderBits, 1u);
    EXPECT_EQ(run.CaptureBits, 2u);
    EXPECT_EQ(run.OnOff, 1u);
    EXPECT_EQ(requests[7].second.BufferFrames, 64u);
    EXPECT_EQ(requests[7].second.RefuseWhileActive, 0u);
    // Fields no command names stay 0.
    for (const auto &[device, request] : requests) {
        EXPECT_EQ(request.Reserved04, 0u);
        for (UCHAR byte : request.Reserved70)
            EXPECT_EQ(byte, 0);
    }
}

TEST_F(DeviceLinkTest, TheUsbBufferCountIsTakenOnlyWhenItIsOneTheDeviceCanRun)
{
    struct Case {
        uint32_t stored;
        ULONG read;
    };
    for (const Case c : {Case{1, 10}, Case{11, 10}, Case{7, 7}, Case{2, 2}, Case{10, 10}})
        Peers->addDevice({.usbBufferCount = c.stored});
    Peers->addDevice({.failing = {301}});
    ASSERT_EQ(Link.ensureOpen(), 6);
    const ULONG expected[] = {10, 10, 7, 2, 10, 10};
    for (LONG i = 0; i < 6; ++i) {
        Link.selectDevice(5 - i); // the device added i-th
        EXPECT_EQ(Link.queryUrbCount(), expected[i]) << "device added " << i;
    }
}

TEST_F(DeviceLinkTest, EachDeviceIsRunWithTheBitsOfItsOwnTwoChannels)
{
    Peers->addDevice({});
    Peers->addDevice({});
    ASSERT_EQ(Link.ensureOpen(), 2);
    // The free functions of TavikAsio's layer do this through the
    // process-wide link; the arithmetic is the link's.
    struct Case {
        std::vector<LONG> inputs, outputs;
        std::vector<std::tuple<int, ULONG, ULONG>> sent; // device added, output bits, input bits
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, {0, 1, 2, 3}, {{1, 3, 3}, {0, 3, 3}}},
        {{0, 1}, {0, 1}, {{1, 3, 3}}},
        {{1}, {}, {{1, 0, 2}}},
        {{}, {3}, {{0, 2, 0}}},
    };
    for (const Case &c : cases) {
        Peers->clearEvents();
        ULONG inputBits = 0, outputBits = 0;
        for (LONG channel : c.inputs)
            inputBits |= 1u << channel;
        for (LONG channel : c.outputs)
            outputBits |= 1u << channel;
        for (LONG device = 0; device < Link.handleCount(); ++device) {
            // A device whose four bits are all clear gets no request.
            if (((inputBits | outputBits) & 3) != 0) {
                Link.selectDevice(device);
                Link.runChannels(outputBits & 3, inputBits & 3, 1);
            }
            inputBits >>= 2;
            outputBits >>= 2;
        }
        std::vector<std::tuple<int, ULONG, ULONG>> sent;
        for (const auto &[device, request] : Requests())
            sent.emplace_back(device, request.RenderBits, request.CaptureBits);
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(DeviceLinkTest, ARateChangeIsAnnouncedToTavikWdmBeforeAndAfterWhateverTheDeviceSaid)
{
    Peers->addDevice({.failing = {202}});
    ASSERT_EQ(Link.ensureOpen(), 1);
    Link.selectDevice(0);

    // Without TavikWDM's interface both notices fail quietly, but the
    // "changed" one says so.
    testing::internal::CaptureStdout();
    // Before TavikWDM's interface exists, both notices return 0; only the "changed" one prints.
    EXPECT_EQ(notifyRateChangePending(48000, 96000), 0u);
    const std::string pendingText = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_EQ(notifyRateChanged(96000), 0u);
    const std::string changedText = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pendingText, "");
    EXPECT_EQ(changedText, "Failed to open device. Error 3\n") << "ERROR_PATH_NOT_FOUND of the empty path";

    // The rate request itself is set to fail (202), so the test checks that the notices still go
    // out around it.
    Peers->addWaveRtNoticeInterface();
    Peers->clearEvents();
    EXPECT_FALSE(Link.applySampleRate(48000, 96000)) << "the rate request failed";
    std::vector<std::string> order;
    for (const LinkPeerEvent &event : Peers->events()) {
        if (event.what != "request" && event.what != "notice")
            continue;
        CONTROL_REQUEST request;
        memcpy(&request, event.request.data(), sizeof(request));
        // The recorder stored the notice's two rates where WAVERT_CONTROL_NEW_RATE_OFFSET points.
        ULONG rates[2];
        memcpy(rates, event.request.data() + WAVERT_CONTROL_NEW_RATE_OFFSET, sizeof(rates));
        order.push_back(event.what + " " + std::to_string(request.Category) + "/" + std::to_string(request.Command) +
                        (event.what == "notice" ? " " + std::to_string(rates[0]) + " " + std::to_string(rates[1])
                                                : " " + std::to_string(request.SampleRate)));
    }
    // The pending notice carries the new and old rates, and the changed notice carries the new
    // rate and 0; the changed notice is still sent after the request failed.
    EXPECT_EQ(order, (std::vector<std::string>{"notice 1/15 96000 48000", "request 2/2 96000", "notice 1/16 96000 0"}));
}

}  // namespace
