/*
 * UsbBus.cpp - the bus object the machine and tests hold: its drivers, its
 * thread, stepped and paced time, the cable, the counters, and the seam
 * through which KeFlushQueuedDpcs waits for the bus. Host code.
 *
 * The bus thread exists in both modes. It runs deferred control URBs as
 * soon as they are queued (on a stepped bus a synchronous one runs on the
 * thread that waits for it, see RunWaitedControl) and, when paced, the
 * frames at their real-time deadlines (1 ms / speed apart). A paced bus
 * that falls behind catches up frame by frame, as a controller's frames
 * keep running while its interrupt is late (at high speeds that is how it
 * runs flat out); behind by more than a tenth of a second of real time it
 * skips ahead instead.
 */
#include "BusPrivate.h"

#include <HostScheduling.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tavik::usb {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Clock::rep kFramesPerBatch = 64;
constexpr std::chrono::milliseconds kMaxLag(100);
/* How long a stepped bus's thread sleeps at most: a synchronous control
   URB whose submitter waits for something else first is run by then. */
constexpr std::chrono::milliseconds kUnclaimedControlWait(5);

thread_local int BusWorkDepth = 0;

std::mutex &LiveBusesLock()
{
    static std::mutex *Lock = new std::mutex;
    return *Lock;
}

std::vector<USB_BUS *> &LiveBuses()
{
    static std::vector<USB_BUS *> *Buses = new std::vector<USB_BUS *>;
    return *Buses;
}

/* UsbBus::claimNextController (LiveBusesLock). */
USB_BUS *ControllerClaim = nullptr;

void FlushBus(USB_BUS *Bus)
{
    /* Bus work cannot wait for itself (a completion routine may flush). */
    if (BusWorkDepth > 0)
        return;
    std::unique_lock<std::mutex> Guard(Bus->WorkLock);
    /* A synchronous control URB not yet run by its waiter is the bus
       thread's now. */
    if (DeferredControlWaiting(Bus))
        Bus->WorkChanged.notify_all();
    Bus->IdleChanged.wait(Guard, [&] { return Bus->Busy == 0 && !DeferredControlWaiting(Bus); });
}

void FlushAllBuses()
{
    std::vector<USB_BUS *> Buses;
    {
        std::lock_guard<std::mutex> Guard(LiveBusesLock());
        Buses = LiveBuses();
    }
    for (USB_BUS *Bus : Buses)
        FlushBus(Bus);
}

void BusThreadMain(USB_BUS *Bus)
{
    KhSetThreadIrql(PASSIVE_LEVEL);
    /* The controller and its DPCs run above every thread. */
    host::ScheduleCurrentThread(host::ThreadClass::UsbBus);
    Clock::time_point Due = Clock::now();
    bool WasPaced = false;
    int SleptOn = -1; /* the processor whose timer wakes the thread */
    std::unique_lock<std::mutex> Guard(Bus->WorkLock);
    while (!Bus->StopThread) {
        const Clock::duration Period = std::chrono::duration_cast<Clock::duration>(Bus->FramePeriod);
        if (Bus->Paced && !WasPaced)
            Due = Clock::now() + Period;
        WasPaced = Bus->Paced;
        const bool Control = DeferredControlWaiting(Bus);
        const Clock::time_point Now = Clock::now();
        if (!Control && !(Bus->Paced && Now >= Due)) {
            if (Bus->Paced) {
                SleptOn = sched_getcpu();
                Bus->WorkChanged.wait_until(Guard, Due);
            }
            else
                Bus->WorkChanged.wait_for(Guard, kUnclaimedControlWait);
            continue;
        }
        int Frames = 0;
        if (Bus->Paced && Now >= Due) {
            /* A late wake is the first cause to look for when audio
               breaks: counted, and traced with how late it was. */
            const double LateMs = std::chrono::duration<double, std::milli>(Now - Due).count() * Bus->Speed;
            if (LateMs >= kLateFrameMs) {
                ++Bus->LateWakes;
                if (LateMs > Bus->MaxLateMs.load(std::memory_order_relaxed))
                    Bus->MaxLateMs.store(LateMs, std::memory_order_relaxed);
                /* With the processors it slept and woke on: on a virtual
                   machine a stall is mostly one virtual processor's, the
                   one whose timer was to wake the thread or the one it
                   was to run on. */
                const int WokeOn = sched_getcpu();
                KH_TRACE(DPFLTR_WARNING_LEVEL, "usb", "paced bus frame late %.1f ms on processor %d (asleep on %d)\n",
                         LateMs, WokeOn, SleptOn);
                if (Bus->Options.lateWakeObserver)
                    Bus->Options.lateWakeObserver(LateMs, WokeOn, SleptOn);
            }
            if (Now - Due > kMaxLag) {
                KH_TRACE(DPFLTR_WARNING_LEVEL, "usb", "paced bus %lld ms late; skipping ahead\n",
                         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Now - Due).count());
                Due = Now;
            }
            /* Frames that fell due, a batch at a time so that control
               requests and a stop are not kept waiting. */
            Frames = (int)std::min<Clock::rep>((Now - Due) / Period + 1, kFramesPerBatch);
            Due += Frames * Period;
        }
        Guard.unlock();
        if (Control)
            RunDeferredControl(Bus);
        for (int I = 0; I < Frames && RunFrame(Bus, TRUE); ++I)
            ;
        Guard.lock();
    }
}

