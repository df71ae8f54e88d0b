// AsioTestSupport.h - what TavikAsio's unit tests share: a Win32 stand-in
// that reaches no machine (so that nothing of a machine running on this
// computer answers), and a driver object of the static library with host
// callbacks that count what they were given. User-mode test code.
#pragma once

#include "AsioDirectSound.h"

#include <Win32Host.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// A runtime folder of this test program alone, with no machine in it.
inline std::string IsolatedRuntimeFolder()
{
    static const std::string folder = [] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tavik-asio-unit-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

// What the host callbacks of the tests saw.
struct CallbackLog {
    std::vector<LONG> switchIndices;
    std::atomic<unsigned> switches{0}; // for a thread that waits for them
    std::vector<ULONG> timeInfoFlags; // as the callback saw them
    std::vector<double> rateChanges;
    std::vector<std::pair<LONG, LONG>> messages; // selector, value
    LONG timeInfoAnswer = 1;
    // Runs inside each buffer switch, on the thread that called it.
    std::function<void(LONG index)> onSwitch;

    void clear()
    {
        switchIndices.clear();
        switches = 0;
        timeInfoFlags.clear();
        rateChanges.clear();
        messages.clear();
        timeInfoAnswer = 1;
        onSwitch = nullptr;
    }
};

inline CallbackLog &Log()
{
    static CallbackLog log;
    return log;
}

inline ASIOCallbacks CountingCallbacks()
{
    ASIOCallbacks callbacks{};
    callbacks.bufferSwitch = [](LONG index, ASIOBool) {
        Log().switchIndices.push_back(index);
        ++Log().switches;
        if (Log().onSwitch)
            Log().onSwitch(index);
    };
    callbacks.sampleRateDidChange = [](ASIOSampleRate rate) { Log().rateChanges.push_back(rate); };
    callbacks.asioMessage = [](LONG selector, LONG value, void *, double *) -> LONG {
        Log().messages.emplace_back(selector, value);
        return selector == kAsioSupportsTimeInfo ? Log().timeInfoAnswer : 0;
    };
    callbacks.bufferSwitchTimeInfo = [](ASIOTime *time, LONG index, ASIOBool) -> ASIOTime * {
        Log().switchIndices.push_back(index);
        Log().timeInfoFlags.push_back(time->timeInfo.flags);
        ++Log().switches;
        if (Log().onSwitch)
            Log().onSwitch(index);
        return nullptr;
    };
    return callbacks;
}

// A driver object as a host gets it, released at the end of the test.
class DriverObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Win32HostUseRuntimeFolder(IsolatedRuntimeFolder());
        Log().clear();
        HRESULT hr = S_OK;
        Driver = static_cast<AsioDirectSound *>(createAsioInstance(nullptr, &hr));
        ASSERT_NE(Driver, nullptr);
        Driver->NonDelegatingAddRef();
    }

    void TearDown() override
    {
        if (Driver != nullptr)
            Driver->NonDelegatingRelease();
        Log().clear();
    }

    AsioDirectSound *Driver = nullptr;
};
