// TwoInstrumentTests.cpp - TavikAsio's module as an ASIO host drives it on
// a machine in the test process with two instruments, each looping its
// output back on a bus of its own: the eight channels across both devices,
// the run requests each device gets, a host's rate change on both, both
// brought to device 0's rate and period, and a removal of each instrument
// under a running stream. Also run under ThreadSanitizer (label tsan): the
// streaming thread, the listener and the host's calls meet two devices.
#include "AsioHost.h"
#include "AsioMachine.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tavik::asio::AsioHost;
using tavik::asio::HostRecord;
using tavik::asio::InstalledDriver;

// Two instruments, each looping its output back, each on a bus of its own:
// TavikAsio opens both, reports 4 channels each way and runs channels 0-1
// on its device 0 (the instrument whose interface it accepted last) and
// 2-3 on device 1.
class TwoInstrumentAsioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        M = std::make_unique<AsioMachine>(2);
        ASSERT_TRUE(M->started(0));
        ASSERT_TRUE(M->started(1));
        const std::vector<InstalledDriver> drivers = tavik::asio::InstalledDrivers(TAVIK_MODULE_DIR);
        ASSERT_EQ(drivers.size(), 1u);
        std::string error;
        Host = std::make_unique<AsioHost>();
        ASSERT_TRUE(Host->load(drivers[0], &error)) << error;
    }

    void TearDown() override
    {
        if (Host != nullptr) {
            EXPECT_EQ(Host->unload(), S_OK) << "every object is gone";
        }
        Host.reset();
        M.reset();
        for (const std::string &report : AsioMachine::TakeReports())
            ADD_FAILURE() << report;
    }

    IASIO *Driver() { return Host->driver(); }

    void Open() { ASSERT_EQ(Driver()->init(nullptr), ASIOTrue); }

    // Pumps this thread's window messages (the listener window's) until the
    // host's record satisfies done.
    bool PumpUntil(const std::function<bool(const HostRecord &)> &done, std::chrono::milliseconds limit = 5s)
    {
        return Host->pumpUntil(done, limit);
    }

    // Streams all eight channels and checks that the counter comes back
    // whole on every input at the reported latency, and arrives whole at
    // both instruments.
    void StreamEightChannelsWhole(uint32_t ms)
    {
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(Host->createBuffers(4, 4, 256), ASE_OK);
        M->expectCounterOut(0);
        M->expectCounterOut(1);
        ASSERT_EQ(Driver()->start(), ASE_OK);
        ASSERT_TRUE(M->waitForAsioChannels());
        LONG inputLatency = 0, outputLatency = 0;
        ASSERT_EQ(Driver()->getLatencies(&inputLatency, &outputLatency), ASE_OK);
        M->run(ms);
        const HostRecord record = Host->record();
        ASSERT_EQ(record.inputs.size(), 4u);
        for (size_t i = 0; i < record.inputs.size(); ++i) {
            const tavik::asio::InputAnalysis &input = record.inputs[i];
            EXPECT_TRUE(input.locked) << "input " << i;
            EXPECT_EQ(input.discontinuities, 0u) << "input " << i;
            ASSERT_TRUE(input.roundTripKnown) << "input " << i;
            EXPECT_EQ(input.roundTripMin, input.roundTripMax) << "input " << i;
            EXPECT_EQ(input.roundTripMin - 64, int64_t(inputLatency + outputLatency)) << "input " << i;
        }
        for (unsigned instrument = 0; instrument < 2; ++instrument) {
            SCOPED_TRACE("instrument " + std::to_string(instrument));
            EXPECT_EQ(M->asioRenderMask(instrument), 3u);
            EXPECT_EQ(M->asioCaptureMask(instrument), 3u);
            EXPECT_EQ(M->asioRingsRegistered(instrument), 4u);
            EXPECT_TRUE(M->outStream(instrument).locked);
            EXPECT_EQ(M->outStream(instrument).discontinuities, 0u);
        }
    }

    void StopAndDispose()
    {
        EXPECT_EQ(Driver()->stop(), ASE_OK);
        EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
        for (unsigned instrument = 0; instrument < 2; ++instrument) {
            EXPECT_EQ(M->asioRenderMask(instrument) | M->asioCaptureMask(instrument), 0u) << instrument;
            EXPECT_EQ(M->asioRingsRegistered(instrument), 0u) << instrument;
        }
        EXPECT_FALSE(M->asioSharedBufferHeld());
        EXPECT_EQ(M->mappings(), 0u);
    }

    std::unique_ptr<AsioMachine> M;
    std::unique_ptr<AsioHost> Host;
};

