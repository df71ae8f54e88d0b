/*
 * BusUrb.cpp - IOCTL_INTERNAL_USB_SUBMIT_URB on the device's PDO: the
 * gate, and the control URBs, each turned into the control transfer that
 * Windows' USB stack puts on the wire for it (setup packet built from the URB
 * function, the direction flag and RequestTypeReservedBits), with the
 * configuration and alternate-setting bookkeeping that hands out pipes.
 * Host code on the stand-in kernel. The dispatch routine runs at the
 * caller's IRQL (up to DISPATCH_LEVEL); control URBs run in the caller's
 * thread or on the bus thread, one at a time (ControlLock).
 */
#include "BusPrivate.h"

namespace tavik::usb {

namespace {

/* USBD_STATUS_PENDING from a transfer means: not answered, hold the URB. */
constexpr USBD_STATUS kHold = USBD_STATUS_PENDING;

// Bit 7 of bmRequestType. It is OR'd with a type and a recipient to form the first setup byte; for
// example, a class request to an interface that reads data gives 0x80 | 0x20 | 0x01 = 0xA1.
constexpr UCHAR kDirectionIn = 0x80;
constexpr UCHAR kTypeClass = 0x20;
constexpr UCHAR kTypeVendor = 0x40;
// Recipient codes fill the low bits of bmRequestType. Standard requests sent below, such as
// SET_INTERFACE and CLEAR_FEATURE, use a recipient alone and leave the type bits zero.
constexpr UCHAR kRecipientDevice = 0x00;
constexpr UCHAR kRecipientInterface = 0x01;
constexpr UCHAR kRecipientEndpoint = 0x02;
constexpr UCHAR kRecipientOther = 0x03;

/* One transfer on the default pipe; Bytes gets the data-stage bytes moved. */
USBD_STATUS Transfer(USB_BUS *Bus, const SetupPacket &Setup, PUCHAR Data, ULONG &Bytes)
{
    // The data span is sized by the setup packet's wLength, so the device never gets more room
    // than the client asked for. Data may be null when that length is zero.
    const ControlOutcome Outcome = Bus->Device.control(Setup, {Data, Setup.length});
    // Bytes is reported only on a successful outcome. Any other result leaves it at zero, and
    // callers write that zero back into TransferBufferLength.
    Bytes = Outcome.result == UsbResult::Ok ? Outcome.bytes : 0;
    // An unanswered request becomes a held URB only when the option asks for it. Otherwise
    // NoResponse is mapped to a USBD status like any other result.
    if (Outcome.result == UsbResult::NoResponse && Bus->Options.holdUnansweredControl)
        return kHold;
    return UsbdFromResult(Outcome.result);
}

// Used for setup-only requests (SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE), whose packets
// carry wLength 0, so the null buffer gives an empty span.
USBD_STATUS TransferNoData(USB_BUS *Bus, const SetupPacket &Setup)
{
    ULONG Bytes = 0;
    return Transfer(Bus, Setup, nullptr, Bytes);
}

/* A device URB's data stage: the buffer for up to 0xFFFF bytes (wLength). */
USBD_STATUS DataStage(PURB Urb, PVOID Buffer, PMDL Mdl, ULONG Length, PUCHAR *Data)
{
    *Data = UrbTransferBuffer(Urb, Buffer, Mdl);
    // wLength is 16 bits, so a length above 0xFFFF is refused here rather than cut short by the
    // USHORT cast later. A zero length needs no buffer; a non-zero one needs the buffer or MDL to
    // give an address.
    if (Length > 0xFFFF || (Length != 0 && *Data == nullptr))
        return USBD_STATUS_INVALID_PARAMETER;
    return USBD_STATUS_SUCCESS;
}

// wValue packs the descriptor type in its high byte and the index in its low byte, and wIndex
// carries the language ID. For example, type 2 with index 0 gives wValue 0x0200.
USBD_STATUS GetDescriptor(USB_BUS *Bus, PURB Urb, UCHAR Recipient)
{
    // Length is what the client says it laid out. Checking it before Request is read keeps every
    // field access inside that block.
    if (Urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
        return USBD_STATUS_INVALID_PARAMETER;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST &Request = Urb->UrbControlDescriptorRequest;
    PUCHAR Data = nullptr;
    USBD_STATUS Status = DataStage(Urb, Request.TransferBuffer, Request.TransferBufferMDL,
                                   Request.TransferBufferLength, &Data);
    if (!USBD_SUCCESS(Status))
        return Status;
    // The direction is always IN here, unlike VendorOrClass, which takes it from TransferFlags.
    const SetupPacket Setup{(UCHAR)(kDirectionIn | Recipient), USB_REQUEST_GET_DESCRIPTOR,
                            USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(Request.DescriptorType, Request.Index),
                            Request.LanguageId, (USHORT)Request.TransferBufferLength};
    ULONG Bytes = 0;
    Status = Transfer(Bus, Setup, Data, Bytes);
    // While the URB is held, the client's length stays as submitted. Otherwise it is replaced by
    // the bytes actually moved, which is 0 on failure.
    if (Status != kHold)
        Request.TransferBufferLength = Bytes;
    return Status;
}

// Type and Recipient come from the URB function, as chosen in RunControlFunction.
USBD_STATUS VendorOrClass(USB_BUS *Bus, PURB Urb, UCHAR Type, UCHAR Recipient)
{
    if (Urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
        return USBD_STATUS_INVALID_PARAMETER;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &Request = Urb->UrbControlVendorClassRequest;
    PUCHAR Data = nullptr;
    USBD_STATUS Status = DataStage(Urb, Request.TransferBuffer, Request.TransferBufferMDL,
                                   Request.TransferBufferLength, &Data);
    if (!USBD_SUCCESS(Status))
        return Status;
    // The direction comes from the transfer flags, not the function code. With IN clear and a
    // non-zero length, the buffer's bytes go to the device.
    const UCHAR Direction = (Request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? kDirectionIn : 0;
    // RequestTypeReservedBits are OR'd in unchanged, so any bits the client set there reach
    // bmRequestType as they are.
    const SetupPacket Setup{(UCHAR)(Direction | Type | Recipient | Request.RequestTypeReservedBits),
                            Request.Request, Request.Value, Request.Index,
                            (USHORT)Request.TransferBufferLength};
    ULONG Bytes = 0;
    Status = Transfer(Bus, Setup, Data, Bytes);
    // Same write-back rule as GetDescriptor: the length is left alone only while the URB is held.
    if (Status != kHold)
        Request.TransferBufferLength = Bytes;
    return Status;
}

/* ---- configuration ------------------------------------------------------- */

USBD_PIPE_HANDLE NewHandle(USB_BUS *Bus)
{
    /* Tokens that look like kernel addresses and are never reused. */
    const ULONG_PTR Serial = __atomic_add_fetch(&Bus->NextHandle, 1, __ATOMIC_RELAXED);
    // Shifting each serial left by four leaves the low four bits of every token zero and spaces
    // tokens 0x10 apart; serials 1 and 2 give tokens ending in 0x10 and 0x20. Configuration,
    // interface and pipe handles all draw from this one counter, so none of them repeat.
    return (USBD_PIPE_HANDLE)(0xFFFFB05000000000ull | (Serial << 4));
}

/* An interface of the configuration with the endpoint descriptors that
   follow it (up to the next interface descriptor). */
struct INTERFACE_LAYOUT {
    // Points into the configuration buffer given to FindInterface and is valid only while that
    // buffer lives.
    PUSB_INTERFACE_DESCRIPTOR Interface = nullptr;
    // These also point into that buffer, in descriptor order, which is the order FillInterface
    // turns them into pipes.
    std::vector<PUSB_ENDPOINT_DESCRIPTOR> Endpoints;
};

// The -1 arguments leave class, subclass and protocol unmatched, so only Number and Alternate pick
// the interface. Exactly bNumEndpoints endpoint descriptors must then follow it.
BOOLEAN FindInterface(PUSB_CONFIGURATION_DESCRIPTOR Config, UCHAR Number, UCHAR Alternate,
                      INTERFACE_LAYOUT *Layout)
{
    Layout->Interface = USBD_ParseConfigurationDescriptorEx(Config, Config, Number, Alternate, -1, -1, -1);
    // Cleared before any return, so a failed lookup never leaves the endpoints of an earlier
    // search in Layout.
    Layout->Endpoints.clear();
    if (Layout->Interface == nullptr)
        return FALSE;
    /* The descriptor comes from the client: walk it inside wTotalLength and
       stop at a malformed length. */
    PUCHAR At = (PUCHAR)Layout->Interface + Layout->Interface->bLength;
    // End is the first byte past wTotalLength. Each descriptor's size is checked against End - At
    // before it is read or skipped.
    PUCHAR End = (PUCHAR)Config + Config->wTotalLength;
    // The walk stops once bNumEndpoints endpoints are gathered, so later descriptors are not
    // looked at. With bNumEndpoints 0 the loop never runs and the interface gets no pipes.
    while (Layout->Endpoints.size() < Layout->Interface->bNumEndpoints) {
        auto Common = (PUSB_COMMON_DESCRIPTOR)At;
        // Fails when fewer bytes remain than a common header, when bLength is too small to move
        // forward (which would loop in place), when bLength runs past End, or when the next
        // interface begins before all endpoints are found.
        if (End - At < (LONG_PTR)sizeof(USB_COMMON_DESCRIPTOR) || Common->bLength < sizeof(USB_COMMON_DESCRIPTOR) ||
            Common->bLength > End - At || Common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
            return FALSE; /* fewer endpoints than bNumEndpoints */
        // Other descriptor types between endpoints are stepped over. So is an endpoint descriptor
        // shorter than the standard size, which is not counted.
        if (Common->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
            Common->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            Layout->Endpoints.push_back((PUSB_ENDPOINT_DESCRIPTOR)At);
        // The check above guarantees bLength is at least 2, so At always moves forward.
        At += Common->bLength;
    }
    return TRUE;
}

/* Fills an interface information block for its selection and makes the
   pipes that go with it. */
void FillInterface(USB_BUS *Bus, PUSBD_INTERFACE_INFORMATION Info, const INTERFACE_LAYOUT &Layout,
                   std::vector<std::unique_ptr<USB_PIPE>> &NewPipes)
{
    // Writes into the client's block, whose Length CheckInterfaceBlock already measured against
    // this endpoint count. Pipes[0] through Pipes[NumberOfPipes - 1] therefore lie inside it.
    const PUSB_INTERFACE_DESCRIPTOR Interface = Layout.Interface;
    Info->Class = Interface->bInterfaceClass;
    Info->SubClass = Interface->bInterfaceSubClass;
    Info->Protocol = Interface->bInterfaceProtocol;
    Info->Reserved = 0;
    // A fresh interface handle is made on every selection, including a reselection of the same
    // alternate.
    Info->InterfaceHandle = NewHandle(Bus);
    Info->NumberOfPipes = (ULONG)Layout.Endpoints.size();
    for (ULONG I = 0; I < Info->NumberOfPipes; ++I) {
        const PUSB_ENDPOINT_DESCRIPTOR Endpoint = Layout.Endpoints[I];
        USBD_PIPE_INFORMATION &Pipe = Info->Pipes[I];
        /* High-bandwidth endpoints carry 1 + bits 12..11 packets a microframe. */
        const USHORT PacketBytes = Endpoint->wMaxPacketSize & 0x7FF;
        // For wMaxPacketSize 0x1400, PacketBytes is 0x400 (1024) and Transactions is 1 + 2 = 3,
        // giving 3072. For 0x0040, the result is 64 × 1 = 64.
        const USHORT Transactions = 1 + ((Endpoint->wMaxPacketSize >> 11) & 3);
        Pipe.MaximumPacketSize = (USHORT)(PacketBytes * Transactions);
        Pipe.EndpointAddress = Endpoint->bEndpointAddress;
        Pipe.Interval = Endpoint->bInterval;
        // The low two bits of bmAttributes (control, isochronous, bulk, interrupt) match the
        // USBD_PIPE_TYPE values number for number.
        Pipe.PipeType = (USBD_PIPE_TYPE)(Endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        Pipe.PipeHandle = NewHandle(Bus);

        // The records stay private to this request until the caller moves them into Bus->Pipes
        // under Bus->Lock.
        auto Record = std::make_unique<USB_PIPE>();
        Record->Handle = Pipe.PipeHandle;
        Record->InterfaceNumber = Interface->bInterfaceNumber;
        Record->EndpointAddress = Pipe.EndpointAddress;
        Record->Interval = Pipe.Interval;
        Record->Type = Pipe.PipeType;
        Record->MaximumPacketSize = Pipe.MaximumPacketSize;
        // AbortPipe's TakeQueuedLocked takes queued IRPs from this list head.
        InitializeListHead(&Record->Queue);
        NewPipes.push_back(std::move(Record));
    }
}

/* Checks an interface information block the client laid out at Offset of
   the URB against the configuration; Layout gets the interface. */
USBD_STATUS CheckInterfaceBlock(PURB Urb, ULONG Offset, PUSB_CONFIGURATION_DESCRIPTOR Config,
                                INTERFACE_LAYOUT *Layout)
{
    // Every bound here is measured against the header's Length, counted from the start of the URB.
    const ULONG UrbBytes = Urb->UrbHeader.Length;
    // The fixed part up to Pipes must fit before InterfaceNumber and AlternateSetting are read
    // from it.
    if (Offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > UrbBytes)
        return USBD_STATUS_INVALID_PARAMETER;
    auto Info = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)Urb + Offset);
    if (!FindInterface(Config, Info->InterfaceNumber, Info->AlternateSetting, Layout))
        return USBD_STATUS_INVALID_PARAMETER;
    // Once the endpoint count is known, the block must hold that many pipe entries and must still
    // end inside the URB; an interface with two endpoints needs Length of at least
    // GET_USBD_INTERFACE_SIZE(2).
    if (Info->Length < GET_USBD_INTERFACE_SIZE(Layout->Endpoints.size()) || Offset + Info->Length > UrbBytes)
        return USBD_STATUS_INVALID_PARAMETER;
    return USBD_STATUS_SUCCESS;
}

/* Puts a configuration (none when Configuration is empty) in place of the
   current one; the transfers queued on the old pipes end as cancelled. */
void ReplaceConfiguration(USB_BUS *Bus, std::vector<std::unique_ptr<USB_PIPE>> NewPipes,
                          std::vector<UCHAR> Configuration, ULONG_PTR Handle)
{
    // IRPs taken from the old pipes are gathered under the spin lock and completed only after it
    // is released.
    std::vector<PIRP> Aborted;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    // -1 is passed here, where SelectInterface passes one interface number, because the whole
    // current pipe set is being replaced.
    RemovePipesLocked(Bus, -1, Aborted);
    for (auto &Pipe : NewPipes)
        Bus->Pipes.push_back(std::move(Pipe));
    // The bus owns this copy of the descriptor bytes, and SelectInterface later parses the copy
    // rather than any client buffer.
    Bus->Configuration = std::move(Configuration);
    Bus->ConfigurationHandle = Handle;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    CompleteUrbs(Bus, Aborted);
}

USBD_STATUS Deconfigure(USB_BUS *Bus, PURB Urb)
{
    // SET_CONFIGURATION with value 0 leaves the configured state.
    const USBD_STATUS Status = TransferNoData(Bus, {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0});
    // Unless the request is held, the local configuration is dropped even if the device failed the
    // request, and that failure status is still returned.
    if (Status == kHold)
        return Status;
    ReplaceConfiguration(Bus, {}, {}, 0);
    Urb->UrbSelectConfiguration.ConfigurationHandle = nullptr;
    return Status;
}

USBD_STATUS SelectConfiguration(USB_BUS *Bus, PURB Urb)
{
    const ULONG FirstInterface = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    // A URB that reaches only up to Interface is enough for the deconfigure form, which carries no
    // interface blocks.
    if (Urb->UrbHeader.Length < FirstInterface)
        return USBD_STATUS_INVALID_PARAMETER;
    PUSB_CONFIGURATION_DESCRIPTOR Config = Urb->UrbSelectConfiguration.ConfigurationDescriptor;
    if (Config == nullptr)
        return Deconfigure(Bus, Urb);
    // The header is checked before the walk, because wTotalLength bounds every later read and a
    // configuration with zero interfaces has nothing to select.
    if (Config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        Config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || Config->bNumInterfaces == 0)
        return USBD_STATUS_INVALID_PARAMETER;

    /* The client laid out one interface block per interface, each Length
       bytes long; check them all before anything reaches the device. */
    std::vector<INTERFACE_LAYOUT> Layouts(Config->bNumInterfaces);
    // Records where each block starts, so FillInterface can write results back into those same
    // blocks once the device has accepted.
    std::vector<ULONG> Offsets;
    ULONG Offset = FirstInterface;
    for (INTERFACE_LAYOUT &Layout : Layouts) {
        const USBD_STATUS Status = CheckInterfaceBlock(Urb, Offset, Config, &Layout);
        if (!USBD_SUCCESS(Status))
            return Status;
        Offsets.push_back(Offset);
        // Blocks lie back to back: a first block of Length 0x38 at offset F puts the second at F +
        // 0x38.
        Offset += ((PUSBD_INTERFACE_INFORMATION)((PUCHAR)Urb + Offset))->Length;
    }

    // The device is contacted only after every block has passed its checks, so a malformed URB
    // never changes the device's configuration.
    USBD_STATUS Status =
        TransferNoData(Bus, {0x00, USB_REQUEST_SET_CONFIGURATION, Config->bConfigurationValue, 0, 0});
    // SET_CONFIGURATION already puts alternate 0 in place, so only non-zero alternates get
    // SET_INTERFACE. Once Status is a failure, the remaining requests are skipped and that status
    // is returned.
    for (const INTERFACE_LAYOUT &Layout : Layouts) {
        if (!USBD_SUCCESS(Status) || Layout.Interface->bAlternateSetting == 0)
            continue;
        Status = TransferNoData(Bus, {kRecipientInterface, USB_REQUEST_SET_INTERFACE,
                                      Layout.Interface->bAlternateSetting, Layout.Interface->bInterfaceNumber, 0});
    }
    if (!USBD_SUCCESS(Status))
        return Status;

    // Handles and pipe records are made only after the device requests, so a rejected selection
    // leaves the old pipes untouched.
    std::vector<std::unique_ptr<USB_PIPE>> NewPipes;
    for (size_t I = 0; I < Layouts.size(); ++I)
        FillInterface(Bus, (PUSBD_INTERFACE_INFORMATION)((PUCHAR)Urb + Offsets[I]), Layouts[I], NewPipes);
    // Comes from the same counter as the pipe and interface handles, so it never equals any of
    // them.
    const USBD_CONFIGURATION_HANDLE Handle = NewHandle(Bus);
    ReplaceConfiguration(Bus, std::move(NewPipes),
                         std::vector<UCHAR>((PUCHAR)Config, (PUCHAR)Config + Config->wTotalLength),
                         (ULONG_PTR)Handle);
    // The client gets this handle. SelectInterface accepts it only while it matches
    // Bus->ConfigurationHandle.
    Urb->UrbSelectConfiguration.ConfigurationHandle = Handle;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS SelectInterface(USB_BUS *Bus, PURB Urb)
{
    const ULONG InterfaceOffset = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    if (Urb->UrbHeader.Length < InterfaceOffset + offsetof(USBD_INTERFACE_INFORMATION, Pipes))
        return USBD_STATUS_INVALID_PARAMETER;
    const ULONG_PTR Handle = (ULONG_PTR)Urb->UrbSelectInterface.ConfigurationHandle;
    std::vector<UCHAR> Configuration;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    // ReplaceConfiguration stores 0 when deconfiguring, so a zero handle never matches. Copying
    // under the lock lets the parse below run without holding it.
    if (Handle != 0 && Handle == Bus->ConfigurationHandle)
        Configuration = Bus->Configuration;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    // The copy is empty either when the handle is stale or unknown, or when no configuration is in
    // place.
    if (Configuration.empty())
        return USBD_STATUS_INVALID_PARAMETER;

    INTERFACE_LAYOUT Layout;
    const USBD_STATUS Checked = CheckInterfaceBlock(
        Urb, InterfaceOffset, (PUSB_CONFIGURATION_DESCRIPTOR)Configuration.data(), &Layout);
    if (!USBD_SUCCESS(Checked))
        return Checked;
    PUSBD_INTERFACE_INFORMATION Info = &Urb->UrbSelectInterface.Interface;
    // SET_INTERFACE is sent here even for alternate 0, unlike in SelectConfiguration.
    const USBD_STATUS Status = TransferNoData(
        Bus, {kRecipientInterface, USB_REQUEST_SET_INTERFACE, Info->AlternateSetting, Info->InterfaceNumber, 0});
    if (!USBD_SUCCESS(Status))
        return Status;

    std::vector<std::unique_ptr<USB_PIPE>> NewPipes;
    FillInterface(Bus, Info, Layout, NewPipes);
    std::vector<PIRP> Aborted;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    // Checked again because a configuration change may have happened since the snapshot. If it
    // did, the new records are not installed and are destroyed with NewPipes.
    if (Bus->ConfigurationHandle == Handle) {
        // Only the pipes of this interface number are replaced; the other interfaces keep theirs.
        RemovePipesLocked(Bus, Info->InterfaceNumber, Aborted);
        for (auto &Pipe : NewPipes)
            Bus->Pipes.push_back(std::move(Pipe));
    }
    KeReleaseSpinLock(&Bus->Lock, Irql);
    CompleteUrbs(Bus, Aborted);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS ResetPipe(USB_BUS *Bus, PURB Urb)
{
    // A Length that reaches Reserved covers the header and PipeHandle.
    if (Urb->UrbHeader.Length < offsetof(struct _URB_PIPE_REQUEST, Reserved))
        return USBD_STATUS_INVALID_PARAMETER;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    // Type and endpoint are copied under the lock so the transfer below runs without holding the
    // spin lock.
    USB_PIPE *Pipe = FindPipeLocked(Bus, Urb->UrbPipeRequest.PipeHandle);
    const bool Found = Pipe != nullptr;
    const USBD_PIPE_TYPE Type = Found ? Pipe->Type : UsbdPipeTypeControl;
    const UCHAR Endpoint = Found ? Pipe->EndpointAddress : 0;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (!Found)
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    /* Isochronous endpoints never halt: the stack resets its own state of
       the pipe and sends nothing. Others get CLEAR_FEATURE(ENDPOINT_HALT). */
    if (Type == UsbdPipeTypeIsochronous)
        return USBD_STATUS_SUCCESS;
    // wValue is the ENDPOINT_HALT feature selector and wIndex the endpoint address, for example
    // 0x81 for IN endpoint 1.
    return TransferNoData(Bus, {kRecipientEndpoint, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                                Endpoint, 0});
}

/* ABORT_PIPE ends the pipe's queued transfers as cancelled, at once. */
NTSTATUS AbortPipe(USB_BUS *Bus, PIRP Irp, PURB Urb)
{
    // The abort URB is completed right here through FailUrb, on success as well as on failure.
    if (Urb->UrbHeader.Length < offsetof(struct _URB_PIPE_REQUEST, Reserved))
        return FailUrb(Bus, Irp, USBD_STATUS_INVALID_PARAMETER);
    std::vector<PIRP> Aborted;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    USB_PIPE *Pipe = FindPipeLocked(Bus, Urb->UrbPipeRequest.PipeHandle);
    // With an unknown handle nothing is taken, and the abort reports INVALID_PIPE_HANDLE.
    if (Pipe != nullptr)
        TakeQueuedLocked(&Pipe->Queue, Aborted);
    // Each taken URB gets its CANCELED status while the lock is held; its IRP is completed only
    // after release.
    for (PIRP Taken : Aborted)
        FinishQueuedUrb(Taken, USBD_STATUS_CANCELED);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    CompleteUrbs(Bus, Aborted);
    return FailUrb(Bus, Irp, Pipe != nullptr ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PIPE_HANDLE);
}

/* Whether the PDO stands for the device on the port now. */
USBD_STATUS GateLocked(USB_BUS *Bus, NODE_EXTENSION *Node)
{
    // Fails when the device is unplugged, when this PDO is not the current device's (for example
    // one left from before a replug), or when PnP has removed or surprise-removed it.
    if (!Bus->Connected || Node->Self != Bus->DevicePdo || Node->PnpState == NODE_PNP_STATE::SurpriseRemoved ||
        Node->PnpState == NODE_PNP_STATE::Removed)
        return USBD_STATUS_DEVICE_GONE;
    return USBD_STATUS_SUCCESS;
}

// Lists the functions that go through the serialized control path. Isochronous transfers and
// ABORT_PIPE are routed before this check, and every other function is rejected.
BOOLEAN IsControlFunction(USHORT Function)
{
    switch (Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
        return TRUE;
    default:
        return FALSE;
    }
}

// Maps each control function to its handler, together with the request type and recipient that
// function implies.
USBD_STATUS RunControlFunction(USB_BUS *Bus, PURB Urb)
{
    switch (Urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(Bus, Urb);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(Bus, Urb);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return ResetPipe(Bus, Urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return GetDescriptor(Bus, Urb, kRecipientDevice);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: return GetDescriptor(Bus, Urb, kRecipientInterface);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: return GetDescriptor(Bus, Urb, kRecipientEndpoint);
    case URB_FUNCTION_CLASS_DEVICE: return VendorOrClass(Bus, Urb, kTypeClass, kRecipientDevice);
    case URB_FUNCTION_CLASS_INTERFACE: return VendorOrClass(Bus, Urb, kTypeClass, kRecipientInterface);
    case URB_FUNCTION_CLASS_ENDPOINT: return VendorOrClass(Bus, Urb, kTypeClass, kRecipientEndpoint);
    case URB_FUNCTION_CLASS_OTHER: return VendorOrClass(Bus, Urb, kTypeClass, kRecipientOther);
    case URB_FUNCTION_VENDOR_DEVICE: return VendorOrClass(Bus, Urb, kTypeVendor, kRecipientDevice);
    case URB_FUNCTION_VENDOR_INTERFACE: return VendorOrClass(Bus, Urb, kTypeVendor, kRecipientInterface);
    case URB_FUNCTION_VENDOR_ENDPOINT: return VendorOrClass(Bus, Urb, kTypeVendor, kRecipientEndpoint);
    case URB_FUNCTION_VENDOR_OTHER: return VendorOrClass(Bus, Urb, kTypeVendor, kRecipientOther);
    default: return USBD_STATUS_INVALID_URB_FUNCTION;
    }
}

} // namespace

// Returns FALSE only when the URB is held, leaving its IRP for the caller to queue. TRUE means
// FinishUrb has recorded the result.
BOOLEAN RunControlUrb(USB_BUS *Bus, PIRP Irp)
{
    // The node comes from the IRP's own stack location, so the gate is checked against the PDO the
    // URB was sent to.
    NODE_EXTENSION *Node = NodeOf(IoGetCurrentIrpStackLocation(Irp)->DeviceObject);
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    USBD_STATUS Status = GateLocked(Bus, Node);
    // The gate is checked again here because a deferred URB can run later, after an unplug or a
    // power change. A device out of D0 gets the status set in the options.
    if (USBD_SUCCESS(Status) && Bus->DevicePower != PowerDeviceD0)
        Status = Bus->Options.suspendedStatus;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (USBD_SUCCESS(Status))
        Status = RunControlFunction(Bus, UrbOf(Irp));
    if (Status == kHold)
        return FALSE;
    FinishUrb(Irp, Status);
    return TRUE;
}

NTSTATUS DevicePdoInternalControl(NODE_EXTENSION *Node, PIRP Irp)
{
    USB_BUS *Bus = Node->Bus;
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PURB Urb = UrbOf(Irp);
    // Other IOCTLs, or a missing URB, end with an NTSTATUS alone, since there is no URB status to
    // set.
    if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB || Urb == nullptr) {
        const NTSTATUS Status = Urb == nullptr ? STATUS_INVALID_PARAMETER : STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Status = Status;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return Status;
    }
    // The header must fit before Function is read.
    if (Urb->UrbHeader.Length < sizeof(struct _URB_HEADER))
        return FailUrb(Bus, Irp, USBD_STATUS_INVALID_PARAMETER);

    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    // Checked before the function is routed, so isochronous and abort URBs also get DEVICE_GONE.
    const USBD_STATUS Gate = GateLocked(Bus, Node);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (!USBD_SUCCESS(Gate))
        return FailUrb(Bus, Irp, Gate);

    const USHORT Function = Urb->UrbHeader.Function;
    if (Function == URB_FUNCTION_ISOCH_TRANSFER)
        return SubmitIsochronous(Bus, Irp, Urb);
    if (Function == URB_FUNCTION_ABORT_PIPE)
        return AbortPipe(Bus, Irp, Urb);
    if (!IsControlFunction(Function))
        return FailUrb(Bus, Irp, USBD_STATUS_INVALID_URB_FUNCTION);
    // Marked PENDING before the URB is queued or run, so its status reads PENDING until FinishUrb
    // sets the result.
    Urb->UrbHeader.Status = USBD_STATUS_PENDING;
    if (Bus->Options.controlCompletion == ControlCompletion::Deferred)
        return QueueControl(Bus, Irp, FALSE);

    BOOLEAN Answered;
    {
        // Serializes use of the default pipe. Because the mutex is recursive, a thread that
        // already holds it can take it again without deadlocking.
        std::lock_guard<std::recursive_mutex> DefaultPipe(Bus->ControlLock);
        Answered = RunControlUrb(Bus, Irp);
    }
    // A held URB moves to the queue instead of being completed.
    if (!Answered)
        return QueueControl(Bus, Irp, TRUE);
    // The status is read before CompleteUrb hands the IRP back, after which it must not be
    // touched.
    const NTSTATUS Status = Irp->IoStatus.Status;
    CompleteUrb(Bus, Irp, FALSE);
    return Status;
}

} // namespace tavik::usb
