/*
 * BusPrivate.h - what the units of the stand-in USB bus share: the bus
 * record, the device extensions of its four kinds of device object, and the
 * routines one unit calls in another. Host code on the stand-in kernel.
 *
 * Two driver objects share one dispatch table: the controller driver owns
 * the controller FDO and the root hub PDO it reports, the hub driver owns
 * the hub FDO and the device's PDO. FDOs and PDOs are handled alike and
 * told apart by the NODE_KIND in their extension.
 *
 * Locking: USB_BUS::Lock (a kernel spin lock, because URBs arrive at
 * DISPATCH_LEVEL and cancel routines need it) guards the port, the device's
 * configuration, the pipes and every queue of IRPs. Nothing is completed
 * while it is held: work collects the IRPs to complete and completes them
 * after releasing it, at DISPATCH_LEVEL. ControlLock serialises transfers on
 * the default pipe, FrameLock the frames; both are taken before Lock, and
 * WorkLock (the bus thread's wake-ups and the flush count) is never taken
 * while Lock is held.
 */
#pragma once

#include <UsbBus.h>

#include <KernelHost.h>
#include <usbdlib.h>

#include <UsbDevice.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::usb {

/* Blocks the bus hands to the PnP manager (ID strings, device text, relation
   lists), which frees them with ExFreePool. */
#define USB_BUS_TAG 'BbsU' /* UsbB */

inline constexpr ULONG kPacketsPerFrame = 8;  /* one per 125 us microframe */
inline constexpr ULONG kMaxIsoPackets = 1024;
inline constexpr ULONG kStartFrameReach = 1024; /* how far ahead a start frame may be */
inline constexpr ULONG kDevicePort = 1;

enum class NODE_KIND : ULONG { ControllerFdo = 1, RootHubPdo, HubFdo, DevicePdo };

enum class NODE_PNP_STATE : ULONG { NotStarted, Started, Stopped, SurpriseRemoved, Removed };

/* What the hub learned about the device on its port when it enumerated it. */
struct DEVICE_IDENTITY {
    std::u16string DeviceId;
    std::vector<std::u16string> HardwareIds;
    std::vector<std::u16string> CompatibleIds;
    std::u16string InstanceId;
    std::u16string Description;
    bool UniqueId = false;
};

/* The extension of every device object of the bus. */
struct NODE_EXTENSION {
    NODE_KIND Kind;
    struct USB_BUS *Bus;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;          /* FDOs: the device below */
    NODE_PNP_STATE PnpState;
    DEVICE_POWER_STATE PowerState;
    BOOLEAN Reported;              /* PDOs: listed in the parent's last bus relations */
    DEVICE_IDENTITY *Identity;     /* device PDO */
};

/* One endpoint of the current alternate settings. The handle is a token:
   the bus never dereferences a handle a driver gives it, so a stale one is
   simply not found. */
struct USB_PIPE {
    USBD_PIPE_HANDLE Handle;
    UCHAR InterfaceNumber;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE Type;
    USHORT MaximumPacketSize;
    LIST_ENTRY Queue; /* isochronous IRPs in start-frame order */
};

/* The slot of an endpoint address in USB_BUS::IsoStartDelay. */
inline ULONG IsoStartDelayIndex(UCHAR EndpointAddress)
{
    return (EndpointAddress & 0x0F) | ((EndpointAddress & 0x80) >> 3);
}

struct USB_BUS {
    USB_BUS(UsbDevice &device, const UsbBusOptions &options) : Device(device), Options(options) {}

    UsbDevice &Device;
    const UsbBusOptions Options;
    PDRIVER_OBJECT ControllerDriver = nullptr; /* loaded by the bus itself */
    PDRIVER_OBJECT HubDriver = nullptr;

