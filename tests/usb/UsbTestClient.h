// UsbTestClient.h - a client of the bus as a function driver is one: URBs
// sent in IRPs to the top of the instrument's stack, either waited for (as a
// driver's SubmitUrbSynchronous waits) or circulating as an isochronous
// stream with a completion routine that resubmits. Host test code on the
// stand-in kernel; every block comes from the kernel's pool, so the test
// fixture's leak check covers the client too.
#pragma once

#include <usbdlib.h>
#include <usbioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Pool tag shared by PoolAlloc and PoolFree. Every client block is allocated and freed under it,
// so the pool's per-tag counts see the client's blocks.
inline constexpr ULONG kTestTag = 'tsuT';

// Returns a zeroed non-paged block of Bytes bytes, cast to T. The size is the caller's, so a URB
// type can be given room for trailing parts such as iso packet entries or a select-interface
// block.
template <typename T = UCHAR> T *PoolAlloc(size_t Bytes)
{
    void *Block = ExAllocatePoolWithTag(NonPagedPool, Bytes, kTestTag);
    memset(Block, 0, Bytes);
    return static_cast<T *>(Block);
}

inline void PoolFree(void *Block)
{
    ExFreePoolWithTag(Block, kTestTag);
}

// One URB in a built IRP, left in flight until Wait: what IoCallDriver
// returned, then the final status.
class UrbRequest {
public:
    // Sends the IRP at once. The I/O manager signals Done and fills Io when the IRP completes, so
    // the object must stay alive until the request finishes.
    UrbRequest(PDEVICE_OBJECT Target, PURB Urb)
    {
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        // TRUE builds an internal device control IRP, the kind that carries a URB. There are no
        // buffers because the URB travels in Argument1 of the next stack location.
        Irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, Target, nullptr, 0, nullptr, 0, TRUE, &Done,
                                            &Io);
        IoGetNextIrpStackLocation(Irp)->Parameters.Others.Argument1 = Urb;
        Returned = IoCallDriver(Target, Irp);
    }
    // A return other than STATUS_PENDING means the driver already completed the IRP. Otherwise
    // this polls the event without blocking.
    bool Finished() { return Returned != STATUS_PENDING || KeReadStateEvent(&Done) != 0; }
    NTSTATUS Wait()
    {
        // Only a pending request needs the event. The final status then comes from Io, while an
        // inline completion's returned value already is the final status.
        if (Returned == STATUS_PENDING) {
            KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
            return Io.Status;
        }
        return Returned;
    }
    PIRP Irp = nullptr; // valid until the request finishes
    NTSTATUS Returned = STATUS_PENDING;

private:
    KEVENT Done;
    IO_STATUS_BLOCK Io{};
};

// The temporary is destroyed only after Wait returns, so its event and status block outlive the
// IRP.
inline NTSTATUS SubmitUrb(PDEVICE_OBJECT Target, PURB Urb)
{
    return UrbRequest(Target, Urb).Wait();
}

// A GET_DESCRIPTOR URB for the device descriptor, answered into Buffer; the
// caller frees it with PoolFree.
inline PURB DeviceDescriptorUrb(UCHAR (&Buffer)[18])
{
    // Index 0 and language 0 ask for the single device descriptor, whose standard size is 18
    // bytes. The URB writes straight into the caller's Buffer.
    auto Urb = PoolAlloc<URB>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 Buffer, nullptr, sizeof(Buffer), nullptr);
    return Urb;
}

// The high bit of an endpoint address marks IN, so 0x03 is OUT endpoint 3 and 0x82 is IN endpoint
// 2; StartStreaming sets a rate on each.
inline constexpr UCHAR kOutEndpoint = 0x03;
inline constexpr UCHAR kInEndpoint = 0x82;

// Packs the rate into three little-endian bytes, for example 44100 = 0x00AC44 gives {0x44, 0xAC,
// 0x00}. Bits above 24 are dropped.
inline std::vector<UCHAR> Rate3(ULONG Rate)
{
    return {(UCHAR)Rate, (UCHAR)(Rate >> 8), (UCHAR)(Rate >> 16)};
}

