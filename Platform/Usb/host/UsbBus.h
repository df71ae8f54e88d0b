/*
 * UsbBus.h - the stand-in USB bus: a host controller and its root hub,
 * written as in-process drivers on the stand-in kernel, with one device (a
 * UsbDevice, UsbDevice.h; the machine plugs in its simulated instrument) on
 * the hub's port 1. Host API for the machine and tests; driver code never
 * includes it.
 *
 * The device tree a function driver meets is the one Windows builds:
 *
 *   root PDO  <- controller FDO  (\Driver\usbhc, device ID ROOT\USBHC)
 *                 reports the root hub PDO (USB\ROOT_HUB20)
 *   root hub PDO <- hub FDO      (\Driver\usbhub)
 *                 reports the device's PDO, hardware IDs
 *                 USB\VID_vvvv&PID_pppp&REV_rrrr and USB\VID_vvvv&PID_pppp
 *                 (from its device descriptor; USB\VID_7A1C&PID_0001 by default)
 *
 * The device's PDO serves IRP_MJ_INTERNAL_DEVICE_CONTROL with
 * IOCTL_INTERNAL_USB_SUBMIT_URB (the URB in Parameters.Others.Argument1):
 *   - control URBs: GET_DESCRIPTOR_FROM_DEVICE/INTERFACE/ENDPOINT,
 *     SELECT_CONFIGURATION (NULL descriptor: unconfigure), SELECT_INTERFACE,
 *     SYNC_RESET_PIPE_AND_CLEAR_STALL, ABORT_PIPE, CLASS_ and VENDOR_ requests
 *     to device, interface, endpoint and other. Each becomes one control
 *     transfer on the wire (UsbDevice::control sees the setup packet byte
 *     for byte); TransferBufferLength comes back as the bytes
 *     moved. Completed synchronously or from the bus thread (options).
 *   - isochronous URBs: queued per pipe (STATUS_PENDING, cancellable), one
 *     packet per 125 us microframe, 8 per 1 ms frame; each completes at the
 *     end of its last frame, in submission order, with every packet's Length
 *     and Status (IN: the bytes the device sent, short packets allowed; OUT:
 *     the bytes it took). StartFrame is set for START_ISO_TRANSFER_ASAP:
 *     right after the last URB queued on the pipe, or the next frame when
 *     the pipe is idle. A URB whose packets all failed completes with
 *     USBD_STATUS_ISOCH_REQUEST_FAILED and STATUS_UNSUCCESSFUL; one with some
 *     failed packets completes successfully with ErrorCount set.
 *   - statuses as Windows reports them: STALL -> USBD_STATUS_STALL_PID, no
 *     handshake -> USBD_STATUS_DEV_NOT_RESPONDING, corrupted ->
 *     USBD_STATUS_XACT_ERROR (all with STATUS_UNSUCCESSFUL); cancel ->
 *     STATUS_CANCELLED / USBD_STATUS_CANCELED with untouched packets
 *     USBD_STATUS_NOT_ACCESSED_BY_HW; a device that is gone ->
 *     STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE; a malformed URB
 *     -> STATUS_INVALID_PARAMETER with USBD_STATUS_INVALID_PARAMETER,
 *     INVALID_PIPE_HANDLE or INVALID_URB_FUNCTION; a start frame out of
 *     reach -> USBD_STATUS_BAD_START_FRAME.
 *   - power: the PDO in D1..D3 suspends the port: no start-of-frame reaches
 *     the device, every packet and control transfer fails with
 *     UsbBusOptions::suspendedStatus.
 *   - completions of queued URBs run at DISPATCH_LEVEL, like a
 *     controller's DPC: isochronous ones on the thread that runs the frame
 *     (the caller of step(), or the bus thread when paced), deferred control
 *     ones on the bus thread. A URB refused or answered inside the dispatch
 *     routine, and one ended by its cancel routine, completes in the
 *     caller's thread at the caller's IRQL. KeFlushQueuedDpcs returns only
 *     when no completion of the bus is running and no deferred control URB
 *     is waiting.
 *
 * Time. The bus starts stepped: nothing moves until step(n) runs n frames on
 * the calling thread, deterministically, completing the URBs of each frame
 * there before the next frame starts. runPaced(speed) hands the frames to the
 * bus thread at real time (speed 1) or faster; stopPaced() returns to
 * stepped. With driveKernelClock the kernel's performance counter is virtual
 * and moves 1 ms with every frame (stepped, or paced at a speed other than 1).
 *
 * Enumeration. On a machine, bind kControllerDeviceId to
 * controllerDriverEntry and kRootHubHardwareId to hubDriverEntry (services
 * kControllerService and kHubService, class kUsbClassGuid) and add a root
 * device with kControllerDeviceId; the device's PDO then appears below
 * the hub and binds by its hardware IDs. Without a PnP manager,
 * startStandalone() plays it for this bus alone. The hub reads the
 * device's identity through UsbDevice::descriptor, not by control
 * transfers, so a device that logs or fails its control transfers sees
 * nothing of enumeration; the descriptors it serves do apply (a device descriptor that is not 18 bytes of
 * type 1 enumerates as USB\DEVICE_DESCRIPTOR_FAILURE).
 *
 * Unplug. unplug() pulls the cable at once: URBs submitted afterwards fail,
 * queued ones fail at the next frame boundary (the hub's next look at the
 * port), and the hub reports the device gone (IoInvalidateDeviceRelations;
 * rescanStandalone() without a PnP manager). SURPRISE_REMOVAL and
 * REMOVE_DEVICE on the PDO fail its queued URBs at once.
 *
 * step(), runPaced() and stopPaced() are called at PASSIVE_LEVEL from a
 * thread that is not inside a completion of the bus.
 *
 * A stepped integration test without the machine:
 *
 *     tavik::instrument::Instrument device;              // a UsbDevice
 *     tavik::usb::UsbBus bus(device);
 *     PDEVICE_OBJECT pdo = bus.startStandalone(myDriver);  // AddDevice + START
 *     ... send URBs to IoGetAttachedDevice(pdo), or let the driver do it ...
 *     bus.step(1000);                                      // one second
 *     EXPECT_EQ(device.analysis().frames, 48000);
 *     bus.unplug(); bus.rescanStandalone();                // surprise removal
 *     // the destructor removes what is left and unloads the drivers
 */
