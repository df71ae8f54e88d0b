/*
 * KernelPnp.h - host control of the stand-in kernel's PnP manager, power
 * manager, registry and device interfaces. Used by the machine and tests;
 * never by driver code.
 *
 * The PnP manager keeps the device tree: a root enumerator whose children
 * are the root devices the machine adds, and below them the devices the bus
 * drivers report. All PnP and system power requests run on the PnP worker
 * thread at PASSIVE_LEVEL, one at a time, in Windows' order; the operations
 * below queue their work there and return when it and everything it caused
 * (enumeration, notifications) is done. Which driver a device gets is asked
 * of the binder the machine installs (the machine's binding table).
 */
#pragma once

#include <KernelHost.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

/* ------------------------------------------------------------------------ */
/* Device tree                                                               */
/* ------------------------------------------------------------------------ */

enum class KH_DEVNODE_STATE {
    Initialized,     /* reported and identified; no driver (see Problem) */
    DriversAdded,    /* AddDevice done, not started */
    Started,
    QueryStopped,
    Stopped,
    QueryRemoved,
    SurpriseRemoved, /* IRP_MN_REMOVE_DEVICE waits for open handles and children */
    Removed,         /* removed while still present (disabled, or start failed) */
};

struct KH_DEVNODE_INFO {
    PDEVICE_OBJECT Pdo;
    std::u16string InstancePath; /* DeviceId\InstanceId, the parent's prefix added
                                    when the capabilities say the ID is not unique */
    std::u16string ParentInstancePath;
    std::u16string DeviceId;
    std::u16string InstanceId;
    std::vector<std::u16string> HardwareIds;
    std::vector<std::u16string> CompatibleIds;
    std::u16string Description;
    DEVICE_CAPABILITIES Capabilities;
    KH_DEVNODE_STATE State;
    NTSTATUS Problem;          /* why it has no driver or failed; STATUS_SUCCESS */
    PDRIVER_OBJECT Driver;     /* function driver */
    std::u16string DriverKey;  /* "{class guid}\NNNN" under ...\Control\Class */
    LONG OpenFiles;            /* file objects open on its stack */
};

std::vector<KH_DEVNODE_INFO> KhPnpDevices();
/* Case-insensitive instance path. */
BOOLEAN KhPnpFindDevice(const std::u16string &InstancePath, KH_DEVNODE_INFO *Info);
/* The PDO and state of the first device (in KhPnpDevices' order) whose
   hardware IDs include this one, compared without case, without copying
   any device's record; FALSE when there is none. */
BOOLEAN KhPnpFindByHardwareId(std::u16string_view HardwareId, PDEVICE_OBJECT *Pdo, KH_DEVNODE_STATE *State);
const char *KhDevnodeStateName(KH_DEVNODE_STATE State);

/* ------------------------------------------------------------------------ */
/* Binding and lifetime                                                      */
/* ------------------------------------------------------------------------ */

struct KH_DRIVER_BINDING {
    PDRIVER_OBJECT Driver; /* loaded, DriverEntry done */
    GUID ClassGuid;        /* setup class: the driver key lives under it */
};

struct KH_PNP_BINDER {
    /* The function driver for a new device node, loaded and initialised on
       first use. STATUS_NOT_FOUND when nothing is bound to its IDs, or the
       failing DriverEntry status. */
    std::function<NTSTATUS(const KH_DEVNODE_INFO &Node, KH_DRIVER_BINDING *Binding)> FindDriver;
    /* A driver has no device objects left after a removal: unload it. */
    std::function<void(PDRIVER_OBJECT Driver)> DriverIdle;
};

/* Creates the root enumerator and the tree's root (HTREE\ROOT\0). */
void KhPnpStart(const KH_PNP_BINDER &Binder);
/* Removes every device (query-remove and remove, children first; a vetoed
   subtree is surprise-removed instead), deletes the root and stops the
   workers. Exit the user processes first. */
void KhPnpShutdown();

struct KH_ROOT_DEVICE {
    std::u16string DeviceId;           /* e.g. ROOT\TAVIK_USB */
    std::u16string InstanceId = u"0000";
    std::vector<std::u16string> HardwareIds;
    std::vector<std::u16string> CompatibleIds;
    std::u16string Description;
    BOOLEAN Removable = FALSE;
};

/* Reports a new root device and enumerates, binds and starts it (and what
   it reports in turn). Returns its PDO, or NULL. */
PDEVICE_OBJECT KhPnpAddRootDevice(const KH_ROOT_DEVICE &Device);
/* The root enumerator stops reporting the device: surprise removal, then
   removal once its handles are closed. */
