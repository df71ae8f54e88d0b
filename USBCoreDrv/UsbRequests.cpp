/*
 * UsbRequests.cpp - TavikDRV's requests on the default control pipe.
 *
 * Kernel mode, PASSIVE_LEVEL: every request is a URB in an I/O request sent
 * to the device below the FDO and waited for, with no timeout (a device
 * that never answers blocks its caller). URBs, descriptor copies and
 * interface copies are nonpaged, tag Zel5; the class requests' data bytes
 * live on the caller's stack for the duration of the call. Descriptors come
 * from the device, so every length taken from one is checked before it
 * bounds a copy or a walk.
 */
#include "UsbRequests.h"

#include "ControlCore.h"
#include "EngineControl.h"
#include "PoolTags.h"
#include "Trace.h"

#include <usbdlib.h>

namespace {

// Sizes of the fixed-shape URBs built here. Each block is allocated at exactly this size, and the
// same value is written into its URB header, so the stack sees the length the block really has.
constexpr USHORT DESCRIPTOR_URB_BYTES = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT CLASS_URB_BYTES = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
constexpr USHORT PIPE_URB_BYTES = sizeof(struct _URB_PIPE_REQUEST);
// A select-configuration URB with no interfaces. Sent with a null descriptor, it unconfigures the
// device.
constexpr USHORT DECONFIGURE_URB_BYTES = GET_SELECT_CONFIGURATION_REQUEST_SIZE(0, 0);
// Interface numbers are one byte, so probing 0 through 255 covers every number a configuration can
// hold.
constexpr ULONG INTERFACE_NUMBER_PROBES = 256;
// Byte size of the stack buffer that a string descriptor's text is copied into, which is 256
// WCHARs.
constexpr ULONG STRING_TEXT_BYTES = 512;

static_assert(DESCRIPTOR_URB_BYTES == 136 && CLASS_URB_BYTES == 136, "control URBs of the x64 stack");
static_assert(PIPE_URB_BYTES == 40 && DECONFIGURE_URB_BYTES == 40, "pipe and deconfigure URBs are 40 bytes");
// The longest string descriptor is 255 bytes, 2 of them header, so 253 text bytes plus a WCHAR
// terminator must fit.
static_assert(STRING_TEXT_BYTES >= 255 - 2 + sizeof(WCHAR), "the longest string descriptor stays terminated");

// Returns nullptr when pool is short, and every caller checks for that before use.
PVOID AllocateUsbBlock(SIZE_T Bytes)
{
    /* Zeroed: every URB starts from a clean header. */
    return ExAllocatePool2(POOL_FLAG_NON_PAGED, Bytes, POOL_TAG_USB);
}

// Accepts nullptr, so cleanup paths can free blocks that were never allocated.
VOID FreeUsbBlock(PVOID Block)
{
    if (Block != nullptr) {
        ExFreePoolWithTag(Block, POOL_TAG_USB);
    }
}

// Gives 0 when no configuration descriptor has been read, so the loops over interfaces then do
// nothing.
ULONG ConfigurationInterfaceCount(PUSB_AUDIO_ENGINE Engine)
{
    return Engine->ConfigurationDescriptor != nullptr ? Engine->ConfigurationDescriptor->bNumInterfaces : 0;
}

/* Pipe entries of an interface copy, never more than its Length holds. */
ULONG InterfacePipeCount(const USBD_INTERFACE_INFORMATION *Interface)
{
    // Fit is the number of pipe entries the bytes past the fixed header can hold. For example, a
    // Length of the header plus two pipe entries gives Fit 2, and a NumberOfPipes of 5 is then cut
    // to 2. A Length shorter than the header gives 0.
    ULONG Fit = Interface->Length >= GET_USBD_INTERFACE_SIZE(0)
                    ? (Interface->Length - GET_USBD_INTERFACE_SIZE(0)) / sizeof(USBD_PIPE_INFORMATION)
                    : 0;
    return Interface->NumberOfPipes < Fit ? Interface->NumberOfPipes : Fit;
}

VOID ClearPipeList(PUSB_AUDIO_ENGINE Engine)
{
    // Zeroes every slot, not only the used ones, so no stale pointer into a freed copy remains.
    RtlZeroMemory(Engine->PipeList, sizeof(Engine->PipeList));
    Engine->PipeCount = 0;
}

/* Appends the interface's pipes to PipeList while it has room. */
VOID ListInterfacePipes(PUSB_AUDIO_ENGINE Engine, PUSBD_INTERFACE_INFORMATION Interface)
{
    ULONG Pipes = InterfacePipeCount(Interface);
    // Stops at ENGINE_PIPE_LIST_SIZE, and pipes past that are left unlisted with no error. Entries
    // point into the copy, so the copy must outlive the list.
    for (ULONG p = 0; p < Pipes && Engine->PipeCount < ENGINE_PIPE_LIST_SIZE; p++) {
        Engine->PipeList[Engine->PipeCount++] = &Interface->Pipes[p];
    }
}

/* Frees the interface copies and the list; PipeList pointed into them. */
VOID FreeInterfaceList(PUSB_AUDIO_ENGINE Engine, ULONG Slots)
{
    // Cleared first, even when there is no list, since its entries point into the copies freed
    // below.
    ClearPipeList(Engine);
    if (Engine->InterfaceList == nullptr) {
        return;
    }
    // Slots must be the count the list was allocated with. FreeUsbBlock skips null slots left by a
    // walk that stopped early.
    for (ULONG k = 0; k < Slots; k++) {
        FreeUsbBlock(Engine->InterfaceList[k]);
    }
    FreeUsbBlock(Engine->InterfaceList);
    Engine->InterfaceList = nullptr;
}

/* A zeroed class SET_CUR from host to device, short transfers not allowed. */
VOID BuildSetCur(PURB Urb, USHORT Function, UCHAR ReservedBits, USHORT Value, USHORT Index, PUCHAR Data,
                 ULONG DataBytes)
{
    // The zeroing also clears a URB that is being reused for a second request.
    RtlZeroMemory(Urb, CLASS_URB_BYTES);
    // TransferFlags of 0 means host to device with no short-transfer allowance, and ReservedBits
    // pick the recipient.
    UsbBuildVendorRequest(Urb, Function, CLASS_URB_BYTES, 0, ReservedBits, AUDIO_REQUEST_SET_CUR, Value, Index,
                          Data, nullptr, DataBytes, nullptr);
}

/* One class request in its own URB. FALSE when no URB could be had; else
 * *Status is the submission's status. */
BOOLEAN SubmitSetCur(PUSB_AUDIO_ENGINE Engine, USHORT Function, UCHAR ReservedBits, USHORT Value, USHORT Index,
                     PUCHAR Data, ULONG DataBytes, NTSTATUS *Status)
{
    // The URB is freed here whatever the outcome; the data buffer stays the caller's.
    PURB Urb = static_cast<PURB>(AllocateUsbBlock(CLASS_URB_BYTES));
    if (Urb == nullptr) {
        return FALSE;
    }
    BuildSetCur(Urb, Function, ReservedBits, Value, Index, Data, DataBytes);
    *Status = SubmitUrbSynchronous(Engine, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    FreeUsbBlock(Urb);
    return TRUE;
}

} // namespace

// Sends the URB down to LowerDeviceObject in an internal device control IRP and returns the final
// status. The IRP is built with an event, and the I/O manager completes and releases it.
NTSTATUS SubmitUrbSynchronous(PUSB_AUDIO_ENGINE Engine, PURB Urb, ULONG IoControlCode)
{
    PAGED_CODE();

    KEVENT Event;
    IO_STATUS_BLOCK IoStatus = {};
    KeInitializeEvent(&Event, NotificationEvent, FALSE);

    // TRUE makes this IRP_MJ_INTERNAL_DEVICE_CONTROL. No buffers are passed because the URB
    // travels in Argument1.
    PIRP Irp = IoBuildDeviceIoControlRequest(IoControlCode, Engine->LowerDeviceObject, nullptr, 0, nullptr, 0, TRUE,
                                             &Event, &IoStatus);
    if (Irp == nullptr) {
        DRV_TRACE(DRV_TRACE_ERROR, "SubmitUrbSynchronous: IoBuildDeviceIoControlRequest failed\n");
        return STATUS_UNSUCCESSFUL;
    }
    // The USB stack reads the URB from Argument1 of the next stack location, which is the one the
    // lower driver sees.
    IoGetNextIrpStackLocation(Irp)->Parameters.Others.Argument1 = Urb;

    NTSTATUS Status = IoCallDriver(Engine->LowerDeviceObject, Irp);
    // Event and IoStatus live on this stack frame, so a pending IRP must be waited for before
    // returning, or its completion would write into a dead frame.
    if (Status == STATUS_PENDING) {
        // The wait is non-alertable and has no timeout.
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
        Status = IoStatus.Status;
    }
    return Status;
}

// Reads exactly Length bytes of a descriptor into a fresh nonpaged block, making Retries + 1
// attempts. On success *Buffer owns the block and the caller frees it with FreeUsbBlock; on
// failure *Buffer stays nullptr.
NTSTATUS GetDescriptor(PUSB_AUDIO_ENGINE Engine, UCHAR Recipient, UCHAR DescriptorType, UCHAR DescriptorIndex,
                       USHORT LanguageId, ULONG Retries, ULONG Length, PVOID *Buffer)
{
    PAGED_CODE();

    NTSTATUS Status = STATUS_INVALID_PARAMETER;
    PUCHAR Descriptor = nullptr;
    PURB Urb = nullptr;
    USHORT Function;

    *Buffer = nullptr;
    // Only these three recipients map to a GET_DESCRIPTOR function. Any other value fails before
    // anything is allocated.
    switch (Recipient) {
    case DESCRIPTOR_RECIPIENT_DEVICE: Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE; break;
    case DESCRIPTOR_RECIPIENT_INTERFACE: Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE; break;
    case DESCRIPTOR_RECIPIENT_ENDPOINT: Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT; break;
    default: return STATUS_INVALID_PARAMETER;
    }
    /* The type check reads byte 1; wLength is 16 bits on the wire. */
    if (Length < sizeof(USB_COMMON_DESCRIPTOR) || Length > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER;
    }

    // Both blocks are allocated before the check, so one exit path frees whichever of them
    // succeeded.
    Descriptor = static_cast<PUCHAR>(AllocateUsbBlock(Length));
    Urb = static_cast<PURB>(AllocateUsbBlock(DESCRIPTOR_URB_BYTES));
    if (Descriptor == nullptr || Urb == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }

    // Retries 2 gives attempts 0, 1 and 2. A failed submission and a bad answer both move on to
    // the next attempt, and the last attempt's status is the one returned.
    for (ULONG Attempt = 0; Attempt <= Retries; Attempt++) {
        // The URB is rebuilt on every attempt because the stack writes TransferBufferLength and
        // status back into it.
        RtlZeroMemory(Urb, DESCRIPTOR_URB_BYTES);
        UsbBuildGetDescriptorRequest(Urb, DESCRIPTOR_URB_BYTES, DescriptorType, DescriptorIndex, LanguageId,
                                     Descriptor, nullptr, Length, nullptr);
        // UsbBuildGetDescriptorRequest sets the device function; this line replaces it for
        // interface or endpoint recipients.
        Urb->UrbHeader.Function = Function;

        Status = SubmitUrbSynchronous(Engine, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
        if (!NT_SUCCESS(Status)) {
            continue;
        }
        /* A short answer or one of another type is no descriptor of ours. */
        if (Urb->UrbControlDescriptorRequest.TransferBufferLength == Length &&
            Descriptor[1] == DescriptorType) {
            break;
        }
        // Overwrites the success status, so running out of attempts after a bad answer reports an
        // error rather than success.
        Status = STATUS_DEVICE_DATA_ERROR;
    }

// Also reached with an error status when allocation failed, so the trace and the free below cover
// that case too.
Exit:
    FreeUsbBlock(Urb);
    if (NT_SUCCESS(Status)) {
        *Buffer = Descriptor;
    } else {
        DRV_TRACE(DRV_TRACE_WARNING, "GetDescriptor(type %u, index %u, %u bytes) failed %X\n", DescriptorType,
                  DescriptorIndex, Length, Status);
        FreeUsbBlock(Descriptor);
    }
    return Status;
}

// Sets *Match to 1 when string descriptor Index equals Text, ignoring case, and to 0 otherwise.
// When an error is returned, *Match is left unset.
NTSTATUS CheckStringDescriptor(PUSB_AUDIO_ENGINE Engine, UCHAR Index, PULONG Match, PCWSTR Text)
{
    PAGED_CODE();

    PVOID Buffer;
    WCHAR Copy[STRING_TEXT_BYTES / sizeof(WCHAR)];
    UNICODE_STRING DeviceText, WantedText;

    // A first, short read learns bLength. An empty string (bLength 2) comes back shorter than
    // asked, and GetDescriptor fails it.
    NTSTATUS Status = GetDescriptor(Engine, DESCRIPTOR_RECIPIENT_DEVICE, USB_STRING_DESCRIPTOR_TYPE, Index, 0,
                                    DESCRIPTOR_RETRIES, sizeof(USB_STRING_DESCRIPTOR), &Buffer);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // bLength is one byte, so it is at most 255. For example, 18 means 16 text bytes, which is 8
    // WCHARs.
    UCHAR StringBytes = static_cast<PUCHAR>(Buffer)[0];
    FreeUsbBlock(Buffer);
    if (StringBytes < sizeof(USB_STRING_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    // The second read asks for exactly bLength bytes, and GetDescriptor rejects an answer shorter
    // than that.
    Status = GetDescriptor(Engine, DESCRIPTOR_RECIPIENT_DEVICE, USB_STRING_DESCRIPTOR_TYPE, Index, 0,
                           DESCRIPTOR_RETRIES, StringBytes, &Buffer);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    /* The copy is at most 253 bytes in 512, so it is always terminated. */
    RtlZeroMemory(Copy, sizeof(Copy));
    // Skips bLength and bDescriptorType at offsets 0 and 1.
    RtlCopyMemory(Copy, static_cast<PUCHAR>(Buffer) + 2, StringBytes - 2u);
    RtlInitUnicodeString(&DeviceText, Copy);
    RtlInitUnicodeString(&WantedText, Text);
    *Match = RtlCompareUnicodeString(&DeviceText, &WantedText, TRUE) == 0 ? 1 : 0;

    FreeUsbBlock(Buffer);
    return Status;
}

// Selects the configuration with every interface at alternate setting 0. It then keeps a nonpaged
// copy of each returned interface in InterfaceList and lists their pipes. The configuration
// descriptor must already have been read.
NTSTATUS SelectConfiguration(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    PUSB_CONFIGURATION_DESCRIPTOR Configuration = Engine->ConfigurationDescriptor;
    PUSBD_INTERFACE_LIST_ENTRY List = nullptr;
    PURB Urb = nullptr;
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG Interfaces = ConfigurationInterfaceCount(Engine);
    ULONG Found = 0;

    if (Configuration == nullptr || Interfaces == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    /* n entries and a zero terminator. */
    List = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        AllocateUsbBlock((Interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (List == nullptr) {
        goto Exit;
    }
    /* Interface numbers need not be contiguous: probe until n are found. */
    for (ULONG Number = 0; Found < Interfaces; Number++) {
        if (Number >= INTERFACE_NUMBER_PROBES) {
            DRV_TRACE(DRV_TRACE_ERROR, "SelectConfiguration: %u of %u interfaces found\n", Found, Interfaces);
            goto Exit;
        }
        // Asks for alternate setting 0 with any class, subclass and protocol, and gets the first
        // matching interface descriptor or nullptr.
        PUSB_INTERFACE_DESCRIPTOR Interface =
            USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, static_cast<LONG>(Number), 0, -1, -1, -1);
        if (Interface != nullptr) {
            List[Found++].InterfaceDescriptor = Interface;
        }
    }

    // Reads the zero-terminated List, where the entry left zero by the allocation marks the end.
    Urb = USBD_CreateConfigurationRequestEx(Configuration, List);
    if (Urb == nullptr) {
        DRV_TRACE(DRV_TRACE_ERROR, "SelectConfiguration: USBD_CreateConfigurationRequestEx failed\n");
        goto Exit;
    }

    Status = SubmitUrbSynchronous(Engine, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "SelectConfiguration: select-configuration request failed %X\n", Status);
        goto Exit;
    }
    // The handle is kept from here on, even when copying the interfaces fails below.
    Engine->ConfigurationHandle = Urb->UrbSelectConfiguration.ConfigurationHandle;

    /* A second selection replaces the copies of the first. */
    FreeInterfaceList(Engine, Interfaces);
    Engine->InterfaceList = static_cast<PUSBD_INTERFACE_INFORMATION *>(
        AllocateUsbBlock(Interfaces * sizeof(PUSBD_INTERFACE_INFORMATION)));
    if (Engine->InterfaceList == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    {
        // Bounds the returned interface entries by the length the library wrote into the URB
        // header.
        PUCHAR UrbEnd = reinterpret_cast<PUCHAR>(Urb) + Urb->UrbHeader.Length;
        PUSBD_INTERFACE_INFORMATION Returned = &Urb->UrbSelectConfiguration.Interface;
        for (ULONG k = 0; k < Interfaces; k++) {
            /* Walked by the Length of each entry, never past the URB. */
            LONG_PTR Room = UrbEnd - reinterpret_cast<PUCHAR>(Returned);
            // Each entry must hold at least the fixed header and lie wholly inside the URB. Any
            // other Length ends the walk and drops every copy made so far.
            if (Room < GET_USBD_INTERFACE_SIZE(0) || Returned->Length < GET_USBD_INTERFACE_SIZE(0) ||
                Returned->Length > Room) {
                FreeInterfaceList(Engine, Interfaces);
                Status = STATUS_DEVICE_DATA_ERROR;
                goto Exit;
            }
            PUSBD_INTERFACE_INFORMATION Copy =
                static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateUsbBlock(Returned->Length));
            if (Copy == nullptr) {
                FreeInterfaceList(Engine, Interfaces);
                Status = STATUS_INSUFFICIENT_RESOURCES;
                goto Exit;
            }
            // A copy is needed because the URB is freed at Exit. The copy's Length also bounds
            // InterfacePipeCount.
            RtlCopyMemory(Copy, Returned, Returned->Length);
            Engine->InterfaceList[k] = Copy;
            ListInterfacePipes(Engine, Copy);
            Returned = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(Returned) +
                                                                     Returned->Length);
        }
    }

// Every path frees the URB and the probe list. List only pointed into the configuration
// descriptor, which stays.
Exit:
    if (Urb != nullptr) {
        ExFreePool(Urb); /* the usbd library's own block */
    }
    FreeUsbBlock(List);
    return Status;
}

// Switches one interface to AlternateSetting and replaces that interface's copy in InterfaceList
// with the stack's answer. It then rebuilds PipeList, and it needs SelectConfiguration to have run
// first.
NTSTATUS SelectAlternateSetting(PUSB_AUDIO_ENGINE Engine, UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    PAGED_CODE();

    PUSB_CONFIGURATION_DESCRIPTOR Configuration = Engine->ConfigurationDescriptor;
    PURB Urb = nullptr;
    PUSBD_INTERFACE_INFORMATION NewCopy = nullptr;
    NTSTATUS Status;

    if (Configuration == nullptr || Engine->ConfigurationHandle == nullptr) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    // Fails with STATUS_INVALID_PARAMETER when the configuration has no such interface and
    // alternate pair, before anything is sent.
    PUSB_INTERFACE_DESCRIPTOR Interface =
        USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, InterfaceNumber, AlternateSetting, -1, -1, -1);
    if (Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG Endpoints = Interface->bNumEndpoints;
    // Both sizes follow the endpoint count of the chosen alternate. For example, 2 endpoints give
    // an interface entry with room for 2 pipes.
    USHORT UrbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(Endpoints);
    USHORT InterfaceBytes = GET_USBD_INTERFACE_SIZE(Endpoints);

    Urb = static_cast<PURB>(AllocateUsbBlock(UrbBytes));
    NewCopy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateUsbBlock(InterfaceBytes));
    if (Urb == nullptr || NewCopy == nullptr) {
        FreeUsbBlock(Urb);
        FreeUsbBlock(NewCopy);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectInterfaceRequest(Urb, UrbBytes, Engine->ConfigurationHandle, InterfaceNumber, AlternateSetting);

    Status = SubmitUrbSynchronous(Engine, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    if (NT_SUCCESS(Status)) {
        RtlCopyMemory(NewCopy, &Urb->UrbSelectInterface.Interface, InterfaceBytes);
        /* The stack fills the copy; its Length still bounds its pipes. */
        NewCopy->Length = InterfaceBytes;
    } else {
        /* A failed selection leaves the interface without pipes. */
        DRV_TRACE(DRV_TRACE_WARNING, "SelectAlternateSetting(%u, %u) failed %X\n", InterfaceNumber,
                  AlternateSetting, Status);
        // NumberOfPipes is zero here, so InterfacePipeCount lists no pipes for this interface.
        RtlZeroMemory(NewCopy, InterfaceBytes);
        NewCopy->Length = InterfaceBytes;
        NewCopy->InterfaceNumber = InterfaceNumber;
        NewCopy->AlternateSetting = AlternateSetting;
    }

    /* PipeList is rebuilt from the current alternate of every interface. */
    ClearPipeList(Engine);
    // Walks by bNumInterfaces. A missing list or slot stops the walk with
    // STATUS_INSUFFICIENT_RESOURCES, even after a successful selection, and leaves PipeList partly
    // built.
    for (ULONG k = 0; k < ConfigurationInterfaceCount(Engine); k++) {
        if (Engine->InterfaceList == nullptr || Engine->InterfaceList[k] == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // The old copy is freed only after ClearPipeList has dropped the pointers into it.
        if (NewCopy != nullptr && Engine->InterfaceList[k]->InterfaceNumber == InterfaceNumber) {
            FreeUsbBlock(Engine->InterfaceList[k]);
            Engine->InterfaceList[k] = NewCopy;
            NewCopy = nullptr;
        }
        ListInterfacePipes(Engine, Engine->InterfaceList[k]);
    }

    /* An interface the configuration did not list keeps no copy. */
    FreeUsbBlock(NewCopy);
    FreeUsbBlock(Urb);
    return Status;
}

// Resets a pipe and clears its stall with the stack's synchronous reset function.
NTSTATUS ResetPipe(PUSB_AUDIO_ENGINE Engine, USBD_PIPE_HANDLE PipeHandle)
{
    PAGED_CODE();

    if (PipeHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PURB Urb = static_cast<PURB>(AllocateUsbBlock(PIPE_URB_BYTES));
    if (Urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Built by hand on the zeroed block; only the length, function and handle are set.
    Urb->UrbHeader.Length = PIPE_URB_BYTES;
    Urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    Urb->UrbPipeRequest.PipeHandle = PipeHandle;

    // Any status that passes NT_SUCCESS, informational ones included, is returned as
    // STATUS_SUCCESS.
    NTSTATUS Status = SubmitUrbSynchronous(Engine, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    FreeUsbBlock(Urb);
    /* Warnings fail too: only a success status is one. */
    return NT_SUCCESS(Status) ? STATUS_SUCCESS : Status;
}

// Unconfigures the device with a select-configuration URB that carries no descriptor, then forgets
// the handle and frees the interface copies. The request's result is ignored, and the local state
// is cleared even when no URB could be allocated.
VOID DeconfigureDevice(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    PURB Urb = static_cast<PURB>(AllocateUsbBlock(DECONFIGURE_URB_BYTES));
    if (Urb != nullptr) {
        UsbBuildSelectConfigurationRequest(Urb, DECONFIGURE_URB_BYTES, nullptr);
        SubmitUrbSynchronous(Engine, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
        FreeUsbBlock(Urb);
    }
    Engine->ConfigurationHandle = nullptr;
    // The slot count comes from the configuration descriptor, which stays in place here;
    // EngineConfigureDevice frees it.
    FreeInterfaceList(Engine, ConfigurationInterfaceCount(Engine));
}

// Sends one SET_CUR carrying either a mute byte or a 16-bit volume for one channel. A nonzero
// EntitySelector addresses the extension unit index instead of the feature unit index.
NTSTATUS SetFeatureUnitControl(PUSB_AUDIO_ENGINE Engine, ULONG EntitySelector, LONG Value, ULONG ChannelIndex,
                               BOOLEAN Mute)
{
    PAGED_CODE();

    UCHAR Data[2];
    ULONG DataBytes;
    USHORT ControlValue;
    USHORT Index = EntitySelector != 0 ? AUDIO_EXTENSION_UNIT_INDEX : AUDIO_FEATURE_UNIT_INDEX;

    // Any nonzero Value mutes and is sent as 1.
    if (Mute) {
        ControlValue = AUDIO_MUTE_CONTROL_VALUE;
        Data[0] = Value != 0 ? 1 : 0;
        DataBytes = 1;
    } else {
        /* The device takes the volume high-order byte first. */
        ControlValue = static_cast<USHORT>(AUDIO_VOLUME_CONTROL_VALUE + ChannelIndex + 1);
        // The volume control value is offset by ChannelIndex + 1, so channel 0 uses
        // AUDIO_VOLUME_CONTROL_VALUE + 1. Only the low 16 bits of Value go out; for example, -256
        // (0xFFFFFF00) sends 0xFF, then 0x00.
        Data[0] = static_cast<UCHAR>(static_cast<ULONG>(Value) >> 8);
        Data[1] = static_cast<UCHAR>(Value);
        DataBytes = 2;
    }

    NTSTATUS Status;
    // An allocation failure returns before anything is sent and does not set ControlResendFlag.
    if (!SubmitSetCur(Engine, URB_FUNCTION_CLASS_INTERFACE, AUDIO_INTERFACE_REQUEST_BITS, ControlValue, Index, Data,
                      DataBytes, &Status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(Status)) {
        /* The next MixerState apply sends every mute and volume again. */
        Engine->ControlResendFlag = 1;
        return STATUS_DEVICE_DATA_ERROR;
    }
    return Status;
}

// Sends one byte by SET_CUR to the extension unit index. Any failed submission is reported as
// STATUS_DEVICE_DATA_ERROR.
NTSTATUS SetUnit14Request(PUSB_AUDIO_ENGINE Engine, UCHAR Value)
{
    PAGED_CODE();

    UCHAR Data[1] = {Value};
    NTSTATUS Status;
    if (!SubmitSetCur(Engine, URB_FUNCTION_CLASS_INTERFACE, AUDIO_INTERFACE_REQUEST_BITS, AUDIO_UNIT14_CONTROL_VALUE,
                      AUDIO_EXTENSION_UNIT_INDEX, Data, sizeof(Data), &Status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NT_SUCCESS(Status) ? Status : STATUS_DEVICE_DATA_ERROR;
}

// Sets the sampling frequency on both endpoints with one reused URB. It then updates the stored
// rates and buffers when the IN endpoint accepted the rate.
NTSTATUS SetSampleRateRequest(PUSB_AUDIO_ENGINE Engine, ULONG RateHz)
{
    PAGED_CODE();

    /* Three bytes, low-order first. */
    UCHAR Data[3] = {static_cast<UCHAR>(RateHz), static_cast<UCHAR>(RateHz >> 8), static_cast<UCHAR>(RateHz >> 16)};

    // The Data array above turns 48000 (0x00BB80) into 0x80, 0xBB, 0x00. Rates above 0xFFFFFF lose
    // their high bits.
    PURB Urb = static_cast<PURB>(AllocateUsbBlock(CLASS_URB_BYTES));
    if (Urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    /* Both endpoints run at the device's one rate; the IN endpoint's answer
     * decides. */
    BuildSetCur(Urb, URB_FUNCTION_CLASS_ENDPOINT, AUDIO_ENDPOINT_REQUEST_BITS, AUDIO_SAMPLING_FREQ_VALUE,
                AUDIO_OUT_ENDPOINT, Data, sizeof(Data));
    // An OUT failure is only traced. The IN request is sent anyway, and its status alone is
    // returned.
    NTSTATUS OutStatus = SubmitUrbSynchronous(Engine, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    if (!NT_SUCCESS(OutStatus)) {
        DRV_TRACE(DRV_TRACE_WARNING, "SetSampleRateRequest(%u): OUT endpoint failed %X\n", RateHz, OutStatus);
    }

    // BuildSetCur zeroes the URB, clearing what the first submission wrote back into it.
    BuildSetCur(Urb, URB_FUNCTION_CLASS_ENDPOINT, AUDIO_ENDPOINT_REQUEST_BITS, AUDIO_SAMPLING_FREQ_VALUE,
                AUDIO_IN_ENDPOINT, Data, sizeof(Data));
    NTSTATUS Status = SubmitUrbSynchronous(Engine, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    FreeUsbBlock(Urb);

    // With no MeterBlock, the rates are not stored and the buffers are not resized, yet success is
    // still returned.
    if (NT_SUCCESS(Status) && Engine->MeterBlock != nullptr) {
        Engine->MeterBlock->SampleRate = RateHz;
        Engine->MixerState.SampleRate = RateHz;
        /* Prepares the buffers for the new rate (restarting the streams that
         * ran). */
        EngineSetBufferSize(Engine, Engine->MeterBlock->BufferSize);
    }
    // Signalled on success and on failure alike.
    CoreSignalNotifyEvent(Engine->ControlCore);

    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_WARNING, "SetSampleRateRequest(%u) failed %X\n", RateHz, Status);
        return STATUS_DEVICE_DATA_ERROR;
    }
    return Status;
}

// Reads the device descriptor, then the configuration descriptor in two steps, checks the
// manufacturer and product strings, and finally selects the configuration. Any failure returns at
// once and leaves what was read so far in Engine.
NTSTATUS EngineConfigureDevice(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    PVOID Buffer;
    NTSTATUS Status;

    /* A repeated bring-up replaces what an earlier one read. */
    FreeInterfaceList(Engine, ConfigurationInterfaceCount(Engine));
    // FreeInterfaceList runs before this because its slot count is read from the configuration
    // descriptor freed here.
    FreeUsbBlock(Engine->DeviceDescriptor);
    FreeUsbBlock(Engine->ConfigurationDescriptor);
    Engine->DeviceDescriptor = nullptr;
    Engine->ConfigurationDescriptor = nullptr;

    Status = GetDescriptor(Engine, DESCRIPTOR_RECIPIENT_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, DESCRIPTOR_RETRIES,
                           sizeof(USB_DEVICE_DESCRIPTOR), &Buffer);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Engine->DeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(Buffer);

    // A header-sized read comes first to learn wTotalLength. For example, a wTotalLength of 200
    // makes the next read fetch 200 bytes.
    Status = GetDescriptor(Engine, DESCRIPTOR_RECIPIENT_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                           DESCRIPTOR_RETRIES, sizeof(USB_CONFIGURATION_DESCRIPTOR), &Buffer);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    USHORT TotalBytes = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(Buffer)->wTotalLength;
    FreeUsbBlock(Buffer);
    // Anything smaller than the header cannot hold the configuration descriptor that the walks
    // start from.
    if (TotalBytes < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    Status = GetDescriptor(Engine, DESCRIPTOR_RECIPIENT_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                           DESCRIPTOR_RETRIES, TotalBytes, &Buffer);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    /* Every walk of the copy is bounded by its own wTotalLength: a device
     * that now claims more than it sent would send the walks past the copy. */
    if (static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(Buffer)->wTotalLength != TotalBytes) {
        FreeUsbBlock(Buffer);
        return STATUS_DEVICE_DATA_ERROR;
    }
    Engine->ConfigurationDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(Buffer);

    // The results land in ManufacturerMatch and ProductMatch. A failed read ends bring-up before
    // the configuration is selected.
    Status = CheckStringDescriptor(Engine, Engine->DeviceDescriptor->iManufacturer, &Engine->ManufacturerMatch,
                                   DEVICE_VENDOR_STRING);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = CheckStringDescriptor(Engine, Engine->DeviceDescriptor->iProduct, &Engine->ProductMatch,
                                   DEVICE_VENDOR_STRING);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    return SelectConfiguration(Engine);
}