#pragma once

#include <UsbDevice.h>
#include <usb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavik::usb {

enum class ControlCompletion {
    Deferred,    // STATUS_PENDING, completed by the bus thread (Windows' usual way)
    Synchronous, // completed inside IoCallDriver, at the caller's IRQL
};

struct UsbBusOptions {
    ControlCompletion controlCompletion = ControlCompletion::Deferred;
    // A control transfer the device does not answer fails by default with
    // USBD_STATUS_DEV_NOT_RESPONDING. With this set the bus holds it pending
    // instead, as for a device that NAKs forever: it is tried again at each
    // frame while the device responds, and otherwise ends only when it is
    // cancelled or the device goes away (a synchronous caller blocks).
    bool holdUnansweredControl = false;
    // Packet and control status while the PDO is in D1..D3
    // (USBD_STATUS_DEV_NOT_RESPONDING or USBD_STATUS_XACT_ERROR).
    USBD_STATUS suspendedStatus = USBD_STATUS_DEV_NOT_RESPONDING;
    // Complete the device's D0 SET_POWER at DISPATCH_LEVEL, as a hub that
    // finishes it from its DPC does (otherwise in the caller's thread at
    // PASSIVE_LEVEL).
    bool devicePowerUpAtDispatch = false;
    // Keep the kernel's performance counter in step with the frames.
    bool driveKernelClock = true;
    // Paced: each late wake (UsbBusCounters::lateWakes) as it happens, in
    // the bus thread, with the processors it woke and slept on (-1
    // unknown). It must not call the bus.
    std::function<void(double lateMs, int processor, int sleptOn)> lateWakeObserver;
};

struct UsbBusCounters {
    uint64_t frames = 0;                // frames run since the bus was created
    uint64_t isoInUrbsCompleted = 0;    // isochronous IN URBs completed, any status
    uint64_t isoOutUrbsCompleted = 0;   // isochronous OUT URBs completed, any status
    uint64_t controlRequestsServed = 0; // other URBs completed, any status
    uint64_t urbsCancelled = 0;         // completed with USBD_STATUS_CANCELED
    uint64_t urbsFailed = 0;            // completed with any other error status
    // Paced: wakes of the bus thread that found a frame overdue by at least
    // kLateFrameMs, and the most overdue one so far.
    uint64_t lateWakes = 0;
    double maxLateMs = 0;
};

