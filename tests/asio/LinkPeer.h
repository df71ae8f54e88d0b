// LinkPeer.h - stand-ins for TavikDRV's control interface, to test the
// driver link on its own: a machine in the test process with root devices
// whose function driver registers GUID_DEVINTERFACE_USB_CONTROL, answers the
// handshake as each device is told, records every ControlRequest and every
// open and close, and fails the commands it is told to fail. TavikWDM's
// notice interface (WaveRtNoticeFixture) can be added beside them.
//
// Test code with plain types only (see AsioMachine.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct LinkPeerDevice {
    uint32_t handshake0C = 1;     // reply +0x0C to the handshake
    uint32_t handshake10 = 0;     // reply +0x10
    uint32_t usbBufferCount = 4;  // MixerState.UsbBufferCount of 3/1
    uint32_t sampleRate = 48000;  // MixerState.SampleRate of 3/1
    uint32_t bufferFrames = 256;  // reply of 3/5
    std::vector<uint32_t> failing; // category x 100 + command of requests that fail
};

struct LinkPeerEvent {
    int device;        // in the order the devices were added
    std::string what;  // "open", "close", "request", "notice"
    std::array<uint8_t, 128> request{}; // "request" and "notice": the block as received
};

class LinkPeerMachine {
public:
    LinkPeerMachine();
    ~LinkPeerMachine();

    // A device with this behaviour; devices are numbered as they are added.
    void addDevice(const LinkPeerDevice &device);
    void addWaveRtNoticeInterface();

    std::vector<LinkPeerEvent> events() const;
    void clearEvents();

    static std::vector<std::string> TakeReports();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