    /* ---- guarded by Lock ---- */
    KSPIN_LOCK Lock = 0;
    ULONG Frame = 0;                /* the next frame to run */
    bool Connected = true;          /* the cable */
    bool GonePending = false;       /* queued URBs fail at the next frame */
    DEVICE_POWER_STATE DevicePower = PowerDeviceD0;
    PDEVICE_OBJECT ControllerFdo = nullptr;
    PDEVICE_OBJECT RootHubPdo = nullptr;
    PDEVICE_OBJECT HubFdo = nullptr;
    PDEVICE_OBJECT DevicePdo = nullptr;      /* the port's current device */
    std::vector<PDEVICE_OBJECT> LeftPdos;    /* no longer reported, awaiting REMOVE */
    std::vector<UCHAR> Configuration;        /* descriptor configured with; empty: unconfigured */
    ULONG_PTR ConfigurationHandle = 0;
    std::vector<std::unique_ptr<USB_PIPE>> Pipes;
    ULONG_PTR NextHandle = 0;
    ULONG_PTR NextSequence = 0;              /* submission order of queued URBs */
    LIST_ENTRY DeferredControl;              /* control URBs for the bus thread */
    LIST_ENTRY HeldControl;                  /* control URBs the device has not answered */
    ULONG IsoStartDelay[32] = {};            /* frames, by endpoint number and direction (delayIsoStart) */

    /* ---- host side ---- */
    /* Recursive: a completion routine that runs under it (a pipe aborted by
       a selection, a held request answered) may send a control URB itself. */
    std::recursive_mutex ControlLock;
    std::mutex FrameLock;
    std::vector<PIRP> FrameDone;             /* RunFrame's finished URBs (FrameLock), kept for its capacity */
    std::mutex WorkLock;                     /* the fields below */
    std::condition_variable WorkChanged;     /* the bus thread's wake-ups */
    std::condition_variable IdleChanged;     /* flushes: bus work ended, the deferred queue shrank */
    int Busy = 0;                            /* frames and control batches running */
    bool StopThread = false;
    bool Paced = false;
    double Speed = 1.0;
    std::chrono::nanoseconds FramePeriod{1000000}; /* 1 ms / Speed, at least 1 ns */
    std::thread Thread;
    bool VirtualClock = false;

    std::atomic<uint64_t> Frames{0}, IsoInCompleted{0}, IsoOutCompleted{0}, ControlCompleted{0},
        Cancelled{0}, Failed{0}, LateWakes{0};
    std::atomic<double> MaxLateMs{0};

    /* ---- standalone enumeration (Standalone.cpp) ---- */
    PDRIVER_OBJECT StubDriver = nullptr;
    PDEVICE_OBJECT StubPdo = nullptr;
    PDEVICE_OBJECT StandaloneRootHub = nullptr; /* referenced */
    PDEVICE_OBJECT StandaloneDevice = nullptr;  /* referenced */
    PDRIVER_OBJECT FunctionDriver = nullptr;
};

inline NODE_EXTENSION *NodeOf(PDEVICE_OBJECT Device)
{
    return (NODE_EXTENSION *)Device->DeviceExtension;
}

/* ---- BusDrivers.cpp ------------------------------------------------------ */

/* The bus's own loads of its two drivers (standalone, or a binder that takes
   driver objects); NULL when the kernel refuses. */
PDRIVER_OBJECT LoadControllerDriver(USB_BUS *Bus);
PDRIVER_OBJECT LoadHubDriver(USB_BUS *Bus);

/* ---- BusUrb.cpp ----------------------------------------------------------- */

NTSTATUS DevicePdoInternalControl(NODE_EXTENSION *Node, PIRP Irp);
/* Runs one control URB against the device (ControlLock held by the caller).
   Returns FALSE when the device did not answer and the URB is to be held. */
BOOLEAN RunControlUrb(USB_BUS *Bus, PIRP Irp);

/* ---- BusSchedule.cpp ------------------------------------------------------ */

NTSTATUS NtStatusFromUsbd(USBD_STATUS Status);
USBD_STATUS UsbdFromResult(UsbResult Result);
PURB UrbOf(PIRP Irp);
/* A URB's data stage in system space: TransferBuffer, else the MDL's
   mapping; NULL when it has neither. */
PUCHAR UrbTransferBuffer(PURB Urb, PVOID Buffer, PMDL Mdl);

/* Sets the URB's header status and the IRP's status as Windows reports them. */
void FinishUrb(PIRP Irp, USBD_STATUS Status);
/* FinishUrb for a URB that was queued (so validated): an isochronous one
   also gets its ErrorCount from its packets, its IN byte count, and
   USBD_STATUS_ISOCH_REQUEST_FAILED for a success whose packets all failed. */
void FinishQueuedUrb(PIRP Irp, USBD_STATUS Status);
/* Completes finished IRPs in order and counts them: URBs that waited in a
   queue at DISPATCH_LEVEL, as a controller's DPC completes them; URBs
   answered in the dispatch or cancel routine at the caller's IRQL. */