NTSTATUS KhPnpUnplugRootDevice(const std::u16string &InstancePath);
/* Orderly removal (query-remove, then remove, children first). A veto
   (a driver's failed query, or open handles: STATUS_DEVICE_BUSY) sends
   cancel-remove and returns the status. The node stays, disabled, while
   its parent still reports it. */
NTSTATUS KhPnpRemoveDevice(const std::u16string &InstancePath);
/* Binds and starts a node that has no running driver (disabled, failed). */
NTSTATUS KhPnpEnableDevice(const std::u16string &InstancePath);
/* Resource rebalance: query-stop each (a failure sends cancel-stop to all
   that were queried, the failing one included), stop each, start each. */
NTSTATUS KhPnpRebalance(const std::vector<std::u16string> &InstancePaths);
/* Waits until the PnP worker has nothing left to do (driver-initiated
   re-enumerations, notifications, deferred removals) and no queued I/O
   work item is left. */
void KhPnpWaitIdle();
/* The PDO of the tree's root (the root enumerator's bus). */
PDEVICE_OBJECT KhPnpRootPdo();

/* ------------------------------------------------------------------------ */
/* Power                                                                     */
/* ------------------------------------------------------------------------ */

/*
 * System power transition of every started device: going to sleep,
 * IRP_MN_QUERY_POWER then IRP_MN_SET_POWER, children before parents (a
 * failed query ends the transition: the queried devices get SET_POWER for
 * the working state and the status is returned); coming back to
 * PowerSystemWorking, SET_POWER parents before children.
 */
NTSTATUS KhPoSetSystemPowerState(SYSTEM_POWER_STATE State);
SYSTEM_POWER_STATE KhPoSystemPowerState();
/* The device power state a driver last reported with PoSetPowerState for
   this device object (PowerDeviceD0 before any report). */
DEVICE_POWER_STATE KhPoDevicePowerState(PDEVICE_OBJECT Device);

/* ------------------------------------------------------------------------ */
/* Registry                                                                  */
/* ------------------------------------------------------------------------ */

/* Loads the registry from a file (a missing file gives the empty registry)
   and writes every later change of a non-volatile key through to it.
   Lines beyond what Windows' registry holds (keys deeper than 512 levels,
   key names beyond 255 characters, value names beyond 16383, values beyond
   1 MiB) or damaged are dropped; the file as read is then kept beside as
   PATH.damaged and Report (when given) says which lines went and why, as
   the log does. FALSE when the file exists but is no registry file or
   cannot be read (the registry starts empty). */
BOOLEAN KhRegistryAttachFile(const std::string &Path, std::string *Report = nullptr);
/* Stops writing through and forgets the contents. */
void KhRegistryDetach();
/* While held, changes stay in memory; letting go writes them all at once.
   For machines that change the registry often and keep nothing (fuzzers). */
void KhRegistryHoldWrites(BOOLEAN Hold);
/* Absolute key paths ("\Registry\Machine\..."), case-insensitive. Set
   creates the keys on the way. */
NTSTATUS KhRegistrySetValue(const std::u16string &KeyPath, const std::u16string &ValueName, ULONG Type,
                            const void *Data, ULONG DataBytes);
BOOLEAN KhRegistryQueryValue(const std::u16string &KeyPath, const std::u16string &ValueName, ULONG *Type,
                             std::vector<UCHAR> *Data);
/* Full path of a device node's driver key (PLUGPLAY_REGKEY_DRIVER). */
std::u16string KhRegistryDriverKeyPath(const std::u16string &InstancePath);

/* ------------------------------------------------------------------------ */
/* Device interfaces                                                         */
/* ------------------------------------------------------------------------ */

struct KH_DEVICE_INTERFACE {
    std::u16string SymbolicLink; /* "\??\<instance path with # for \>#{guid}[\ref]" */
    GUID ClassGuid;
    std::u16string ReferenceString;
    std::u16string InstancePath;
    BOOLEAN Enabled;
};

/* Registered interfaces (of one class when ClassGuid is not NULL). */
std::vector<KH_DEVICE_INTERFACE> KhDeviceInterfaces(const GUID *ClassGuid, BOOLEAN EnabledOnly);

/* Arrival (TRUE) and removal notifications, delivered on the PnP worker
   after the state change. */
using KH_INTERFACE_CALLBACK = std::function<void(BOOLEAN Arrival, const GUID &ClassGuid,
                                                 const std::u16string &SymbolicLink)>;
/* IncludeExisting: an arrival for every enabled interface of the class
   first, before this returns. */
ULONG64 KhDeviceInterfaceSubscribe(const GUID &ClassGuid, KH_INTERFACE_CALLBACK Callback,
                                   BOOLEAN IncludeExisting = FALSE);
/* Returns once no callback of the subscription runs any more. */
void KhDeviceInterfaceUnsubscribe(ULONG64 Subscription);
