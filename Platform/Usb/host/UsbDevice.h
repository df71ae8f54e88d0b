/*
 * UsbDevice.h - the device side of the stand-in USB bus: what crosses the
 * cable (setup packets, how a transaction ended) and what the bus asks of the
 * device on its port. Host API in plain C++, no Windows types, so a device
 * model needs nothing else of the platform; the bus maps each UsbResult to a
 * USBD status.
 *
 * The bus calls a device from its own thread, from driver threads (control
 * transfers answered in the dispatch routine) and from the thread that steps
 * it, so every call must be safe against the others.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavik::usb {

// How one transaction ended, as the host controller observes it.
enum class UsbResult : uint8_t {
    Ok,
    Stall,             // the device answered with STALL
    NoResponse,        // no handshake at all (device hung or endpoint absent)
    TransactionError,  // corrupted transaction (CRC, babble, bit stuffing)
    DeviceGone,        // the device is no longer on the port
};

struct SetupPacket {
    uint8_t requestType = 0;  // bmRequestType
    uint8_t request = 0;      // bRequest
    uint16_t value = 0;       // wValue
    uint16_t index = 0;       // wIndex
    uint16_t length = 0;      // wLength

    bool isDeviceToHost() const { return (requestType & 0x80) != 0; }
    // The eight bytes on the wire, 16-bit fields low byte first.
    std::array<uint8_t, 8> bytes() const
    {
        return {requestType, request,
                static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    }
    static SetupPacket fromBytes(std::span<const uint8_t, 8> b)
    {
        return {b[0], b[1],
                static_cast<uint16_t>(b[2] | b[3] << 8),
                static_cast<uint16_t>(b[4] | b[5] << 8),
                static_cast<uint16_t>(b[6] | b[7] << 8)};
    }
    bool operator==(const SetupPacket &) const = default;
};

struct ControlOutcome {
    UsbResult result = UsbResult::Ok;
    uint32_t bytes = 0;  // bytes moved in the data stage
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    // A whole control transfer. Device-to-host: the answer goes to data (at
    // most min(setup.length, data.size()) bytes). Host-to-device: data holds
    // the host's data stage (setup.length bytes).
    virtual ControlOutcome control(const SetupPacket &setup, std::span<uint8_t> data) = 0;
    // A new 125 us microframe begins (a start-of-frame reaches the device).
    virtual void startMicroframe() = 0;
    // The IN packet of the current microframe on endpoint; bytes is what the
    // device sent into buffer.
    virtual UsbResult inPacket(uint8_t endpoint, std::span<uint8_t> buffer, uint32_t &bytes) = 0;
    // One OUT packet of the current microframe.
    virtual UsbResult outPacket(uint8_t endpoint, std::span<const uint8_t> data) = 0;
    // A descriptor as GET_DESCRIPTOR(type, index) would answer it, read
    // without a control transfer (the hub's enumeration); empty when the
    // device has none.
    virtual std::optional<std::vector<uint8_t>> descriptor(uint8_t type, uint8_t index) const = 0;
    // False while the device answers no transaction at all.
    virtual bool responding() const = 0;
    // Whether the cable is in (the bus starts with the port as the device
    // says). unplug pulls it: every transaction now ends DeviceGone; plugIn
    // powers the device up again in its power-on state.
    virtual bool attached() const = 0;
    virtual void unplug() = 0;
    virtual void plugIn() = 0;
};

} // namespace tavik::usb
