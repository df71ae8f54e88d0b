/*
 * PcKs.cpp - kernel streaming on an adapter's FDO: the creation of filters
 * and pins from IRP_MJ_CREATE, the routing of KS device controls (property,
 * event enable and disable) to the object behind a file object, cleanup and
 * close, the filter object with its enabled events, and the request helpers
 * the ports share.
 *
 * Kernel mode, PASSIVE_LEVEL, in the requesting thread (for a user program,
 * attached to its process). KS controls are METHOD_NEITHER: the request and
 * the value are the caller's buffers, copied in and out here, through the
 * validating copy routines when the caller is a user program.
 *
 * Names. A filter is opened as "\<subdevice>". A pin is opened either
 * relative to its filter's file object as "[\]{KSNAME_Pin}\<connect>", or,
 * by a client that opens by path only (a user program of the machine), as
 * "\<subdevice>\{KSNAME_Pin}\<connect>"; <connect> is the KSPIN_CONNECT with
 * its data format, as raw bytes.
 */
#include "PcPrivate.h"

namespace {

/* Larger requests are refused rather than copied. */
constexpr ULONG MaxRequestBytes = 1u << 20;

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* The object behind a file object, if it is one of this device's. */
CPcKsObject *ObjectOf(PC_DEVICE *Device, PFILE_OBJECT File)
{
    if (File == nullptr || File->FsContext == nullptr)
        return nullptr;
    CPcKsObject *Found = nullptr;
    PcMutexAcquire(&Device->Lock);
    // FsContext is only compared, as a pointer, against this device's object list and is never
    // dereferenced first. A file object of another driver or of a closed object therefore yields
    // nullptr. Both FsContext and the object's own FileObject must match.
    for (PLIST_ENTRY Entry = Device->Objects.Flink; Entry != &Device->Objects; Entry = Entry->Flink) {
        CPcKsObject *Object = CONTAINING_RECORD(Entry, decltype(CPcKsObject::DeviceLink), Link)->Object;
        if (Object == File->FsContext && Object->FileObject == File) {
            Found = Object;
            break;
        }
    }
    PcMutexRelease(&Device->Lock);
    return Found;
}

/* Splits off the next "\"-separated component (a leading "\" skipped). */
bool NextComponent(const WCHAR *&Cursor, const WCHAR *End, UNICODE_STRING *Component)
{
    // For example, on "\Wave\{pin}\..." the first call yields "Wave" and leaves Cursor on the
    // backslash before the pin component. Returns false for an empty component, as at End or on a
    // doubled backslash.
    if (Cursor < End && *Cursor == u'\\')
        ++Cursor;
    const WCHAR *Start = Cursor;
    while (Cursor < End && *Cursor != u'\\')
        ++Cursor;
    Component->Buffer = (PWSTR)Start;
    // The length is in bytes and is truncated to USHORT.
    Component->Length = (USHORT)((Cursor - Start) * sizeof(WCHAR));
    Component->MaximumLength = Component->Length;
    return Cursor > Start;
}

NTSTATUS CreatePin(PC_DEVICE *Device, CPcPort *Port, PFILE_OBJECT File, const WCHAR *Cursor, const WCHAR *End,
                   PIRP Irp)
{
    UNICODE_STRING Component;
    UNICODE_STRING PinName;
    RtlInitUnicodeString(&PinName, KSSTRING_Pin);
    // The pin component is matched case-insensitively and must be followed by a backslash.
    // Everything after that backslash is the connect request.
    if (!NextComponent(Cursor, End, &Component) || !RtlEqualUnicodeString(&Component, &PinName, TRUE) ||
        Cursor >= End || *Cursor != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    ++Cursor;
    // The remaining characters are taken as raw bytes: N characters left give 2N bytes, which must
    // hold at least a KSPIN_CONNECT and a KSDATAFORMAT.
    ULONG Bytes = (ULONG)((End - Cursor) * sizeof(WCHAR));
    if (Bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
        return STATUS_INVALID_PARAMETER;
    /* The name's buffer has no alignment to speak of: the request is used
       from an aligned copy. */
    auto Connect = (PKSPIN_CONNECT)ExAllocatePoolWithTag(NonPagedPoolNx, Bytes, PcTagRequest);
    if (Connect == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(Connect, Cursor, Bytes);
    CPcKsObject *Pin = nullptr;
    // The copy is freed as soon as CreatePin returns, so the port must copy anything from the
    // request that it keeps.
    NTSTATUS Status = Port->CreatePin(Device, File, Connect, Bytes, Irp, &Pin);
    ExFreePoolWithTag(Connect, PcTagRequest);
    // Only a successfully created pin is attached, which makes it reachable through its file
    // object.
    if (NT_SUCCESS(Status))
        PcKsAttachObject(Pin);
    return Status;
}

} // namespace

/* ---- request helpers ------------------------------------------------------- */

NTSTATUS PcReturnValue(PC_PROPERTY &Request, const void *Data, ULONG Bytes)
{
    // A ValueBytes of 0 is a size query: it reports the size needed with STATUS_BUFFER_OVERFLOW
    // and copies nothing. For an 8-byte value, ValueBytes 0 sets ValueReturned to 8. ValueBytes 4
    // fails with STATUS_BUFFER_TOO_SMALL and leaves ValueReturned unchanged.
    if (Request.ValueBytes == 0) {
        Request.ValueReturned = Bytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request.ValueBytes < Bytes)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(Request.Value, Data, Bytes);
    Request.ValueReturned = Bytes;
    return STATUS_SUCCESS;
}

// Copies a caller's buffer into non-paged pool. Zero bytes succeed with *Copy left nullptr. The
// copy is released with PcFreeCapture.
NTSTATUS PcCaptureBuffer(PIRP Irp, const void *Source, ULONG Bytes, PVOID *Copy)
{
    *Copy = nullptr;
    if (Bytes == 0)
        return STATUS_SUCCESS;
    if (Source == nullptr)
        return STATUS_INVALID_USER_BUFFER;
    // A request above 1 MiB (1048576 bytes) is refused before any allocation.
    if (Bytes > MaxRequestBytes)
        return STATUS_INVALID_BUFFER_SIZE;
    PVOID Buffer = ExAllocatePoolWithTag(NonPagedPoolNx, Bytes, PcTagRequest);
    if (Buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS Status = STATUS_SUCCESS;
    // A user-mode requester's buffer is copied through MmCopyFromUserAddress, which returns a
    // failure status on a bad address. A kernel caller's pointer is copied directly.
    if (Irp->RequestorMode == UserMode)
        Status = MmCopyFromUserAddress(Buffer, (PVOID)Source, Bytes);
    else
        memcpy(Buffer, Source, Bytes);
    if (!NT_SUCCESS(Status)) {
        ExFreePoolWithTag(Buffer, PcTagRequest);
        return Status;
    }
    *Copy = Buffer;
    return STATUS_SUCCESS;
}

// The output counterpart of PcCaptureBuffer: Destination is the caller's original buffer and Copy
// is the pool copy.
NTSTATUS PcReturnBuffer(PIRP Irp, PVOID Destination, const void *Copy, ULONG Bytes)
{
    if (Bytes == 0)
        return STATUS_SUCCESS;
    if (Irp->RequestorMode == UserMode)
        return MmCopyToUserAddress(Destination, Copy, Bytes);
    memcpy(Destination, Copy, Bytes);
    return STATUS_SUCCESS;
}

void PcFreeCapture(PVOID Copy)
{
    if (Copy != nullptr)
        ExFreePoolWithTag(Copy, PcTagRequest);
}

const PCPROPERTY_ITEM *PcFindPropertyItem(const PCAUTOMATION_TABLE *Table, const GUID &Set, ULONG Id)
{
    // Items are stepped by the table's PropertyItemSize, which may exceed sizeof(PCPROPERTY_ITEM);
    // a smaller size rejects the whole table. For example, with an item size of 48, item 2 starts
    // 96 bytes in.
    if (Table == nullptr || Table->Properties == nullptr || Table->PropertyItemSize < sizeof(PCPROPERTY_ITEM))
        return nullptr;
    for (ULONG I = 0; I < Table->PropertyCount; ++I) {
        auto Item = (const PCPROPERTY_ITEM *)((const UCHAR *)Table->Properties + (SIZE_T)I * Table->PropertyItemSize);
        // Items without a Set never match, and the first item matching both set and id wins.
        if (Item->Set != nullptr && *Item->Set == Set && Item->Id == Id)
            return Item;
    }
    return nullptr;
}

const PCEVENT_ITEM *PcFindEventItem(const PCAUTOMATION_TABLE *Table, const GUID &Set, ULONG Id)
{
    // The same walk as PcFindPropertyItem, over the event items and EventItemSize.
    if (Table == nullptr || Table->Events == nullptr || Table->EventItemSize < sizeof(PCEVENT_ITEM))
        return nullptr;
    for (ULONG I = 0; I < Table->EventCount; ++I) {
        auto Item = (const PCEVENT_ITEM *)((const UCHAR *)Table->Events + (SIZE_T)I * Table->EventItemSize);
        if (Item->Set != nullptr && *Item->Set == Set && Item->Id == Id)
            return Item;
    }
    return nullptr;
}

NTSTATUS PcCallPropertyHandler(const PCPROPERTY_ITEM *Item, PUNKNOWN MajorTarget, PUNKNOWN MinorTarget, ULONG Node,
                               PC_PROPERTY &Request, ULONG InstanceOffset)
{
    ULONG Verb = Request.Verb();
    if (Item->Handler == nullptr)
        return STATUS_NOT_FOUND;
    // The verb must be one the item declares in Flags. For example, a GET against a SET-only item
    // fails without calling the handler.
    if ((Item->Flags & Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)) == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    PCPROPERTY_REQUEST Pc{};
    Pc.MajorTarget = MajorTarget;
    Pc.MinorTarget = MinorTarget;
    Pc.Node = Node;
    Pc.PropertyItem = Item;
    Pc.Verb = Verb;
    // The instance is whatever follows InstanceOffset in the captured request. For example,
    // InputBytes 24 with offset 20 gives a 4-byte instance, and InputBytes of 20 or less gives
    // none.
    Pc.InstanceSize = Request.InputBytes > InstanceOffset ? Request.InputBytes - InstanceOffset : 0;
    Pc.Instance = Pc.InstanceSize != 0 ? (PUCHAR)Request.Property + InstanceOffset : nullptr;
    Pc.ValueSize = Request.ValueBytes;
    Pc.Value = Request.ValueBytes != 0 ? Request.Value : nullptr;
    Pc.Irp = Request.Irp;
    NTSTATUS Status = Item->Handler(&Pc);
    // Through ValueSize, the handler reports the bytes it wrote, or on STATUS_BUFFER_OVERFLOW the
    // bytes it needs.
    if (NT_SUCCESS(Status) || Status == STATUS_BUFFER_OVERFLOW)
        Request.ValueReturned = Pc.ValueSize;
    return Status;
}

/* ---- KS objects -------------------------------------------------------------- */

CPcKsObject::CPcKsObject(PC_KS_KIND Kind, PC_DEVICE *Device, CPcPort *Port, PFILE_OBJECT FileObject)
    : Signature(PcKsObjectSignature), Kind(Kind), Device(Device), Port(Port), FileObject(FileObject)
{
    // PcKsAttachObject uses DeviceLink to put this object on the device's Objects list. The port
    // reference taken here is held until the destructor.
    InitializeListHead(&DeviceLink.Link);
    DeviceLink.Object = this;
    Port->ReferencePort();
}

CPcKsObject::~CPcKsObject()
{
    // Clearing the signature marks the memory as no longer a live object. CloseObject balances the
    // port's OpenObject and comes before the reference is released.
    Signature = 0;
    Port->CloseObject();
    Port->ReleasePort();
}

void PcKsAttachObject(CPcKsObject *Object)
{
    PC_DEVICE *Device = Object->Device;
    PcMutexAcquire(&Device->Lock);
    InsertTailList(&Device->Objects, &Object->DeviceLink.Link);
    Device->ObjectCount++;
    PcMutexRelease(&Device->Lock);
    // FsContext is set after the insertion, and ObjectOf needs both, so the object is found only
    // once it is fully attached. ObjectCount feeds the PnP query veto.
    Object->FileObject->FsContext = Object;
}

CPcFilter::CPcFilter(PC_DEVICE *Device, CPcPort *Port, PFILE_OBJECT FileObject)
    : CPcKsObject(PC_KS_KIND::Filter, Device, Port, FileObject)
{
    InitializeListHead(&m_Events);
    PcMutexInitialize(&m_Lock);
}

CPcFilter::~CPcFilter()
{
    // Any event still enabled when the filter is deleted is disabled here.
    Cleanup();
}

NTSTATUS CPcFilter::Property(PC_PROPERTY &Request)
{
    return Port->FilterProperty(Request);
}

NTSTATUS CPcFilter::EnableEvent(PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG InputBytes = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutputBytes = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The request must hold at least a KSEVENT.
    if (InputBytes < sizeof(KSEVENT))
        return STATUS_INVALID_BUFFER_SIZE;
    PKSEVENT Event = nullptr;
    PKSEVENTDATA Data = nullptr;
    PC_EVENT_ENTRY *Entry = nullptr;
    PKEVENT Signal = nullptr;
    const PCFILTER_DESCRIPTOR *Descriptor = Port->Descriptor();
    const PCAUTOMATION_TABLE *Table = Descriptor->AutomationTable;
    const PCEVENT_ITEM *Item = nullptr;
    ULONG Node = PCFILTER_NODE;
    PCEVENT_REQUEST Pc{};
    // Every buffer and reference taken from here on is released at Exit. A step that hands one
    // over to the event entry sets its local to nullptr.
    NTSTATUS Status = PcCaptureBuffer(Irp, Stack->Parameters.DeviceIoControl.Type3InputBuffer, InputBytes,
                                      (PVOID *)&Event);
    if (!NT_SUCCESS(Status))
        goto Exit;
    if (Event->Flags & KSEVENT_TYPE_TOPOLOGY) {
        // A topology event names its node in a KSE_NODE. A request too short for one gets
        // NodeCount, which the range check then rejects. The node's automation table, found by
        // stepping with NodeSize, replaces the filter's.
        Node = InputBytes >= sizeof(KSE_NODE) ? ((PKSE_NODE)Event)->NodeId : Descriptor->NodeCount;
        if (Node >= Descriptor->NodeCount) {
            Status = STATUS_INVALID_PARAMETER;
            goto Exit;
        }
        Table = ((const PCNODE_DESCRIPTOR *)((const UCHAR *)Descriptor->Nodes + (SIZE_T)Node * Descriptor->NodeSize))
                    ->AutomationTable;
    }
    Item = PcFindEventItem(Table, Event->Set, Event->Id);
    if (Item == nullptr) {
        Status = STATUS_NOT_FOUND;
        goto Exit;
    }
    Pc.MajorTarget = Port->MajorTarget();
    Pc.Node = Node;
    Pc.EventItem = Item;
    Pc.Irp = Irp;
    // Basic support only asks whether the event exists, and an item without a handler answers yes.
    if (Event->Flags & KSEVENT_TYPE_BASICSUPPORT) {
        Pc.Verb = PCEVENT_VERB_SUPPORT;
        Status = Item->Handler != nullptr ? Item->Handler(&Pc) : STATUS_SUCCESS;
        goto Exit;
    }
    if (!(Event->Flags & (KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT))) {
        Status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    // The output buffer holds the client's KSEVENTDATA, and its address later identifies the event
    // in DisableEvent.
    if (OutputBytes < sizeof(KSEVENTDATA)) {
        Status = STATUS_INVALID_BUFFER_SIZE;
        goto Exit;
    }
    Status = PcCaptureBuffer(Irp, Irp->UserBuffer, sizeof(KSEVENTDATA), (PVOID *)&Data);
    if (!NT_SUCCESS(Status))
        goto Exit;
    /* The audio engine waits on event handles; nothing here uses the other
       notification kinds. */
    if (Data->NotificationType != KSEVENTF_EVENT_HANDLE) {
        Status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    // The handle is resolved in the requester's mode, so a user program's handle is checked for
    // EVENT_MODIFY_STATE access.
    Status = ObReferenceObjectByHandle(Data->EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                       Irp->RequestorMode, (PVOID *)&Signal, nullptr);
    if (!NT_SUCCESS(Status))
        goto Exit;
    Entry = (PC_EVENT_ENTRY *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PC_EVENT_ENTRY), PcTagEvent);
    if (Entry == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(Entry, sizeof(*Entry));
    Entry->Signature = PcEventSignature;
    InitializeListHead(&Entry->Entry.ListEntry);
    Entry->Item.EventId = Event->Id;
    Entry->Data = *Data;
    Entry->Entry.Object = this;
    Entry->Entry.EventData = &Entry->Data;
    Entry->Entry.NotificationType = KSEVENTF_EVENT_HANDLE;
    Entry->Entry.EventItem = &Entry->Item;
    Entry->Entry.FileObject = FileObject;
    Entry->Entry.Flags = Event->Flags;
    Entry->Set = Event->Set;
    Entry->NodeEvent = Node != PCFILTER_NODE;
    Entry->NodeId = Node;
    // A filter event counts as a pin event when the request is long enough to be a KSE_PIN. The
    // pin id must be below the descriptor's PinCount.
    if (!Entry->NodeEvent && InputBytes >= sizeof(KSE_PIN)) {
        Entry->PinEvent = TRUE;
        Entry->PinId = ((PKSE_PIN)Event)->PinId;
        if (Entry->PinId >= Descriptor->PinCount) {
            Status = STATUS_INVALID_PARAMETER;
            goto Exit;
        }
    }
    Entry->Event = Signal;
    Entry->ClientEventData = Irp->UserBuffer;
    Entry->PcItem = Item;
    Pc.Verb = PCEVENT_VERB_ADD;
    Pc.EventEntry = &Entry->Entry;
    // With a handler, the miniport adds the entry itself. Without one, the port's own event list
    // takes it.
    if (Item->Handler != nullptr)
        Status = Item->Handler(&Pc);
    else
        Port->AddEventToEventList(&Entry->Entry);
    // On failure the entry is taken back out of the port's list before Exit frees it.
    if (!NT_SUCCESS(Status)) {
        Port->RemoveEventEntry(Entry);
        goto Exit;
    }
    PcMutexAcquire(&m_Lock);
    InsertTailList(&m_Events, &Entry->FilterLink);
    PcMutexRelease(&m_Lock);
    // Ownership of Entry and of the event reference passes to m_Events, and nulling the locals
    // keeps Exit from releasing them.
    Entry = nullptr;
    Signal = nullptr;

Exit:
    if (Entry != nullptr)
        ExFreePoolWithTag(Entry, PcTagEvent);
    if (Signal != nullptr)
        ObDereferenceObject(Signal);
    PcFreeCapture(Data);
    PcFreeCapture(Event);
    return Status;
}

// Disables one entry that is already off m_Events. The handler sees the remove verb (Irp is
// nullptr when Cleanup is the caller), then the port drops the entry, and the event reference from
// EnableEvent is released.
void CPcFilter::DisableEntry(PC_EVENT_ENTRY *Entry, PIRP Irp)
{
    if (Entry->PcItem->Handler != nullptr) {
        PCEVENT_REQUEST Pc{};
        Pc.MajorTarget = Port->MajorTarget();
        Pc.Node = Entry->NodeEvent ? Entry->NodeId : PCFILTER_NODE;
        Pc.EventItem = Entry->PcItem;
        Pc.EventEntry = &Entry->Entry;
        Pc.Verb = PCEVENT_VERB_REMOVE;
        Pc.Irp = Irp;
        Entry->PcItem->Handler(&Pc);
    }
    Port->RemoveEventEntry(Entry);
    ObDereferenceObject(Entry->Event);
    Entry->Signature = 0;
    ExFreePoolWithTag(Entry, PcTagEvent);
}

NTSTATUS CPcFilter::DisableEvent(PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID Identity = Stack->Parameters.DeviceIoControl.Type3InputBuffer;
    ULONG InputBytes = Stack->Parameters.DeviceIoControl.InputBufferLength;
    // A request with no identity and no input disables every event of this filter.
    if (Identity == nullptr && InputBytes == 0) {
        Cleanup(); /* all of this file object's events */
        return STATUS_SUCCESS;
    }
    if (InputBytes < sizeof(KSEVENTDATA))
        return STATUS_INVALID_BUFFER_SIZE;
    PC_EVENT_ENTRY *Found = nullptr;
    PcMutexAcquire(&m_Lock);
    for (PLIST_ENTRY Link = m_Events.Flink; Link != &m_Events; Link = Link->Flink) {
        auto Entry = CONTAINING_RECORD(Link, PC_EVENT_ENTRY, FilterLink);
        // The identity is the KSEVENTDATA address the client gave as output when enabling, which
        // EnableEvent stored in ClientEventData.
        if (Entry->ClientEventData == Identity) {
            Found = Entry;
            // The entry is unlinked under the lock and disabled only after the lock is dropped. A
            // concurrent Cleanup therefore cannot take the same entry, and the handler runs
            // without m_Lock held.
            RemoveEntryList(&Entry->FilterLink);
            break;
        }
    }
    PcMutexRelease(&m_Lock);
    // An address that matches no enabled event fails with STATUS_UNSUCCESSFUL.
    if (Found == nullptr)
        return STATUS_UNSUCCESSFUL;
    DisableEntry(Found, Irp);
    return STATUS_SUCCESS;
}

void CPcFilter::Cleanup()
{
    // Takes one entry per hold of the lock and disables it outside the lock, repeating until the
    // list is empty.
    for (;;) {
        PC_EVENT_ENTRY *Entry = nullptr;
        PcMutexAcquire(&m_Lock);
        if (!IsListEmpty(&m_Events))
            Entry = CONTAINING_RECORD(RemoveHeadList(&m_Events), PC_EVENT_ENTRY, FilterLink);
        PcMutexRelease(&m_Lock);
        if (Entry == nullptr)
            return;
        DisableEntry(Entry, nullptr);
    }
}

/* ---- dispatch ------------------------------------------------------------------ */

NTSTATUS PcKsCreate(PC_DEVICE *Device, PIRP Irp)
{
    PAGED_CODE();
    PFILE_OBJECT File = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (File == nullptr)
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    const WCHAR *Cursor = File->FileName.Buffer;
    const WCHAR *End = Cursor + File->FileName.Length / sizeof(WCHAR);

    /* A pin relative to an open filter. */
    if (File->RelatedFileObject != nullptr) {
        // The related file object must be one of this device's filters; a pin cannot be opened
        // relative to another pin.
        CPcKsObject *Parent = ObjectOf(Device, File->RelatedFileObject);
        if (Parent == nullptr || Parent->Kind != PC_KS_KIND::Filter)
            return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
        // A pin opened relative to a filter uses that filter's port.
        return Complete(Irp, CreatePin(Device, Parent->Port, File, Cursor, End, Irp));
    }

    UNICODE_STRING Name;
    if (!NextComponent(Cursor, End, &Name))
        return Complete(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
    CPcPort *Port = nullptr;
    // Lookup and reference happen under the device mutex, so the port stays alive even if the
    // subdevice is unregistered before the port is used. The reference is dropped at the end,
    // since each created object holds its own.
    PcMutexAcquire(&Device->Lock);
    PC_SUBDEVICE *Subdevice = PcFindSubdeviceByNameLocked(Device, &Name);
    if (Subdevice != nullptr) {
        Port = Subdevice->Port;
        Port->ReferencePort();
    }
    PcMutexRelease(&Device->Lock);
    if (Port == nullptr)
        return Complete(Irp, STATUS_OBJECT_NAME_NOT_FOUND);

    NTSTATUS Status;
    // Anything left after the subdevice name makes this a pin opened by path.
    if (Cursor < End) {
        Status = CreatePin(Device, Port, File, Cursor, End, Irp);
    } else {
        // CloseObject balances OpenObject, either in the object's destructor or below when
        // allocation fails.
        Status = Port->OpenObject();
        if (NT_SUCCESS(Status)) {
            Port->RefreshDescriptor();
            auto Filter = new (NonPagedPoolNx, PcTagObject) CPcFilter(Device, Port, File);
            if (Filter != nullptr) {
                PcKsAttachObject(Filter);
            } else {
                Port->CloseObject();
                Status = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
    }
    Port->ReleasePort();
    return Complete(Irp, Status);
}

NTSTATUS PcKsDeviceControl(PC_DEVICE *Device, PIRP Irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    CPcKsObject *Object = ObjectOf(Device, Stack->FileObject);
    if (Object == nullptr)
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY: {
        ULONG InputBytes = Stack->Parameters.DeviceIoControl.InputBufferLength;
        if (InputBytes < sizeof(KSPROPERTY))
            return Complete(Irp, STATUS_INVALID_BUFFER_SIZE);
        PC_PROPERTY Request{};
        Request.Irp = Irp;
        Request.InputBytes = InputBytes;
        // OutputBufferLength is the value size. Zero makes this a size query, for which
        // PcReturnValue only reports the size needed.
        Request.ValueBytes = Stack->Parameters.DeviceIoControl.OutputBufferLength;
        NTSTATUS Status = PcCaptureBuffer(Irp, Stack->Parameters.DeviceIoControl.Type3InputBuffer, InputBytes,
                                          (PVOID *)&Request.Property);
        if (NT_SUCCESS(Status))
            Status = PcCaptureBuffer(Irp, Irp->UserBuffer, Request.ValueBytes, &Request.Value);
        if (NT_SUCCESS(Status)) {
            Status = Object->Property(Request);
            // ValueReturned is clamped to the captured size so no more than ValueBytes is copied
            // back. The one exception is STATUS_BUFFER_OVERFLOW, where it holds the size needed.
            if (Request.ValueReturned > Request.ValueBytes && Status != STATUS_BUFFER_OVERFLOW)
                Request.ValueReturned = Request.ValueBytes;
            // A set returns no data, while a get or basic-support result is copied to the caller's
            // buffer.
            if (NT_SUCCESS(Status) && Request.Verb() != KSPROPERTY_TYPE_SET) {
                NTSTATUS Copied = PcReturnBuffer(Irp, Irp->UserBuffer, Request.Value, Request.ValueReturned);
                if (!NT_SUCCESS(Copied))
                    Status = Copied;
            }
        }
        // On overflow the needed size goes back as Information and nothing is copied. For example,
        // ValueBytes 0 with a 4-byte value completes with STATUS_BUFFER_OVERFLOW and Information
        // 4.
        ULONG_PTR Information = NT_SUCCESS(Status) || Status == STATUS_BUFFER_OVERFLOW ? Request.ValueReturned : 0;
        PcFreeCapture(Request.Value);
        PcFreeCapture(Request.Property);
        return Complete(Irp, Status, Information);
    }
    case IOCTL_KS_ENABLE_EVENT:
        return Complete(Irp, Object->EnableEvent(Irp));
    case IOCTL_KS_DISABLE_EVENT:
        return Complete(Irp, Object->DisableEvent(Irp));
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The object stays attached until close; for a filter, Cleanup disables its enabled events here.
NTSTATUS PcKsCleanup(PC_DEVICE *Device, PIRP Irp)
{
    CPcKsObject *Object = ObjectOf(Device, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (Object != nullptr)
        Object->Cleanup();
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS PcKsClose(PC_DEVICE *Device, PIRP Irp)
{
    PFILE_OBJECT File = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    CPcKsObject *Object = ObjectOf(Device, File);
    if (Object != nullptr) {
        PcMutexAcquire(&Device->Lock);
        // The object is unlinked and uncounted first, so ObjectOf no longer finds it, and a count
        // that drops to zero lifts the device's open-object veto. The destructor then closes and
        // releases the port.
        RemoveEntryList(&Object->DeviceLink.Link);
        Device->ObjectCount--;
        PcMutexRelease(&Device->Lock);
        File->FsContext = nullptr;
        Object->Cleanup();
        delete Object;
    }
    return Complete(Irp, STATUS_SUCCESS);
}
