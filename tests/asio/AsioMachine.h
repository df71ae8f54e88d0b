// AsioMachine.h - the machine TavikAsio's integration tests run on, in the
// test process: the simulated instrument (its input fed from a loopback of
// its output) on the stepped USB bus, TavikDRV on it, a recording stand-in
// for TavikWDM's private control interface, and this program attached as a
// user process, so that the TavikAsio module a test loads through the ASIO
// host reaches the kernel in the calling thread.
//
// Test code with plain types only: the tests include <windows.h>, the
// implementation the kernel's headers, and the two never meet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One request TavikWDM's interface received, with the rate the instrument
// ran at when it arrived.
struct WaveRtNotice {
    uint32_t category;
    uint32_t command;
    uint32_t newRate;
    uint32_t oldRate;
    uint32_t deviceRate;
};

// What the instrument received on its OUT endpoint, against the counter
// pattern.
struct OutStreamCheck {
    uint64_t frames = 0;
    bool locked = false;
    uint64_t discontinuities = 0;
};

class AsioMachine {
public:
    // Resets the kernel (verifier recording), boots the machine in a fresh
    // state folder with this many instruments (each on a bus of its own,
    // each looping its output back) and attaches this program; pipes live
    // in a runtime folder of this machine alone. The instrument arguments
    // below count in the machine's order (0: the first plugged in; TavikAsio
    // numbers its devices the other way round).
    explicit AsioMachine(unsigned instruments = 1);
    // Detaches, removes the devices (drivers unload and are leak-checked)
    // and resets the kernel.
    ~AsioMachine();

    // Runs the bus for this many 1 ms frames, one at a time. Before and
    // after each frame it waits (up to 2 s) until TavikAsio's streaming
    // thread, if one is registered, is blocked on its event again with no
    // signal pending, so that the stream keeps its real-time order however
    // slow the test runs; the buffer-switch signals of a frame reach the
    // thread after all of the frame's completions, as on a real bus.
    void run(uint32_t ms);
    // Runs the bus for this many frames as it comes, without waiting for
    // the streaming thread or holding its signals back: for tests in which
    // other threads register and withdraw the thread's event meanwhile.
    void stepBus(uint32_t ms);
    // Runs the bus for this many frames while the streaming thread sleeps
    // through them, as a thread woken late does: their buffer-switch
    // signals reach it as one wake at the end.
    void runWithLateWake(uint32_t ms);

    // Stops the isochronous streams; while set, every pool allocation of
    // TavikDRV's USB tag fails, so that they cannot start again.
    void failStreamStarts(bool fail);
    // While set, TavikDRV cannot make a MeterBlock view (its view records
    // fail as in low resources).
    void failMeterViews(bool fail);

    // The render stream's first URB of each start this many bus frames
    // after the capture stream's (0: the same frame).
    void delayRenderStart(uint32_t frames);

    void unplug(unsigned instrument = 0);
    void plugIn(unsigned instrument = 0);
    // The instrument's clock this many ppm off the bus's (negative: slow).
    void setClockPpm(double ppm);
    bool started(unsigned instrument = 0) const;

    // The instrument's OUT rate, TavikDRV's period (MeterBlock.BufferSize),
    // and a period set as a panel would set it.
    uint32_t deviceRate(unsigned instrument = 0) const;
    uint32_t devicePeriodFrames(unsigned instrument = 0) const;
    void setDevicePeriodFrames(uint32_t frames, unsigned instrument = 0);
    // A rate or a URB count set on one instrument's TavikDRV alone, as the
    // panel sets them.
    void setDeviceRate(uint32_t rate, unsigned instrument = 0);
    void setDeviceUrbCount(uint32_t urbs, unsigned instrument = 0);

    // TavikDRV's view of the ASIO client: channel masks, registered rings,
    // the AsioSharedBuffer and the buffer-switch event slot.
    uint32_t asioRenderMask(unsigned instrument = 0) const;
    uint32_t asioCaptureMask(unsigned instrument = 0) const;
    unsigned asioRingsRegistered(unsigned instrument = 0) const;
    bool asioSharedBufferHeld() const;
    bool asioEventRegistered(unsigned instrument = 0) const;
    int32_t asioWatchdog() const;
    // Waits (up to 2 s) until the ASIO client's channels run on any
    // instrument.
    bool waitForAsioChannels() const;

    // The instrument's OUT stream checked against the counter pattern from
    // now on.
    void expectCounterOut(unsigned instrument = 0);
    OutStreamCheck outStream(unsigned instrument = 0) const;

    std::vector<WaveRtNotice> waveRtNotices() const;
    void clearWaveRtNotices();

    const std::string &runtimeFolder() const;
    // The user mappings and the handles (events, device files) this
    // program holds in the kernel.
    size_t mappings() const;
    size_t kernelHandles() const;

    // Verifier reports and pool blocks left, taken at the end of a machine.
    static std::vector<std::string> TakeReports();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
