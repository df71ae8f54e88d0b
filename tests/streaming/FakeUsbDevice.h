/*
 * FakeUsbDevice.h - a device object that plays the USB stack below TavikDRV
 * for the streaming unit tests: it answers pipe resets, queues isochronous
 * URBs (pending, with a cancel routine) and completes them only when a test
 * says how, so every URB outcome and every stop can be staged exactly.
 *
 * Host test code on the stand-in kernel. Completions run at DISPATCH_LEVEL,
 * as a host controller's DPC would run them.
 */
#pragma once

#include <wdm.h>
#include <usbdi.h>

#include <functional>
#include <mutex>
#include <vector>

struct SUBMITTED_URB {
    USBD_PIPE_HANDLE Pipe;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    ULONG HeaderLength;
    ULONG NumberOfPackets;
    std::vector<ULONG> Offsets;
    std::vector<UCHAR> OutBytes; /* OUT URBs: the bytes as sent */
    /* OUT URBs: frames per packet, from the offsets and the length. */
    std::vector<ULONG> PacketFrames() const;
};

class FakeUsbDevice {
public:
    FakeUsbDevice();
    ~FakeUsbDevice();
    FakeUsbDevice(const FakeUsbDevice &) = delete;
    FakeUsbDevice &operator=(const FakeUsbDevice &) = delete;

    PDEVICE_OBJECT Device() const { return Device_; }

    /* URBs queued on a pipe and not completed yet. */
    size_t Queued(USBD_PIPE_HANDLE Pipe);
    /* Completes the oldest URB queued on the pipe with IrpStatus after Fill
     * has set its packets (they start as success, IN lengths 0, OUT lengths
     * as offered). FALSE when none is queued. */
    bool CompleteOldest(USBD_PIPE_HANDLE Pipe, NTSTATUS IrpStatus, const std::function<void(PIRP, PURB)> &Fill = {});

    /* A stuck stack: cancelled URBs are held instead of completed, until
     * ReleaseHeld completes them (as cancelled) from the calling thread. */
    void HoldCancelled(bool Hold);
    size_t Held();
    void ReleaseHeld();

    std::vector<SUBMITTED_URB> Submitted();
    void ClearSubmitted();
    ULONG PipeResets() const { return PipeResets_; }
    ULONG SubmittedCount();

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT Device, PIRP Irp);
    static VOID Cancel(PDEVICE_OBJECT Device, PIRP Irp);
    static void CompleteCancelled(PIRP Irp);

    PDRIVER_OBJECT Driver_ = nullptr;
    PDEVICE_OBJECT Device_ = nullptr;
    std::mutex Lock_;
    std::vector<PIRP> Queue_;
    std::vector<PIRP> Held_;
    bool HoldCancelled_ = false;
    std::vector<SUBMITTED_URB> Submitted_;
    ULONG SubmittedCount_ = 0;
    ULONG PipeResets_ = 0;
};
