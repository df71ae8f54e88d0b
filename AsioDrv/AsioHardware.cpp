/*
 * AsioHardware.cpp - TavikAsio's hardware connection (see AsioHardware.h).
 * User mode; runs in the calling thread.
 */
#include "AsioHardware.h"

#include <TavikMixer.h>

#include <new>

DeviceLink *deviceLink = nullptr;
PMETER_BLOCK meterBlockView = nullptr;
ULONG64 asioClientKey = 0;

namespace {

/* The driver objects that hold the connection (openHardware). */
LONG hardwareUsers = 0;

/* What a processing wake sets the watchdog to; TavikDRV counts it down by
   one per buffer switch. */
constexpr LONG kWatchdogPeriods = 20;

constexpr ULONG kNoMeterView = 0xFFFFFFFF;

/* The channels of one device are bits 0 and 1 of the masks. */
constexpr ULONG kDeviceChannelBits = 3;
constexpr ULONG kChannelsPerDevice = 2;

// Builds a mask with one bit per channel number; numbers outside 0 to 31 are skipped, since
// shifting 1u by 32 or more is undefined. Duplicates set the same bit again, so inputs {0, 3, 3}
// give 0b1001 (9).
ULONG ChannelBits(LONG count, const LONG *channels)
{
    ULONG bits = 0;
    for (LONG i = 0; i < count; ++i)
        if (channels[i] >= 0 && channels[i] < 32)
            bits |= 1u << channels[i];
    return bits;
}

// A plain read of a field TavikDRV keeps updating; unlike readElapsedFrames' acquire read, it does
// not order any later reads after it.
ULONG ReadMeter(const ULONG *field)
{
    return ReadULongNoFence(field);
}

} // namespace

// With a link already made, ensureOpen's result is returned as it is, and a user is counted only
// when it is above 0, so a caller that gets 0 or less holds nothing to give back through
// closeHardware.
LONG openHardware()
{
    if (deviceLink != nullptr) {
        const LONG devices = deviceLink->ensureOpen();
        if (devices > 0)
            ++hardwareUsers;
        return devices;
    }
    // A failed allocation is reported as HARDWARE_BUSY, the same as another active client.
    deviceLink = new (std::nothrow) DeviceLink();
    if (deviceLink == nullptr)
        return HARDWARE_BUSY;
    if (deviceLink->ensureOpen() == 0) {
        delete deviceLink;
        deviceLink = nullptr;
        return HARDWARE_NO_DEVICE;
    }
    // Device 0 answers the busy query and carries the MeterBlock mapping; later calls select it
    // again because other calls move the link's current device.
    deviceLink->selectDevice(0);
    if (deviceLink->queryAsioBusy() != 0) {
        deviceLink->closeAll();
        delete deviceLink;
        deviceLink = nullptr;
        return HARDWARE_BUSY;
    }
    /* A failed map leaves no view; the MeterBlock readers fall back then. */
    meterBlockView = nullptr;
    // The map's result is not checked; the same call with 0 in closeHardware undoes it.
    deviceLink->mapAsioMeterBlock(1, &asioClientKey, reinterpret_cast<void **>(&meterBlockView));
    // Set, not incremented: a new link starts with exactly this caller as its user.
    hardwareUsers = 1;
    return HARDWARE_OPENED;
}

void closeHardware()
{
    if (deviceLink == nullptr)
        return;
    /* Another driver object of the process still works through it. */
    if (hardwareUsers > 1) {
        --hardwareUsers;
        return;
    }
    // The view is unmapped while the link is still open, and only then are the handles closed and
    // the link deleted.
    hardwareUsers = 0;
    deviceLink->selectDevice(0);
    deviceLink->mapAsioMeterBlock(0, &asioClientKey, reinterpret_cast<void **>(&meterBlockView));
    // Cleared whatever the unmap call left there, so the readers stop using the view.
    meterBlockView = nullptr;
    deviceLink->closeAll();
    delete deviceLink;
    deviceLink = nullptr;
}

LONG connectionUsers()
{
    return deviceLink != nullptr ? hardwareUsers : 0;
}