void SetVirtualClock(USB_BUS *Bus, bool Virtual)
{
    Bus->VirtualClock = Virtual;
    KhClockSetVirtual(Virtual ? TRUE : FALSE);
}

bool SameId(const std::u16string &A, const char16_t *B)
{
    const std::u16string Other(B);
    auto Upper = [](char16_t C) { return C >= u'a' && C <= u'z' ? (char16_t)(C - 32) : C; };
    return A.size() == Other.size() &&
           std::equal(A.begin(), A.end(), Other.begin(), [&](char16_t X, char16_t Y) { return Upper(X) == Upper(Y); });
}

} // namespace

BusWorkScope::BusWorkScope(USB_BUS *Bus) : Bus(Bus)
{
    std::lock_guard<std::mutex> Guard(Bus->WorkLock);
    ++Bus->Busy;
    ++BusWorkDepth;
}

BusWorkScope::~BusWorkScope()
{
    std::lock_guard<std::mutex> Guard(Bus->WorkLock);
    --Bus->Busy;
    --BusWorkDepth;
    /* Only flushes wait for the end of bus work: a stepped frame does not
       wake the bus thread. */
    Bus->IdleChanged.notify_all();
}

USB_BUS *NewestLiveBus()
{
    std::lock_guard<std::mutex> Guard(LiveBusesLock());
    return LiveBuses().empty() ? nullptr : LiveBuses().back();
}

USB_BUS *TakeControllerClaim(USB_BUS *Default)
{
    std::lock_guard<std::mutex> Guard(LiveBusesLock());
    USB_BUS *Claim = ControllerClaim;
    ControllerClaim = nullptr;
    const auto &Buses = LiveBuses();
    return Claim != nullptr && std::find(Buses.begin(), Buses.end(), Claim) != Buses.end() ? Claim : Default;
}

bool IsLiveBus(USB_BUS *Bus)
{
    std::lock_guard<std::mutex> Guard(LiveBusesLock());
    const auto &Buses = LiveBuses();
    return std::find(Buses.begin(), Buses.end(), Bus) != Buses.end();
}

void WakeBusThread(USB_BUS *Bus)
{
    std::lock_guard<std::mutex> Guard(Bus->WorkLock);
    Bus->WorkChanged.notify_all();
}

bool BusPaced(USB_BUS *Bus)
{
    std::lock_guard<std::mutex> Guard(Bus->WorkLock);
    return Bus->Paced;
}

void WakeFlushes(USB_BUS *Bus)
{
    std::lock_guard<std::mutex> Guard(Bus->WorkLock);
    Bus->IdleChanged.notify_all();
}

/* {36FC9E60-C465-11CF-8056-444553540000} */
const GUID UsbBus::kUsbClassGuid = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

UsbBus::UsbBus(UsbDevice &device, UsbBusOptions options)
    : bus_(std::make_unique<USB_BUS>(device, options))
{
    USB_BUS *Bus = bus_.get();
    InitializeListHead(&Bus->DeferredControl);
    InitializeListHead(&Bus->HeldControl);
    Bus->Connected = device.attached();
    if (options.driveKernelClock)
        SetVirtualClock(Bus, true);
    {
        std::lock_guard<std::mutex> Guard(LiveBusesLock());
        LiveBuses().push_back(Bus);
    }
    KhSetFlushQueuedDpcsHook(FlushAllBuses);
    KhSetWaitHook(RunWaitedControl);
    Bus->Thread = std::thread(BusThreadMain, Bus);
}