void CompleteUrbs(USB_BUS *Bus, const PIRP *Irps, size_t Count, BOOLEAN AtDispatch = TRUE);
inline void CompleteUrbs(USB_BUS *Bus, const std::vector<PIRP> &Irps, BOOLEAN AtDispatch = TRUE)
{
    CompleteUrbs(Bus, Irps.data(), Irps.size(), AtDispatch);
}
inline void CompleteUrb(USB_BUS *Bus, PIRP Irp, BOOLEAN AtDispatch = TRUE)
{
    CompleteUrbs(Bus, &Irp, 1, AtDispatch);
}
/* FinishUrb and completion (at the caller's IRQL) of one URB the bus never
   queued; returns the IRP's status for the dispatch routine. */
NTSTATUS FailUrb(USB_BUS *Bus, PIRP Irp, USBD_STATUS Status);

/* Queues the IRP on List with the bus's cancel routine (Lock held); FALSE
   when it was cancelled first, and then the caller completes it. */
BOOLEAN QueueIrpLocked(PLIST_ENTRY List, PIRP Irp);
/* Takes every queued IRP of List that is not being cancelled (Lock held). */
void TakeQueuedLocked(PLIST_ENTRY List, std::vector<PIRP> &Taken);

NTSTATUS SubmitIsochronous(USB_BUS *Bus, PIRP Irp, PURB Urb);
/* Queues a control URB for the bus thread, or for retries when held. */
NTSTATUS QueueControl(USB_BUS *Bus, PIRP Irp, BOOLEAN Held);
/* The kernel's wait hook. On a stepped bus a control URB with a UserEvent
   (a synchronous submission) is not handed to the bus thread when it is
   queued: the thread that queued it runs it when it waits for that event,
   if it is next on the default pipe, as the bus thread would run it (two
   thread switches per transfer spared). In every other case (a wait for
   something else, another transfer first, the default pipe busy, a paced
   bus) the bus thread is woken for it; a submitter that never waits
   leaves it to the bus thread's next look (kUnclaimedControlWait). */
void RunWaitedControl(PKEVENT Event);

USB_PIPE *FindPipeLocked(USB_BUS *Bus, USBD_PIPE_HANDLE Handle);
/* Removes pipes (all, or one interface's), taking their queued IRPs. */
void RemovePipesLocked(USB_BUS *Bus, int InterfaceNumber, std::vector<PIRP> &Taken);
/* Fails everything queued for the device with Status, at once. */
void FailAllQueued(USB_BUS *Bus, USBD_STATUS Status);

/* Runs the next frame for a stepping caller (Paced FALSE) or the paced bus
   thread (Paced TRUE); FALSE, with nothing run, when the bus is in the
   other mode by the time the frame could start. */
BOOLEAN RunFrame(USB_BUS *Bus, BOOLEAN Paced);
void RunDeferredControl(USB_BUS *Bus);
bool DeferredControlWaiting(USB_BUS *Bus);
void RetryHeldControl(USB_BUS *Bus);

/* ---- UsbBus.cpp ----------------------------------------------------------- */

/* Marks bus work running on this thread (frames, control batches) for
   KeFlushQueuedDpcs. */
class BusWorkScope {
public:
    explicit BusWorkScope(USB_BUS *Bus);
    ~BusWorkScope();
    BusWorkScope(const BusWorkScope &) = delete;
    BusWorkScope &operator=(const BusWorkScope &) = delete;

private:
    USB_BUS *Bus;
};
void WakeBusThread(USB_BUS *Bus);
/* Whether the bus runs its frames in real time (WorkLock taken here). */
bool BusPaced(USB_BUS *Bus);
/* Flushes look again whether the bus is idle. */
void WakeFlushes(USB_BUS *Bus);
/* The bus created last and still alive (what a driver loaded by someone
   else serves), and whether a bus is still alive. */
USB_BUS *NewestLiveBus();
bool IsLiveBus(USB_BUS *Bus);
/* The bus that claimed the next controller FDO (the claim is used up), or
   Default when no live bus did. */
USB_BUS *TakeControllerClaim(USB_BUS *Default);

/* ---- Standalone.cpp -------------------------------------------------------- */

PDEVICE_OBJECT StandaloneStart(USB_BUS *Bus, PDRIVER_OBJECT FunctionDriver);
PDEVICE_OBJECT StandaloneRescan(USB_BUS *Bus);
void StandaloneStop(USB_BUS *Bus);

} // namespace tavik::usb