BOOL mapAsioSharedBuffer(ULONG64 *userAddressOut, ULONG bytesPerDevice, BOOL finalFree)
{
    if (deviceLink == nullptr)
        return FALSE;
    deviceLink->selectDevice(0);
    const ULONG64 view = reinterpret_cast<ULONG_PTR>(meterBlockView);
    // The buffer covers every device, e.g. 4096 bytes per device on 2 devices asks for 8192.
    const ULONG bytes = bytesPerDevice * static_cast<ULONG>(deviceLink->handleCount());
    const BOOL done = deviceLink->requestSharedBuffer(userAddressOut, bytes, &asioClientKey,
                                                      finalFree && bytesPerDevice == 0 ? &view : nullptr);
    /* TavikDRV has dropped the view with the buffer: nothing may read it. */
    if (finalFree && bytesPerDevice == 0 && done)
        meterBlockView = nullptr;
    return done;
}

LONG getDeviceCount()
{
    return deviceLink != nullptr ? deviceLink->handleCount() : 0;
}

ULONG getDeviceBufferSize()
{
    if (deviceLink == nullptr)
        return 0;
    deviceLink->selectDevice(0);
    return deviceLink->queryBufferSize();
}

BOOL setDeviceBufferSize(ULONG frames, ULONG onlyIfIdle)
{
    if (deviceLink == nullptr)
        return FALSE;
    deviceLink->selectDevice(0);
    return deviceLink->changeBufferSize(frames, onlyIfIdle);
}

// Prefers the MeterBlock's rate; without a view it asks device 0, and a failed query gives 0.
ULONG getDeviceSampleRate()
{
    if (meterBlockView != nullptr)
        return ReadMeter(&meterBlockView->SampleRate);
    if (deviceLink == nullptr)
        return 0;
    deviceLink->selectDevice(0);
    ULONG rate = 0;
    return deviceLink->queryStateSampleRate(&rate) ? rate : 0;
}

ULONG readMeterBufferSize()
{
    return meterBlockView != nullptr ? ReadMeter(&meterBlockView->BufferSize) : kNoMeterView;
}

ULONG getDeviceUrbCount()
{
    /* What TavikDRV's render stream keeps in flight: the MeterBlock's count,
       bounded as the stream bounds it; without the view, the MixerState's. */
    constexpr ULONG kMostUrbs = 10;
    if (meterBlockView != nullptr) {
        const ULONG count = ReadMeter(&meterBlockView->UsbBufferCount);
        // A count above the bound is reported as the bound, e.g. 12 gives 10; the fallback query
        // is returned unbounded.
        return count < kMostUrbs ? count : kMostUrbs;
    }
    if (deviceLink == nullptr)
        return 0;
    deviceLink->selectDevice(0);
    return deviceLink->queryUrbCount();
}

ULONG readElapsedFrames()
{
    // Acquire read, so reads that follow are not moved ahead of this count.
    return meterBlockView != nullptr ? ReadULongAcquire(&meterBlockView->AsioFrames) : 0;
}

// Subtracts by adding the negated count, e.g. 768 counted and 512 taken leaves 256; a zero take is
// skipped.
void takeElapsedFrames(ULONG frames)
{
    /* TavikDRV adds with an interlocked add: neither side loses the
       other's change. */
    if (meterBlockView != nullptr && frames != 0)
        InterlockedExchangeAdd(reinterpret_cast<LONG volatile *>(&meterBlockView->AsioFrames),
                               -static_cast<LONG>(frames));
}

BOOL setDeviceSampleRate(ULONG oldRate, ULONG newRate)
{
    if (deviceLink == nullptr)
        return FALSE;
    BOOL result = FALSE;
    // Each pass leaves the link on the device it selected, so after the loop the last device is
    // current.
    for (LONG device = 0; device < deviceLink->handleCount(); ++device) {
        deviceLink->selectDevice(device);
        result = deviceLink->applySampleRate(oldRate, newRate);
    }
    return result;
}

void alignDevicesWithDeviceZero(ULONG frames)
{
    if (deviceLink == nullptr || deviceLink->handleCount() < 2)
        return;
    // Device 0's rate and URB count are read once before the loop; a 0 for either skips that part
    // of the alignment.
    const ULONG rate = getDeviceSampleRate();
    const ULONG urbs = getDeviceUrbCount();
    for (LONG device = 1; device < deviceLink->handleCount(); ++device) {
        deviceLink->selectDevice(device);
        ULONG deviceRate = 0;
        if (rate != 0 && deviceLink->queryStateSampleRate(&deviceRate) && deviceRate != rate)
            deviceLink->applySampleRate(deviceRate, rate);
        if (deviceLink->queryBufferSize() != frames)
            deviceLink->changeBufferSize(frames, 0);
        // The device's own state is read and written back with only UsbBufferCount changed, and
        // only when it differs.
        MIXER_STATE state;
        if (urbs != 0 && deviceLink->queryMixerState(&state) && state.UsbBufferCount != urbs) {
            state.UsbBufferCount = urbs;
            deviceLink->applyMixerState(&state);
        }
    }
}