TEST_F(TwoInstrumentAsioTest, EightChannelsRunAcrossBothInstrumentsAndComeBackWhole)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(Driver()->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 4);
    EXPECT_EQ(outputs, 4);
    ASIOChannelInfo info{};
    info.channel = 3;
    info.isInput = ASIOTrue;
    ASSERT_EQ(Driver()->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "In Tavik 3/4:R");

    ASSERT_NO_FATAL_FAILURE(StreamEightChannelsWhole(1000));
    ASSERT_NO_FATAL_FAILURE(StopAndDispose());

    // Channels 0 and 1 alone run on device 0 only: the instrument that
    // holds the stream's event.
    ASSERT_EQ(Host->createBuffers(2, 2, 256), ASE_OK);
    ASSERT_EQ(Driver()->start(), ASE_OK);
    ASSERT_TRUE(M->waitForAsioChannels());
    M->run(20);
    const unsigned deviceZero = M->asioEventRegistered(0) ? 0 : 1;
    ASSERT_TRUE(M->asioEventRegistered(deviceZero));
    EXPECT_EQ(M->asioRenderMask(deviceZero), 3u);
    EXPECT_EQ(M->asioRenderMask(1 - deviceZero) | M->asioCaptureMask(1 - deviceZero), 0u);
    EXPECT_EQ(M->asioRingsRegistered(1 - deviceZero), 0u);
    ASSERT_NO_FATAL_FAILURE(StopAndDispose());
}

TEST_F(TwoInstrumentAsioTest, AHostsRateChangeReachesBothInstrumentsAndTheHost)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Host->createBuffers(4, 4, 256), ASE_OK);
    EXPECT_EQ(Driver()->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(M->deviceRate(0), 96000u);
    EXPECT_EQ(M->deviceRate(1), 96000u);
    EXPECT_EQ(M->waveRtNotices().size(), 4u) << "both notices around each device's change";
    const HostRecord record = Host->record();
    EXPECT_EQ(record.sampleRateChanges, (std::vector<double>{96000}));
    EXPECT_EQ(record.resetRequests, 1u);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

// Either instrument unplugged under a running stream ends it as one
// device's removal does; plugged back, all eight channels stream whole.
TEST_F(TwoInstrumentAsioTest, EitherInstrumentsRemovalEndsTheStreamAndItsReturnRestoresIt)
{
    for (unsigned gone = 0; gone < 2; ++gone) {
        SCOPED_TRACE("instrument " + std::to_string(gone) + " unplugged");
        Host->clearRecord();
        ASSERT_NO_FATAL_FAILURE(StreamEightChannelsWhole(200));
        M->unplug(gone);
        EXPECT_TRUE(PumpUntil([](const HostRecord &r) { return r.resetRequests >= 1; }));
        ASSERT_NO_FATAL_FAILURE(StopAndDispose());
        M->plugIn(gone);
        ASSERT_TRUE(M->started(gone));
        // What the instruments still held of the stream before comes back
        // first; the record starts after it.
        M->run(100);
        Host->clearRecord();
    }
    ASSERT_NO_FATAL_FAILURE(StreamEightChannelsWhole(300));
    ASSERT_NO_FATAL_FAILURE(StopAndDispose());
}

// The panel changes device 0 alone: an instrument left at another rate,
// period or URB count is brought to device 0's when the host makes its
// buffers, so that one stream switches both by the same periods and both
// bring the counter back at the reported latency.
TEST_F(TwoInstrumentAsioTest, BuffersBringBothInstrumentsToDeviceZerosRateAndPeriod)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    M->setDeviceRate(96000, 0);
    M->setDevicePeriodFrames(128, 0);
    M->setDeviceUrbCount(7, 0);
    ASSERT_NE(M->deviceRate(0), M->deviceRate(1));
    Host->clearRecord();
    ASSERT_NO_FATAL_FAILURE(StreamEightChannelsWhole(1000));
    EXPECT_EQ(M->deviceRate(0), M->deviceRate(1));
    EXPECT_EQ(M->devicePeriodFrames(0), 256u);
    EXPECT_EQ(M->devicePeriodFrames(1), 256u);
    ASSERT_NO_FATAL_FAILURE(StopAndDispose());
}

}  // namespace
