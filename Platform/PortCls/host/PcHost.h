/*
 * PcHost.h - host-side view of libportcls for the machine and tests: the
 * adapter devices PortCls serves, their registered subdevices with the
 * device interfaces they became, the physical connections between them, and
 * the engine events miniports wrote through the ETW helper. Never included
 * by driver code.
 */
#pragma once

#include <KernelHost.h>

#include <string>
#include <vector>

struct PC_HOST_DEVICE {
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT Pdo;
    bool Started;
    DEVICE_POWER_STATE DevicePowerState;
    ULONG OpenObjects; /* filters and pins whose handles are open */
    bool PowerManagementRegistered;
    bool PowerControlCallbackRegistered;
};

struct PC_HOST_SUBDEVICE {
    PDEVICE_OBJECT Fdo;
    std::u16string Name;
    bool WaveRT; /* else a topology port */
    ULONG PinCount;
    std::vector<GUID> Categories;
    std::vector<std::u16string> SymbolicLinks; /* enabled, one per category, "\??\..." */
};

struct PC_HOST_CONNECTION {
    PDEVICE_OBJECT Fdo;
    std::u16string FromName;
    ULONG FromPin;
    std::u16string ToName;
    ULONG ToPin;
};

struct PC_HOST_ETW_EVENT {
    std::string Subdevice; /* the writing port's name, "" before registration */
    ULONG Type;            /* EPcMiniportEngineEvent */
    ULONGLONG Data[4];
};

std::vector<PC_HOST_DEVICE> PcHostDevices();
/* In registration order, device by device. */
std::vector<PC_HOST_SUBDEVICE> PcHostSubdevices();
std::vector<PC_HOST_CONNECTION> PcHostPhysicalConnections();
/* The events recorded since the last call (the latest 4096 at most). */
std::vector<PC_HOST_ETW_EVENT> PcHostTakeEtwEvents();