// Returns 1 whenever a link exists, whatever runStreamChannels reports.
LONG runDevices(LONG run, LONG inputCount, const LONG *inputChannels, LONG outputCount, const LONG *outputChannels)
{
    if (deviceLink == nullptr)
        return 0;
    STREAM_CHANNELS channels;
    captureStreamChannels(&channels, inputCount, inputChannels, outputCount, outputChannels);
    runStreamChannels(&channels, run);
    return 1;
}

void captureStreamChannels(STREAM_CHANNELS *channels, LONG inputCount, const LONG *inputChannels, LONG outputCount,
                           const LONG *outputChannels)
{
    channels->eventDevice = nullptr;
    channels->devices = 0;
    if (deviceLink == nullptr)
        return;
    deviceLink->selectDevice(0);
    // A link with no current device leaves no event device.
    channels->eventDevice = deviceLink->current >= 0 ? deviceLink->handles[deviceLink->current] : nullptr;
    ULONG inputBits = ChannelBits(inputCount, inputChannels);
    ULONG outputBits = ChannelBits(outputCount, outputChannels);
    // Each device takes the low two bits of both masks, then the masks shift by two. Inputs {2, 3}
    // and output {0}: device 0 gets output 1, input 0; device 1 gets output 0, input 3. A device
    // with none of the channels gets no entry, so entry numbers need not match device numbers, and
    // the bound keeps the arrays from overflowing.
    for (LONG device = 0; device < deviceLink->handleCount() && device < DEVICE_LINK_MAX_HANDLES; ++device) {
        if (((inputBits | outputBits) & kDeviceChannelBits) != 0) {
            deviceLink->selectDevice(device);
            const LONG entry = channels->devices++;
            channels->handles[entry] = deviceLink->handles[deviceLink->current];
            channels->outputBits[entry] = outputBits & kDeviceChannelBits;
            channels->inputBits[entry] = inputBits & kDeviceChannelBits;
        }
        inputBits >>= kChannelsPerDevice;
        outputBits >>= kChannelsPerDevice;
    }
}

BOOL runStreamChannels(const STREAM_CHANNELS *channels, LONG run)
{
    BOOL done = TRUE;
    // Every entry is tried even after one fails; null handles are skipped, and the reply is not
    // used.
    for (LONG entry = 0; entry < channels->devices; ++entry) {
        ULONG reply = 0;
        if (channels->handles[entry] != nullptr &&
            !runChannelsOn(channels->handles[entry], channels->outputBits[entry], channels->inputBits[entry], run,
                           &reply))
            done = FALSE;
    }
    return done;
}

void dropStreamEvent(const STREAM_CHANNELS *channels)
{
    // Registering null on device 0 withdraws the event.
    if (channels->eventDevice != nullptr)
        registerStreamEventOn(channels->eventDevice, nullptr);
}

BOOL registerChannelRing(LONG direction, LONG channel, ULONG64 ringAddress, LONG flag)
{
    if (deviceLink == nullptr)
        return FALSE;
    // Channel 3 becomes device 1's channel 1; a negative channel goes unchanged to whichever
    // device is current.
    if (channel >= 0) {
        deviceLink->selectDevice(channel / static_cast<LONG>(kChannelsPerDevice));
        channel %= static_cast<LONG>(kChannelsPerDevice);
    }
    return deviceLink->setChannelRing(direction, channel, ringAddress, &asioClientKey, flag);
}

void markClientActive()
{
    // Without a view the watchdog is left alone, here and in markClientInactive.
    if (meterBlockView != nullptr)
        WriteNoFence(&meterBlockView->AsioWatchdog, kWatchdogPeriods);
}

void markClientInactive()
{
    if (meterBlockView != nullptr)
        WriteNoFence(&meterBlockView->AsioWatchdog, 0);
}