UsbBus::~UsbBus()
{
    USB_BUS *Bus = bus_.get();
    stopPaced();
    StandaloneStop(Bus);
    FailAllQueued(Bus, USBD_STATUS_DEVICE_GONE);
    {
        std::lock_guard<std::mutex> Guard(Bus->WorkLock);
        Bus->StopThread = true;
        Bus->WorkChanged.notify_all();
    }
    Bus->Thread.join();
    /* Drivers the bus loaded itself go with it (a PnP manager unloads the
       ones it loaded); one that still has devices is left to the kernel. */
    for (PDRIVER_OBJECT Driver : {Bus->ControllerDriver, Bus->HubDriver}) {
        if (Driver == nullptr)
            continue;
        if (Driver->DeviceObject != nullptr)
            KH_TRACE(DPFLTR_WARNING_LEVEL, "usb", "bus destroyed while driver %p still has devices; left loaded\n",
                     (void *)Driver);
        else
            KhUnloadDriver(Driver);
    }
    {
        std::lock_guard<std::mutex> Guard(LiveBusesLock());
        auto &Buses = LiveBuses();
        Buses.erase(std::remove(Buses.begin(), Buses.end(), Bus), Buses.end());
        if (ControllerClaim == Bus)
            ControllerClaim = nullptr;
        if (Buses.empty()) {
            KhSetFlushQueuedDpcsHook(nullptr);
            KhSetWaitHook(nullptr);
        }
    }
    if (Bus->VirtualClock)
        SetVirtualClock(Bus, false);
}

UsbDevice &UsbBus::device()
{
    return bus_->Device;
}

const UsbBusOptions &UsbBus::options() const
{
    return bus_->Options;
}

PDRIVER_OBJECT UsbBus::controllerDriver()
{
    if (bus_->ControllerDriver == nullptr)
        LoadControllerDriver(bus_.get());
    return bus_->ControllerDriver;
}

PDRIVER_OBJECT UsbBus::hubDriver()
{
    if (bus_->HubDriver == nullptr)
        LoadHubDriver(bus_.get());
    return bus_->HubDriver;
}

PDRIVER_OBJECT UsbBus::driverFor(const std::vector<std::u16string> &hardwareIds)
{
    for (const std::u16string &Id : hardwareIds) {
        if (SameId(Id, kControllerDeviceId))
            return controllerDriver();
        if (SameId(Id, kRootHubHardwareId))
            return hubDriver();
    }
    return nullptr;
}

void UsbBus::claimNextController()
{
    std::lock_guard<std::mutex> Guard(LiveBusesLock());
    ControllerClaim = bus_.get();
}

PDEVICE_OBJECT UsbBus::devicePdo() const
{
    KIRQL Irql;
    KeAcquireSpinLock(&bus_->Lock, &Irql);
    PDEVICE_OBJECT Pdo = bus_->DevicePdo;
    KeReleaseSpinLock(&bus_->Lock, Irql);
    return Pdo;
}

void UsbBus::unplug()
{
    USB_BUS *Bus = bus_.get();
    Bus->Device.unplug();
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    Bus->GonePending = Bus->Connected;
    Bus->Connected = false;
    PDEVICE_OBJECT HubPdo = Bus->HubFdo != nullptr ? Bus->RootHubPdo : nullptr;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (HubPdo != nullptr)
        IoInvalidateDeviceRelations(HubPdo, BusRelations);
}

void UsbBus::plugIn()
{
    USB_BUS *Bus = bus_.get();
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    const bool Connected = Bus->Connected;
    const bool Pending = Bus->GonePending;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (Connected)
        return;
    /* URBs of the device that left must not survive into the new one. */
    if (Pending)
        FailAllQueued(Bus, USBD_STATUS_DEVICE_GONE);
    Bus->Device.plugIn();
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    Bus->Connected = true;
    /* The device that left keeps its PDO until its REMOVE; the one that
       arrives gets a new one at the hub's next look. */
    if (Bus->DevicePdo != nullptr) {
        NodeOf(Bus->DevicePdo)->Reported = FALSE;
        Bus->LeftPdos.push_back(Bus->DevicePdo);
        Bus->DevicePdo = nullptr;
    }
    PDEVICE_OBJECT HubPdo = Bus->HubFdo != nullptr ? Bus->RootHubPdo : nullptr;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (HubPdo != nullptr)
        IoInvalidateDeviceRelations(HubPdo, BusRelations);
}

