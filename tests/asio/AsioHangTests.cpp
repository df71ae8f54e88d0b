// AsioHangTests.cpp - TavikAsio's module under a host whose buffer switch
// hangs, on a machine in the test process: while the callback is inside the
// host, the host stops, disposes, releases or starts again, from another
// thread or from the callback itself; then the callback comes back, writes
// its output half and reads the time record it was handed, as a host does.
// Nothing it touches may have been freed under it (AddressSanitizer and
// ThreadSanitizer see it), no second buffer switch may run beside it, and
// once the thread has left the module unloads with nothing left behind.
#include "AsioHost.h"
#include "AsioMachine.h"

#include <windows.h>

#include <Win32Host.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tavik::asio::AsioHost;

// The host side of the test: callbacks that carry no context reach it
// through one global, as the ASIO callbacks do.
struct HangingHost {
    std::mutex lock;
    std::condition_variable changed;
    bool hangNext = false; // the next switch hangs until letGo
    bool hanging = false;
    bool letGo = false;
    unsigned inside = 0;
    unsigned mostInside = 0;
    unsigned switches = 0;
    std::vector<ASIOBufferInfo> infos;
    LONG frames = 0;
    // Runs on the streaming thread when a switch begins to hang.
    std::function<void()> onHang;
};
HangingHost *gHost = nullptr;

void Switch(LONG index, const ASIOTime *time)
{
    HangingHost &h = *gHost;
    std::function<void()> onHang;
    {
        std::unique_lock<std::mutex> guard(h.lock);
        ++h.switches;
        h.mostInside = std::max(h.mostInside, ++h.inside);
        if (h.hangNext) {
            h.hangNext = false;
            h.hanging = true;
            onHang = h.onHang;
        }
    }
    if (onHang)
        onHang();
    std::vector<ASIOBufferInfo> infos;
    LONG frames;
    {
        std::unique_lock<std::mutex> guard(h.lock);
        h.changed.notify_all();
        h.changed.wait(guard, [&] { return !h.hanging || h.letGo; });
        infos = h.infos;
        frames = h.frames;
    }
    // What a host does in its switch: reads the time, takes the inputs of
    // this half and writes its outputs.
    volatile ULONG seen = 0;
    if (time != nullptr)
        seen = time->timeInfo.samplePosition.lo + time->timeInfo.flags;
    for (const ASIOBufferInfo &info : infos) {
        auto *samples = static_cast<volatile int32_t *>(info.buffers[index & 1]);
        for (LONG n = 0; n < frames; ++n) {
            if (info.isInput)
                seen = seen + ULONG(samples[n]);
            else
                samples[n] = int32_t(n);
        }
    }
    std::lock_guard<std::mutex> guard(h.lock);
    --h.inside;
    h.changed.notify_all();
}

ASIOCallbacks HangingCallbacks()
{
    ASIOCallbacks callbacks{};
    callbacks.bufferSwitch = [](LONG index, ASIOBool) { Switch(index, nullptr); };
    callbacks.sampleRateDidChange = [](ASIOSampleRate) {};
    callbacks.asioMessage = [](LONG selector, LONG, void *, double *) -> LONG {
        return selector == kAsioSupportsTimeInfo ? 1 : 0;
    };
    callbacks.bufferSwitchTimeInfo = [](ASIOTime *time, LONG index, ASIOBool) -> ASIOTime * {
        Switch(index, time);
        return nullptr;
    };
    return callbacks;
}

// What the host does while its callback hangs, in order.
enum class Step { Stop, StopInside, Dispose, Release, Start };

class AsioHangTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        M = std::make_unique<AsioMachine>();
        ASSERT_TRUE(M->started());
        Drivers = tavik::asio::InstalledDrivers(TAVIK_MODULE_DIR);
        ASSERT_EQ(Drivers.size(), 1u);
        gHost = &H;
    }

    void TearDown() override
    {
        Host.reset();
        M.reset();
        gHost = nullptr;
        for (const std::string &report : AsioMachine::TakeReports())
            ADD_FAILURE() << report;
    }

    // Loads the driver, makes buffers for two inputs and two outputs and
    // starts; returns once the stream switches.
    void Stream()
    {
        Host = std::make_unique<AsioHost>();
        std::string error;
        ASSERT_TRUE(Host->load(Drivers[0], &error)) << error;
        ASSERT_EQ(Host->driver()->init(nullptr), ASIOTrue);
        std::vector<ASIOBufferInfo> infos(4);
        for (LONG i = 0; i < 4; ++i) {
            infos[size_t(i)].isInput = i < 2 ? ASIOTrue : ASIOFalse;
            infos[size_t(i)].channelNum = i % 2;
        }
        ASSERT_EQ(Host->driver()->createBuffers(infos.data(), 4, 128, &Callbacks), ASE_OK);
        {
            std::lock_guard<std::mutex> guard(H.lock);
            H.infos = infos;
            H.frames = 128;
        }
        ASSERT_EQ(Host->driver()->start(), ASE_OK);
        ASSERT_TRUE(M->waitForAsioChannels());
        M->run(20);
    }

    // Makes the next switch hang and runs the bus until it does.
    void HangASwitch()
    {
        std::unique_lock<std::mutex> guard(H.lock);
        H.hangNext = true;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!H.hanging && std::chrono::steady_clock::now() < deadline) {
            guard.unlock();
            M->stepBus(1);
            std::this_thread::sleep_for(1ms);
            guard.lock();
        }
        ASSERT_TRUE(H.hanging);
    }

    // Lets the hanging switch come back and waits until it has.
    void LetGo()
    {
        std::unique_lock<std::mutex> guard(H.lock);
        H.letGo = true;
        H.changed.notify_all();
        H.changed.wait_for(guard, 10s, [&] { return H.inside == 0; });
        EXPECT_EQ(H.inside, 0u);
        H.hanging = false;
        H.letGo = false;
    }

    unsigned Switches()
    {
        std::lock_guard<std::mutex> guard(H.lock);
        return H.switches;
    }

    // The module unloads once the thread has left; nothing of the
    // connection is left in the kernel.
    void UnloadOnceTheThreadHasLeft()
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        HRESULT unloaded = Host->unload();
        while (unloaded != S_OK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            unloaded = Host->unload();
        }
        EXPECT_EQ(unloaded, S_OK);
        EXPECT_EQ(Host->module(), nullptr);
        EXPECT_TRUE(Win32HostThreads().empty());
        EXPECT_EQ(M->kernelHandles(), 0u);
        EXPECT_EQ(M->mappings(), 0u);
        EXPECT_FALSE(M->asioEventRegistered());
        EXPECT_FALSE(M->asioSharedBufferHeld());
    }

    std::unique_ptr<AsioMachine> M;
    std::vector<tavik::asio::InstalledDriver> Drivers;
    std::unique_ptr<AsioHost> Host;
    HangingHost H;
    ASIOCallbacks Callbacks = HangingCallbacks();
};

// Whatever the host does while its switch hangs, the switch comes back to
// buffers and a time record that are still there, and no other switch runs
// beside it.
TEST_F(AsioHangTest, AHangingBufferSwitchKeepsWhatItWasHandedUntilItReturns)
{
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"stop", {Step::Stop}},
        {"stop, dispose", {Step::Stop, Step::Dispose}},
        {"dispose", {Step::Dispose}},
        {"stop, dispose, release", {Step::Stop, Step::Dispose, Step::Release}},
        {"release", {Step::Release}},
        {"stop from the switch, dispose, release", {Step::StopInside, Step::Dispose, Step::Release}},
        {"stop, start", {Step::Stop, Step::Start}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Stream());
        IASIO *driver = Host->driver();
        if (c.steps.front() == Step::StopInside) {
            std::lock_guard<std::mutex> guard(H.lock);
            H.onHang = [driver] { EXPECT_EQ(driver->stop(), ASE_OK); };
        }
        ASSERT_NO_FATAL_FAILURE(HangASwitch());
        {
            std::lock_guard<std::mutex> guard(H.lock);
            H.onHang = nullptr;
        }
        bool released = false;
        for (Step step : c.steps) {
            switch (step) {
            case Step::Stop:
                EXPECT_EQ(driver->stop(), ASE_OK);
                break;
            case Step::StopInside:
                break;
            case Step::Dispose:
                EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
                break;
            case Step::Release:
                EXPECT_EQ(Host->unload(), S_FALSE) << "the thread is still in the host";
                released = true;
                break;
            case Step::Start:
                // A new stream would switch beside the hanging one.
                EXPECT_EQ(driver->start(), ASE_HWMalfunction);
                break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(LetGo());
        if (c.steps.back() == Step::Start) {
            // Once the switch has come back, the stream starts again.
            EXPECT_EQ(driver->start(), ASE_OK);
            ASSERT_TRUE(M->waitForAsioChannels());
            const unsigned before = Switches();
            M->run(100);
            EXPECT_GT(Switches(), before + 10);
            EXPECT_EQ(driver->stop(), ASE_OK);
        }
        {
            std::lock_guard<std::mutex> guard(H.lock);
            EXPECT_EQ(H.mostInside, 1u) << "no two switches at once";
            H.mostInside = 0;
        }
        if (!released && std::find(c.steps.begin(), c.steps.end(), Step::Dispose) == c.steps.end()) {
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        }
        ASSERT_NO_FATAL_FAILURE(UnloadOnceTheThreadHasLeft());
        Host.reset();
    }
}

} // namespace