// Control URBs built as a function driver builds them, sent to Target (the
// instrument's PDO, or the top of its stack); each keeps the URB status.
class UsbClient {
public:
    // Returns the IRP status and keeps the URB status in LastUrbStatus. Function can replace the
    // device form of the request, for example with an interface or endpoint descriptor request.
    NTSTATUS GetDescriptor(UCHAR Type, UCHAR Index, ULONG Length, std::vector<UCHAR> &Answer,
                           USHORT Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USHORT Language = 0)
    {
        auto Urb = PoolAlloc<URB>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        // A zero Length still gets a one-byte block, so the builder is always handed a real
        // buffer.
        auto Buffer = PoolAlloc(Length ? Length : 1);
        UsbBuildGetDescriptorRequest(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, Index, Language,
                                     Buffer, nullptr, Length, nullptr);
        Urb->UrbHeader.Function = Function;
        const NTSTATUS Status = SubmitUrb(Target, Urb);
        LastUrbStatus = Urb->UrbHeader.Status;
        // The bus rewrites TransferBufferLength to what it actually returned, so Answer holds only
        // those bytes, which may be fewer than Length.
        Answer.assign(Buffer, Buffer + Urb->UrbControlDescriptorRequest.TransferBufferLength);
        PoolFree(Buffer);
        PoolFree(Urb);
        return Status;
    }

    // Data is taken by value and lives until SubmitUrb has waited, so its buffer outlives the
    // transfer. Flags without USBD_TRANSFER_DIRECTION_IN send the data stage to the device.
    NTSTATUS ClassRequest(USHORT Function, UCHAR ReservedBits, USHORT Value, USHORT Index, std::vector<UCHAR> Data,
                          UCHAR Request = 0x01 /* SET_CUR */, ULONG Flags = 0)
    {
        auto Urb = PoolAlloc<URB>(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        UsbBuildVendorRequest(Urb, Function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), Flags, ReservedBits,
                              Request, Value, Index, Data.data(), nullptr, (ULONG)Data.size(), nullptr);
        const NTSTATUS Status = SubmitUrb(Target, Urb);
        LastUrbStatus = Urb->UrbHeader.Status;
        PoolFree(Urb);
        return Status;
    }