bool UsbBus::pluggedIn() const
{
    KIRQL Irql;
    KeAcquireSpinLock(&bus_->Lock, &Irql);
    const bool Connected = bus_->Connected;
    KeReleaseSpinLock(&bus_->Lock, Irql);
    return Connected;
}

void UsbBus::step(uint32_t frames)
{
    for (uint32_t I = 0; I < frames; ++I) {
        if (!RunFrame(bus_.get(), FALSE)) {
            KH_TRACE(DPFLTR_ERROR_LEVEL, "usb", "step(%u) on a paced bus ignored\n", frames);
            return;
        }
    }
}

bool UsbBus::runPaced(double speed)
{
    USB_BUS *Bus = bus_.get();
    /* A frame shorter than the clock's tick would be a period of 0: no
       pace at all, and a division by it. */
    if (!(speed > 0 && speed <= kMaxPacedSpeed)) {
        KH_TRACE(DPFLTR_WARNING_LEVEL, "usb", "runPaced(%g) refused: the bus runs at more than 0 and at most %g times "
                 "real time\n", speed, kMaxPacedSpeed);
        return false;
    }
    std::lock_guard<std::mutex> OneFrame(Bus->FrameLock); /* not in the middle of a step */
    if (Bus->Options.driveKernelClock)
        SetVirtualClock(Bus, speed != 1.0);
    std::lock_guard<std::mutex> Guard(Bus->WorkLock);
    Bus->Speed = speed;
    Bus->FramePeriod = std::chrono::nanoseconds(std::max<int64_t>(1, std::llround(1e6 / speed)));
    Bus->Paced = true;
    Bus->WorkChanged.notify_all();
    return true;
}

void UsbBus::stopPaced()
{
    USB_BUS *Bus = bus_.get();
    {
        std::lock_guard<std::mutex> Guard(Bus->WorkLock);
        if (!Bus->Paced)
            return;
        Bus->Paced = false;
        Bus->WorkChanged.notify_all();
    }
    /* Wait out the frame the bus thread may be running; it runs no other. */
    std::lock_guard<std::mutex> OneFrame(Bus->FrameLock);
    if (Bus->Options.driveKernelClock)
        SetVirtualClock(Bus, true);
}

bool UsbBus::paced() const
{
    return BusPaced(bus_.get());
}

void UsbBus::delayIsoStart(uint8_t endpointAddress, uint32_t frames)
{
    KIRQL Irql;
    KeAcquireSpinLock(&bus_->Lock, &Irql);
    bus_->IsoStartDelay[IsoStartDelayIndex(endpointAddress)] = frames;
    KeReleaseSpinLock(&bus_->Lock, Irql);
}

uint32_t UsbBus::frameNumber() const
{
    KIRQL Irql;
    KeAcquireSpinLock(&bus_->Lock, &Irql);
    const ULONG Frame = bus_->Frame;
    KeReleaseSpinLock(&bus_->Lock, Irql);
    return Frame;
}

void UsbBus::flush()
{
    FlushBus(bus_.get());
}

UsbBusCounters UsbBus::counters() const
{
    UsbBusCounters Counters;
    Counters.frames = bus_->Frames;
    Counters.isoInUrbsCompleted = bus_->IsoInCompleted;
    Counters.isoOutUrbsCompleted = bus_->IsoOutCompleted;
    Counters.controlRequestsServed = bus_->ControlCompleted;
    Counters.urbsCancelled = bus_->Cancelled;
    Counters.urbsFailed = bus_->Failed;
    Counters.lateWakes = bus_->LateWakes;
    Counters.maxLateMs = bus_->MaxLateMs.load(std::memory_order_relaxed);
    return Counters;
}

PDEVICE_OBJECT UsbBus::startStandalone(PDRIVER_OBJECT functionDriver)
{
    return StandaloneStart(bus_.get(), functionDriver);
}

PDEVICE_OBJECT UsbBus::rescanStandalone()
{
    return StandaloneRescan(bus_.get());
}

void UsbBus::stopStandalone()
{
    StandaloneStop(bus_.get());
}

} // namespace tavik::usb