// A paced frame this late (real time) is counted and traced as late: a
// whole millisecond past its due time the completions reach the drivers
// later than a controller would deliver them.
inline constexpr double kLateFrameMs = 2.0;

struct USB_BUS;

class UsbBus {
public:
    explicit UsbBus(UsbDevice &device, UsbBusOptions options = {});
    // Stops the paced thread, removes a standalone tree and unloads the
    // drivers. With a PnP manager, shut its tree down first.
    ~UsbBus();
    UsbBus(const UsbBus &) = delete;
    UsbBus &operator=(const UsbBus &) = delete;

    UsbDevice &device();
    const UsbBusOptions &options() const;

    // ---- Drivers, for a PnP manager's binding table ----------------------
    static constexpr const char16_t *kControllerDeviceId = u"ROOT\\USBHC";
    static constexpr const char16_t *kRootHubHardwareId = u"USB\\ROOT_HUB20";
    static constexpr const char16_t *kControllerService = u"usbhc";
    static constexpr const char16_t *kHubService = u"usbhub";
    // Setup class of both (the USB class of Windows).
    static const GUID kUsbClassGuid;
    // DriverEntry of the two drivers for a loader that creates the driver
    // objects itself (the machine's binding table). A driver loaded this way
    // serves the newest bus alive, which must outlive it: create the bus
    // before the machine.
    static NTSTATUS controllerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    static NTSTATUS hubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    // A machine with several buses: the next controller FDO that a driver
    // loaded through the binding table adds (the next controller root
    // device added) serves this bus. Without a claim it serves the bus that
    // was newest when its driver loaded; a hub serves the bus of its root hub.
    void claimNextController();
    // Or driver objects the bus loads itself (for KH_PNP_BINDER, and what
    // startStandalone uses), loaded again on demand after an unload.
    PDRIVER_OBJECT controllerDriver();
    PDRIVER_OBJECT hubDriver();
    // The bus's own driver for a device node with these IDs; nullptr for others.
    PDRIVER_OBJECT driverFor(const std::vector<std::u16string> &hardwareIds);

    // ---- The device's port -----------------------------------------------
    // Its PDO as last reported by the hub (started or not); nullptr before
    // the first bus-relations query and while nothing is plugged in.
    PDEVICE_OBJECT devicePdo() const;
    void unplug();
    void plugIn();
    bool pluggedIn() const;

    // ---- Time ---------------------------------------------------------------
    // Runs frames on the calling thread (PASSIVE_LEVEL, stepped mode only).
    void step(uint32_t frames = 1);
    // False (and still stepped) for a speed the bus cannot run: not above
    // 0, or beyond kMaxPacedSpeed, where a frame would be shorter than the
    // clock's nanosecond.
    bool runPaced(double speed = 1.0);
    static constexpr double kMaxPacedSpeed = 1e6;
    void stopPaced();
    bool paced() const;
    // The frame the next step runs (USB frame numbers count from 0).
    uint32_t frameNumber() const;
    // An idle isochronous pipe of this endpoint address starts its next
    // ASAP URB this many frames after the next frame, as when the frame
    // moves on while a driver submits its streams one after the other
    // (0, the default: the next frame).
    void delayIsoStart(uint8_t endpointAddress, uint32_t frames);
    // What KeFlushQueuedDpcs does for the bus.
    void flush();

    UsbBusCounters counters() const;

    // ---- Standalone enumeration (no PnP manager) --------------------------
    // Builds and starts root PDO -> controller -> root hub -> hub, then the
    // device's PDO; with functionDriver, calls its AddDevice for the PDO
    // before the START. Returns the PDO (nullptr when nothing is plugged in).
    PDEVICE_OBJECT startStandalone(PDRIVER_OBJECT functionDriver = nullptr);
    // After unplug() or plugIn(): surprise-removes and removes a device
    // stack that left, enumerates and starts one that arrived. Returns the
    // current PDO.
    PDEVICE_OBJECT rescanStandalone();
    // Removes the device stack, then the hub and the controller.
    void stopStandalone();

private:
    std::unique_ptr<USB_BUS> bus_;
};

} // namespace tavik::usb