    NTSTATUS SetRate(UCHAR Endpoint, ULONG Rate)
    {
        // The three rate bytes form the data stage; the endpoint address goes in wIndex, which
        // addresses the request to that endpoint.
        return ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, 0x00, 0x0100, Endpoint, Rate3(Rate));
    }

    // The configuration descriptor read from the device (9 bytes, then
    // wTotalLength), then SELECT_CONFIGURATION with every interface at
    // alternate 0 as USBD_CreateConfigurationRequestEx builds it.
    NTSTATUS Configure(std::vector<USBD_INTERFACE_INFORMATION> *Interfaces = nullptr)
    {
        std::vector<UCHAR> Bytes;
        // The first read fetches only the 9-byte configuration header, to learn the total length.
        // A short answer with a successful status becomes STATUS_DEVICE_DATA_ERROR.
        NTSTATUS Status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, Bytes);
        if (!NT_SUCCESS(Status) || Bytes.size() != 9)
            return NT_SUCCESS(Status) ? STATUS_DEVICE_DATA_ERROR : Status;
        // wTotalLength is little-endian in bytes 2 and 3; for example 0x2A, 0x01 asks for 0x012A =
        // 298 bytes. The second read overwrites Bytes with the full descriptor set.
        Status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, Bytes[2] | Bytes[3] << 8, Bytes);
        if (!NT_SUCCESS(Status))
            return Status;
        auto Config = PoolAlloc<USB_CONFIGURATION_DESCRIPTOR>(Bytes.size());
        memcpy(Config, Bytes.data(), Bytes.size());
        // One entry more than the interface count stays zeroed and ends the list for
        // USBD_CreateConfigurationRequestEx.
        std::vector<USBD_INTERFACE_LIST_ENTRY> List(Config->bNumInterfaces + 1);
        size_t Entries = 0;
        // Interface numbers may have gaps, so numbers are tried upward until bNumInterfaces
        // alternate-0 descriptors are found or all 256 numbers are tried.
        for (LONG Number = 0; Number < 256 && Entries < Config->bNumInterfaces; ++Number)
            if (auto Found = USBD_ParseConfigurationDescriptorEx(Config, Config, Number, 0, -1, -1, -1))
                List[Entries++].InterfaceDescriptor = Found;
        // usbd allocates this URB from its own pool tag, so it is released below with ExFreePool,
        // not PoolFree.
        PURB Urb = USBD_CreateConfigurationRequestEx(Config, List.data());
        Status = SubmitUrb(Target, Urb);
        LastUrbStatus = Urb->UrbHeader.Status;
        // Keeps the handle the bus wrote back; SelectAlternate needs it, so Configure must run
        // first.
        ConfigurationHandle = Urb->UrbSelectConfiguration.ConfigurationHandle;
        if (Interfaces != nullptr) {
            for (size_t I = 0; I < Entries; ++I) { // the blocks have no pipe entries
                USBD_INTERFACE_INFORMATION Info{};
                memcpy(&Info, List[I].Interface, offsetof(USBD_INTERFACE_INFORMATION, Pipes));
                Interfaces->push_back(Info);
            }
        }
        ExFreePool(Urb);
        PoolFree(Config);
        return Status;
    }

    NTSTATUS SelectAlternate(UCHAR Interface, UCHAR Alternate, USBD_PIPE_INFORMATION *Pipe = nullptr,
                             ULONG *NumberOfPipes = nullptr)
    {
        // Room for an interface block with one pipe entry. Only the first pipe is copied out to
        // Pipe.
        const USHORT Bytes = GET_SELECT_INTERFACE_REQUEST_SIZE(1);
        auto Urb = PoolAlloc<URB>(Bytes);
        UsbBuildSelectInterfaceRequest(Urb, Bytes, ConfigurationHandle, Interface, Alternate);
        const NTSTATUS Status = SubmitUrb(Target, Urb);
        LastUrbStatus = Urb->UrbHeader.Status;
        if (Pipe != nullptr)
            *Pipe = Urb->UrbSelectInterface.Interface.Pipes[0];
        if (NumberOfPipes != nullptr)
            *NumberOfPipes = Urb->UrbSelectInterface.Interface.NumberOfPipes;
        PoolFree(Urb);
        return Status;
    }

    // Configured, both rates set, the streaming interfaces at their
    // alternates (2: 24-bit, 1: 16-bit); the pipes come back.
    void StartStreaming(ULONG Rate, UCHAR Alternate = 2)
    {
        // The steps run in order: configure, set the OUT and IN rates, then select interface 2 for
        // OutPipe and interface 3 for InPipe. A failed ASSERT returns from this helper only, so
        // the caller must check HasFatalFailure.
        ASSERT_EQ(Configure(), STATUS_SUCCESS);
        ASSERT_EQ(SetRate(kOutEndpoint, Rate), STATUS_SUCCESS);
        ASSERT_EQ(SetRate(kInEndpoint, Rate), STATUS_SUCCESS);
        ASSERT_EQ(SelectAlternate(2, Alternate, &OutPipe), STATUS_SUCCESS);
        ASSERT_EQ(SelectAlternate(3, Alternate, &InPipe), STATUS_SUCCESS);
    }

    // The device object every request goes to. It must be set before any call.
    PDEVICE_OBJECT Target = nullptr;
    // The URB status of the most recent request, kept apart from the IRP status each method
    // returns.
    USBD_STATUS LastUrbStatus = 0;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle = nullptr;
    USBD_PIPE_INFORMATION OutPipe{}, InPipe{};
};

// A circulating isochronous stream of URBs of PacketsPerUrb packets on one
// pipe. IN packets get a maximum packet of room each; OUT packets carry what
// Fill gives them. Completions are recorded; while running, a successful
// completion resubmits its URB from the completion routine.
class IsoStream {
public:
    using OutFill = std::function<void(uint64_t UrbNumber, ULONG Packet, std::vector<UCHAR> &Bytes)>;

    // One finished trip of a URB, copied out in the completion routine. The IRQL and thread let a
    // test check the context the bus completed it in.
    struct Completion {
        uint64_t Number = 0; // submission number of the trip
        NTSTATUS IrpStatus = 0;
        USBD_STATUS UrbStatus = 0;
        ULONG StartFrame = 0;
        ULONG ErrorCount = 0;
        ULONG TransferBufferLength = 0;
        std::vector<ULONG> Lengths;
        std::vector<USBD_STATUS> Statuses;
        std::vector<UCHAR> InBytes; // IN: the packets' bytes, packed
        KIRQL Irql = 0;
        std::thread::id Thread;
    };

