/*
 * MiniportFixture.h - a small driver that plays TavikWDM on TavikDRV's child
 * device for the driver tests: bound to the child's hardware ID, it asks the
 * child for the ControlDirectInterface at its start (then sends codes 12
 * and 6, as TavikWDM does), and at its removal stops its channels and
 * withdraws the rings and notification events it registered, before it
 * passes the request down. The tests call MessageDisPatch through the
 * interface it holds.
 *
 * Kernel-mode test code on the stand-in kernel; one instance at a time.
 */
#pragma once

#include <wdm.h>

#include "TavikDirect.h"

#include <vector>

inline constexpr const char16_t *kChildHardwareId = u"CORVANEL\\Tavik_01";
inline constexpr const char16_t *kMiniportService = u"TavikWdmFixture";
inline constexpr ULONG kMiniportTag = 'xiFW';

/* Reserved30 as the fixture hands the record over: TavikDRV leaves it. */
inline constexpr ULONG kUntouchedReserved = 0xA5A5A5A5;

struct MINIPORT_FIXTURE {
    PDEVICE_OBJECT Self;  /* null while no device is there */
    PDEVICE_OBJECT Lower; /* the child PDO */
    unsigned Starts;
    NTSTATUS QueryStatus; /* of the interface query at START */
    CONTROL_DIRECT_INTERFACE Direct;
    CTLMSG_VALUE_PAIR BufferSize; /* code 12 at START */
    CTLMSG_VALUE_PAIR SampleRate; /* code 6 at START */
    std::vector<UCHAR> PnpSeen;   /* minor functions in arrival order */
};

DRIVER_INITIALIZE MiniportFixtureDriverEntry;

/* The fixture's state; it outlives the device, so a test can read what
 * the device saw after its removal. AddDevice resets it. */
MINIPORT_FIXTURE *MiniportFixture();

/* MessageDisPatch through the held interface. */
inline VOID MiniportMessage(ULONG Code, PVOID Payload)
{
    MINIPORT_FIXTURE *Fixture = MiniportFixture();
    Fixture->Direct.MessageDisPatch(Fixture->Direct.Core, Code, Payload);
}