    // Each slot owns one IRP sized to Target's stack, a URB with room for Packets iso entries, and
    // a buffer of Packets maximum packets. For example, 8 packets on a 156-byte pipe take 1248
    // bytes. Slots is never resized, so each slot's address stays valid as the completion context.
    IsoStream(PDEVICE_OBJECT Target, const USBD_PIPE_INFORMATION &Pipe, ULONG Urbs, OutFill Fill = {},
              ULONG PacketsPerUrb = 8)
        : Target(Target), Pipe(Pipe), Fill(std::move(Fill)), Packets(PacketsPerUrb), Slots(Urbs)
    {
        for (SLOT &Slot : Slots) {
            Slot.Owner = this;
            Slot.Irp = IoAllocateIrp(Target->StackSize, FALSE);
            Slot.UrbBytes = GET_ISO_URB_SIZE(Packets);
            Slot.Urb = PoolAlloc<URB>(Slot.UrbBytes);
            Slot.Buffer = PoolAlloc(BufferBytes());
        }
    }
    ~IsoStream()
    {
        // Stop runs first so no completion routine touches a slot's IRP, URB or buffer after they
        // are freed.
        Stop();
        for (SLOT &Slot : Slots) {
            IoFreeIrp(Slot.Irp);
            PoolFree(Slot.Urb);
            PoolFree(Slot.Buffer);
        }
    }

    void Start(bool Resubmit = true)
    {
        // With Resubmit false, each slot makes exactly one trip and then leaves InFlight.
        Running = Resubmit;
        for (SLOT &Slot : Slots) {
            {
                std::lock_guard<std::mutex> Guard(Lock);
                // The count rises before IoCallDriver, so a completion inside that call cannot
                // take InFlight below the true number in flight.
                ++InFlight;
            }
            Submit(Slot);
        }
    }

    // Stops resubmitting and cancels what is in flight; true once all ended.
    bool Stop()
    {
        Running = false;
        // Each round cancels every slot again, catching a resubmission that slipped past the
        // Running check. It waits up to 100 rounds of 50 ms.
        for (int Round = 0; Round < 100; ++Round) {
            for (SLOT &Slot : Slots)
                IoCancelIrp(Slot.Irp);
            std::unique_lock<std::mutex> Guard(Lock);
            if (Changed.wait_for(Guard, std::chrono::milliseconds(50), [&] { return InFlight == 0; }))
                return true;
        }
        return false;
    }

    // Copies the records under the lock, because completion routines keep appending on other
    // threads.
    std::vector<Completion> Completions()
    {
        std::lock_guard<std::mutex> Guard(Lock);
        return Done;
    }
    // The number of slots whose last trip has not ended without resubmission.
    int Active()
    {
        std::lock_guard<std::mutex> Guard(Lock);
        return InFlight;
    }
    // Exposes a slot's IRP and URB to tests; both are reused on every trip.
    PIRP IrpOf(size_t Slot) const { return Slots[Slot].Irp; }
    PURB UrbOf(size_t Slot) const { return Slots[Slot].Urb; }

private:
    struct SLOT {
        // Lets the static completion routine reach the stream from the slot passed as its context.
        IsoStream *Owner = nullptr;
        PIRP Irp = nullptr;
        PURB Urb = nullptr;
        ULONG UrbBytes = 0;
        PUCHAR Buffer = nullptr;
        // The trip number from NextNumber: it is unique per stream and increases in submission
        // order.
        uint64_t Number = 0;
    };

    bool In() const { return USB_ENDPOINT_DIRECTION_IN(Pipe.EndpointAddress) != 0; }
    // Room for every packet at the pipe's maximum size, the most an IN trip can return.
    ULONG BufferBytes() const { return Packets * Pipe.MaximumPacketSize; }

    void Build(SLOT &Slot)
    {
        // The URB is rebuilt on every trip because the bus writes statuses, lengths and the start
        // frame back into it.
        memset(Slot.Urb, 0, Slot.UrbBytes);
        struct _URB_ISOCH_TRANSFER &Iso = Slot.Urb->UrbIsochronousTransfer;
        Iso.Hdr.Length = (USHORT)Slot.UrbBytes;
        Iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        Iso.PipeHandle = Pipe.PipeHandle;
        // A short IN packet is accepted. The bus picks the start frame, so no frame numbers are
        // tracked here.
        Iso.TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP |
                            (In() ? USBD_TRANSFER_DIRECTION_IN : 0);
        Iso.TransferBuffer = Slot.Buffer;
        Iso.NumberOfPackets = Packets;
        ULONG Offset = 0;
        std::vector<UCHAR> Bytes;
        for (ULONG P = 0; P < Packets; ++P) {
            Iso.IsoPacket[P].Offset = Offset;
            // Each IN packet gets a full maximum packet of room. With 8 packets of 156 bytes, the
            // offsets are 0, 156, …, 1092 and the length is 1248.
            if (In()) {
                Offset += Pipe.MaximumPacketSize;
                continue;
            }
            Bytes.clear();
            // OUT packets are packed back to back at the sizes Fill gives. Eight 6-byte packets
            // sit at offsets 0, 6, …, 42 with a length of 48. For an OUT pipe, Fill must be set,
            // or calling it throws std::bad_function_call.
            Fill(Slot.Number, P, Bytes);
            memcpy(Slot.Buffer + Offset, Bytes.data(), Bytes.size());
            Offset += (ULONG)Bytes.size();
        }
        Iso.TransferBufferLength = Offset;
    }

    void Submit(SLOT &Slot)
    {
        {
            std::lock_guard<std::mutex> Guard(Lock);
            // Taken under the lock because Submit also runs from completion routines on other
            // threads.
            Slot.Number = NextNumber++;
        }
        Build(Slot);
        // Resets the IRP so it can make another trip down the same stack.
        IoReuseIrp(Slot.Irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Slot.Irp);
        Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        Next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        Next->Parameters.Others.Argument1 = Slot.Urb;
        // Completed runs on success, error and cancel, so every trip is recorded and the in-flight
        // count is settled.
        IoSetCompletionRoutine(Slot.Irp, Completed, &Slot, TRUE, TRUE, TRUE);
        // The return value is ignored; every result arrives through Completed.
        IoCallDriver(Target, Slot.Irp);
    }

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
    {
        SLOT &Slot = *static_cast<SLOT *>(Context);
        IsoStream &Self = *Slot.Owner;
        const struct _URB_ISOCH_TRANSFER &Iso = Slot.Urb->UrbIsochronousTransfer;
        Completion Record;
        Record.Number = Slot.Number;
        Record.IrpStatus = Irp->IoStatus.Status;
        Record.UrbStatus = Iso.Hdr.Status;
        Record.StartFrame = Iso.StartFrame;
        Record.ErrorCount = Iso.ErrorCount;
        Record.TransferBufferLength = Iso.TransferBufferLength;
        for (ULONG P = 0; P < Iso.NumberOfPackets; ++P) {
            Record.Lengths.push_back(Iso.IsoPacket[P].Length);
            Record.Statuses.push_back(Iso.IsoPacket[P].Status);
            // Only the bytes each packet reported are gathered, read from the packet's own offset,
            // so InBytes has no gaps.
            if (Self.In())
                Record.InBytes.insert(Record.InBytes.end(), Slot.Buffer + Iso.IsoPacket[P].Offset,
                                      Slot.Buffer + Iso.IsoPacket[P].Offset + Iso.IsoPacket[P].Length);
        }
        Record.Irql = KeGetCurrentIrql();
        Record.Thread = std::this_thread::get_id();
        // A failed or cancelled IRP, or a stopped stream, ends the slot's circulation.
        const bool Again = Self.Running && NT_SUCCESS(Irp->IoStatus.Status);
        {
            // Done and InFlight change under one lock, so Stop's predicate sees the record
            // together with the decrement.
            std::lock_guard<std::mutex> Guard(Self.Lock);
            Self.Done.push_back(std::move(Record));
            if (!Again)
                --Self.InFlight;
        }
        Self.Changed.notify_all();
        if (Again)
            Self.Submit(Slot);
        // Stops the I/O manager from completing the IRP further. The IRP belongs to the stream,
        // which reuses it or frees it in the destructor.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT Target;
    USBD_PIPE_INFORMATION Pipe;
    OutFill Fill;
    ULONG Packets;
    std::vector<SLOT> Slots;
    // Atomic because completion routines read it without the lock.
    std::atomic<bool> Running{false};
    std::mutex Lock;
    std::condition_variable Changed;
    // Guarded by Lock and waited on through Changed.
    int InFlight = 0;
    uint64_t NextNumber = 0;
    std::vector<Completion> Done;
};
