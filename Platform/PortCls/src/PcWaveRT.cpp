/*
 * PcWaveRT.cpp - the WaveRT port: its miniport binding and port services
 * (ETW helper, runtime power, stream resources, content rights), the port
 * stream that gives a miniport stream the pages of its cyclic buffer, and
 * the pin: creation through the miniport's NewStream, the connection state
 * stepped one state at a time, the cyclic buffer mapped into the client's
 * process, notification events, positions and packets.
 *
 * Kernel mode. Pin properties run at PASSIVE_LEVEL in the client's thread
 * and process; state, buffer and event changes of one pin are serialised by
 * its mutex, position and packet queries are not (the miniport stream
 * guards those itself). The ETW helper may be called at DISPATCH_LEVEL.
 */
#include "PcPrivate.h"

namespace {

/* ---- port stream --------------------------------------------------------- */

class CPortWaveRTStream final : public IPortWaveRTStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // The buffer list starts empty. The spin lock guards it so that Find and Free can be called
    // above PASSIVE_LEVEL.
    explicit CPortWaveRTStream(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter)
    {
        KeInitializeSpinLock(&m_Lock);
        InitializeListHead(&m_Buffers);
    }
    ~CPortWaveRTStream() override;

    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override;
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                      SIZE_T TotalBytes) override;
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) override;
    STDMETHODIMP_(VOID) UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(VOID) FreePagesFromMdl(PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) override;

    /* Whether the MDL is one of this stream's and covers Bytes. */
    BOOLEAN Owns(PMDL Mdl, SIZE_T Bytes);

private:
    // Tracks one allocation made by AllocatePagesForMdl: the pool pages, the MDL that describes
    // them, and the kernel mapping, if any.
    struct BUFFER {
        LIST_ENTRY Link;
        PMDL Mdl;
        PVOID Pages;
        PVOID KernelMapping; /* NULL while not mapped */
    };
    BUFFER *Find(PMDL Mdl);
    void Free(BUFFER *Buffer);

    KSPIN_LOCK m_Lock;
    // Every MDL this stream has handed out and not yet freed. Owns and Find accept only MDLs on
    // this list.
    LIST_ENTRY m_Buffers;
};

// Only IUnknown and IPortWaveRTStream are answered. For any other id, Interface is set to nullptr
// and STATUS_INVALID_PARAMETER is returned.
STDMETHODIMP CPortWaveRTStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IPortWaveRTStream) {
        *Interface = (PPORTWAVERTSTREAM)this;
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Any buffer still on the list is reported through PC_VERIFY and then freed. Free unlinks each
// buffer, so the loop ends.
CPortWaveRTStream::~CPortWaveRTStream()
{
    while (!IsListEmpty(&m_Buffers)) {
        auto Buffer = CONTAINING_RECORD(m_Buffers.Flink, BUFFER, Link);
        PC_VERIFY(FALSE, "miniport stream did not free the pages of its cyclic buffer");
        Buffer->KernelMapping = nullptr;
        Free(Buffer);
    }
}

// Looks the MDL up by pointer under the spin lock. Returns nullptr for an MDL this stream did not
// allocate or has already freed.
CPortWaveRTStream::BUFFER *CPortWaveRTStream::Find(PMDL Mdl)
{
    BUFFER *Found = nullptr;
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    for (PLIST_ENTRY Link = m_Buffers.Flink; Link != &m_Buffers; Link = Link->Flink)
        if (CONTAINING_RECORD(Link, BUFFER, Link)->Mdl == Mdl) {
            Found = CONTAINING_RECORD(Link, BUFFER, Link);
            break;
        }
    KeReleaseSpinLock(&m_Lock, Irql);
    return Found;
}

// Unlinked under the lock first, so Find no longer returns the buffer. The MDL, then the pages,
// then the record are freed after the lock is released.
void CPortWaveRTStream::Free(BUFFER *Buffer)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    RemoveEntryList(&Buffer->Link);
    KeReleaseSpinLock(&m_Lock, Irql);
    IoFreeMdl(Buffer->Mdl);
    ExFreePoolWithTag(Buffer->Pages, PcTagBuffer);
    ExFreePoolWithTag(Buffer, PcTagBuffer);
}

BOOLEAN CPortWaveRTStream::Owns(PMDL Mdl, SIZE_T Bytes)
{
    // Bytes is the extent the caller needs, for example the offset plus the size. It must fit
    // within the byte count the MDL describes.
    return Mdl != nullptr && Find(Mdl) != nullptr && Bytes <= MmGetMdlByteCount(Mdl);
}

STDMETHODIMP_(PMDL) CPortWaveRTStream::AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes)
{
    PAGED_CODE();
    /* Pages of the shared nonpaged arena, whole and zeroed, so that they can
       be mapped into a client. The arena's "physical" addresses do not
       honour HighAddress; nothing here programs a DMA engine with them. */
    if (TotalBytes == 0 || TotalBytes > MAXULONG)
        return nullptr;
    // With 4 KB pages, a request of 5000 bytes gives PageBytes 8192. The MDL still describes only
    // the 5000 bytes asked for.
    SIZE_T PageBytes = ROUND_TO_PAGES(TotalBytes);
    auto Buffer = (BUFFER *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(BUFFER), PcTagBuffer);
    PVOID Pages = ExAllocatePoolWithTag(NonPagedPoolNx, PageBytes, PcTagBuffer);
    PMDL Mdl = Pages != nullptr ? IoAllocateMdl(Pages, (ULONG)TotalBytes, FALSE, FALSE, nullptr) : nullptr;
    // Any part that was allocated is freed in reverse order, and nullptr goes back to the
    // miniport.
    if (Buffer == nullptr || Mdl == nullptr) {
        if (Mdl != nullptr)
            IoFreeMdl(Mdl);
        if (Pages != nullptr)
            ExFreePoolWithTag(Pages, PcTagBuffer);
        if (Buffer != nullptr)
            ExFreePoolWithTag(Buffer, PcTagBuffer);
        return nullptr;
    }
    RtlZeroMemory(Pages, PageBytes);
    // Fills in the page frames of the nonpaged pages, so the MDL can be mapped into the kernel or
    // a client and queried for physical pages.
    MmBuildMdlForNonPagedPool(Mdl);
    *Buffer = BUFFER{{}, Mdl, Pages, nullptr};
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    InsertTailList(&m_Buffers, &Buffer->Link);
    KeReleaseSpinLock(&m_Lock, Irql);
    return Mdl;
}

STDMETHODIMP_(PMDL) CPortWaveRTStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress,
                                                                     PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes)
{
    // Routed to the same allocator so that the MDL lands on the buffer list, where Owns, Find and
    // FreePagesFromMdl look for it. LowAddress is not used.
    return AllocatePagesForMdl(HighAddress, TotalBytes);
}

STDMETHODIMP_(PVOID) CPortWaveRTStream::MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType)
{
    BUFFER *Buffer = Find(MemoryDescriptorList);
    if (!PC_VERIFY(Buffer != nullptr, "MapAllocatedPages of an MDL this port stream did not allocate"))
        return nullptr;
    // A second map returns the existing address instead of creating another mapping.
    if (!PC_VERIFY(Buffer->KernelMapping == nullptr, "MapAllocatedPages of pages already mapped"))
        return Buffer->KernelMapping;
    Buffer->KernelMapping =
        MmMapLockedPagesSpecifyCache(MemoryDescriptorList, KernelMode, CacheType, nullptr, FALSE, NormalPagePriority);
    return Buffer->KernelMapping;
}

STDMETHODIMP_(VOID) CPortWaveRTStream::UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    BUFFER *Buffer = Find(MemoryDescriptorList);
    if (!PC_VERIFY(Buffer != nullptr, "UnmapAllocatedPages of an MDL this port stream did not allocate"))
        return;
    // The address must be the one MapAllocatedPages returned for this MDL. Any other address
    // leaves the record as it was.
    if (!PC_VERIFY(Buffer->KernelMapping != nullptr && Buffer->KernelMapping == BaseAddress,
                   "UnmapAllocatedPages of an address that is not the pages' mapping"))
        return;
    Buffer->KernelMapping = nullptr;
}

STDMETHODIMP_(VOID) CPortWaveRTStream::FreePagesFromMdl(PMDL MemoryDescriptorList)
{
    BUFFER *Buffer = Find(MemoryDescriptorList);
    if (!PC_VERIFY(Buffer != nullptr, "FreePagesFromMdl of an MDL this port stream did not allocate"))
        return;
    // The pages are freed even if the check fails.
    PC_VERIFY(Buffer->KernelMapping == nullptr, "FreePagesFromMdl of pages that are still mapped");
    Free(Buffer);
}

STDMETHODIMP_(ULONG) CPortWaveRTStream::GetPhysicalPagesCount(PMDL MemoryDescriptorList)
{
    // The pages spanned by the described bytes. For example, 5000 bytes from a page-aligned start
    // span 2 pages with 4 KB pages.
    return (ULONG)ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(MemoryDescriptorList),
                                                 MmGetMdlByteCount(MemoryDescriptorList));
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CPortWaveRTStream::GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index)
{
    PHYSICAL_ADDRESS Address{};
    // An index beyond the last page returns a zero address.
    if (!PC_VERIFY(Index < GetPhysicalPagesCount(MemoryDescriptorList), "GetPhysicalPageAddress beyond the MDL"))
        return Address;
    return MmGetPhysicalAddress((PUCHAR)PAGE_ALIGN(MmGetMdlVirtualAddress(MemoryDescriptorList)) +
                                (SIZE_T)Index * PAGE_SIZE);
}

/* ---- pin -------------------------------------------------------------------- */

/* A GET answered by one record of the miniport stream: the KS size rule
   first, then the stream's answer. No interface: the stream lacks it. */
template <typename T, typename QUERY>
NTSTATUS AnswerFromStream(PC_PROPERTY &Request, const void *Interface, QUERY Query)
{
    // The stream lacking the interface gives STATUS_NOT_SUPPORTED. A verb other than GET gives
    // STATUS_INVALID_DEVICE_REQUEST.
    if (Interface == nullptr)
        return STATUS_NOT_SUPPORTED;
    if (Request.Verb() != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    T Value{};
    // When the value buffer is too small, PcReturnValue gets the zeroed value, so a size query is
    // answered without calling the miniport stream.
    if (Request.ValueBytes < sizeof(Value))
        return PcReturnValue(Request, &Value, sizeof(Value));
    NTSTATUS Status = Query(&Value);
    return NT_SUCCESS(Status) ? PcReturnValue(Request, &Value, sizeof(Value)) : Status;
}

class CPortWaveRT;

class CPcWaveRTPin final : public CPcKsObject {
public:
    // The pin takes over the pool copy of Format, a reference on PortStream, a reference on
    // Stream, and the pin instance acquired by CPortWaveRT::CreatePin. The destructor gives all of
    // them back.
    CPcWaveRTPin(PC_DEVICE *Device, CPcPort *Port, PFILE_OBJECT FileObject, ULONG PinId, PKSDATAFORMAT Format,
                 CPortWaveRTStream *PortStream, PMINIPORTWAVERTSTREAM Stream);
    ~CPcWaveRTPin() override;
    NTSTATUS Property(PC_PROPERTY &Request) override;
    void Cleanup() override;

private:
    struct REGISTERED_EVENT {
        LIST_ENTRY Link;
        // The pin holds one object reference on each registered event. Cleanup or RegisterEvent
        // drops it when the event leaves the list.
        PKEVENT Event; /* referenced */
    };

    NTSTATUS SetStateLocked(KSSTATE Target);
    NTSTATUS ConnectionProperty(PC_PROPERTY &Request);
    NTSTATUS RtAudioProperty(PC_PROPERTY &Request);
    NTSTATUS AllocateBuffer(PC_PROPERTY &Request, BOOLEAN Notification);
    void FreeBufferLocked();
    NTSTATUS RegisterEvent(PC_PROPERTY &Request, BOOLEAN Register);

    ULONG m_PinId;
    PKSDATAFORMAT m_Format; /* pool copy, PcTagRequest */
    CPortWaveRTStream *m_PortStream;
    PMINIPORTWAVERTSTREAM m_Stream;
    // These three optional stream interfaces stay nullptr when the miniport stream does not expose
    // them. The property handlers test for that and answer STATUS_NOT_SUPPORTED.
    PMINIPORTWAVERTSTREAMNOTIFICATION m_Notification;
    PMINIPORTWAVERTINPUTSTREAM m_Input;
    PMINIPORTWAVERTOUTPUTSTREAM m_Output;
    PC_MUTEX m_Lock;
    // The last state the miniport stream accepted, always from KSSTATE_STOP to KSSTATE_RUN.
    KSSTATE m_State;
    LIST_ENTRY m_Events;
    // The buffer the miniport allocated, with its size. m_BufferNotification records which
    // allocator produced it, so the matching free call is used.
    PMDL m_BufferMdl;
    ULONG m_BufferBytes;
    BOOLEAN m_BufferNotification;
    PVOID m_Mapping;           /* as the mapping call returned it */
    PEPROCESS m_MappingProcess; /* referenced; NULL for a kernel mapping */
};

CPcWaveRTPin::CPcWaveRTPin(PC_DEVICE *Device, CPcPort *Port, PFILE_OBJECT FileObject, ULONG PinId,
                           PKSDATAFORMAT Format, CPortWaveRTStream *PortStream, PMINIPORTWAVERTSTREAM Stream)
    : CPcKsObject(PC_KS_KIND::Pin, Device, Port, FileObject), m_PinId(PinId), m_Format(Format),
      m_PortStream(PortStream), m_Stream(Stream), m_Notification(nullptr), m_Input(nullptr), m_Output(nullptr),
      m_State(KSSTATE_STOP), m_BufferMdl(nullptr), m_BufferBytes(0), m_BufferNotification(FALSE),
      m_Mapping(nullptr), m_MappingProcess(nullptr)
{
    PcMutexInitialize(&m_Lock);
    InitializeListHead(&m_Events);
    // Each query adds a reference that the destructor releases.
    Stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, (PVOID *)&m_Notification);
    Stream->QueryInterface(IID_IMiniportWaveRTInputStream, (PVOID *)&m_Input);
    Stream->QueryInterface(IID_IMiniportWaveRTOutputStream, (PVOID *)&m_Output);
}

CPcWaveRTPin::~CPcWaveRTPin()
{
    // Cleanup runs while the stream and its interfaces are still referenced, because it calls into
    // them.
    Cleanup();
    if (m_Output != nullptr)
        m_Output->Release();
    if (m_Input != nullptr)
        m_Input->Release();
    if (m_Notification != nullptr)
        m_Notification->Release();
    m_Stream->Release();
    m_PortStream->Release();
    ExFreePoolWithTag(m_Format, PcTagRequest);
    // Pairs with the AcquirePinInstance in CPortWaveRT::CreatePin.
    Port->ReleasePinInstance(m_PinId);
}

void CPcWaveRTPin::Cleanup()
{
    /* What the client's process holds goes with its last handle: the stream
       steps down to STOP, its events and its buffer are given back. */
    PcMutexAcquire(&m_Lock);
    // The result is not checked. Teardown goes on in whatever state the stream ends up.
    SetStateLocked(KSSTATE_STOP);
    while (!IsListEmpty(&m_Events)) {
        auto Registered = CONTAINING_RECORD(RemoveHeadList(&m_Events), REGISTERED_EVENT, Link);
        // Events are on the list only if m_Notification accepted them, so it is non-null on this
        // path.
        m_Notification->UnregisterNotificationEvent(Registered->Event);
        ObDereferenceObject(Registered->Event);
        ExFreePoolWithTag(Registered, PcTagEvent);
    }
    // Called after the stream is stopped, because AllocateBuffer only ever hands out a buffer in
    // STOP.
    FreeBufferLocked();
    PcMutexRelease(&m_Lock);
}

// Steps one state at a time. KSSTATE_RUN from KSSTATE_STOP calls SetState with ACQUIRE, then
// PAUSE, then RUN. The caller must hold m_Lock. If a step fails, m_State keeps the last state
// accepted; for example, PAUSE if RUN is refused.
NTSTATUS CPcWaveRTPin::SetStateLocked(KSSTATE Target)
{
    /* Kernel streaming moves a pin through every state in between. */
    while (m_State != Target) {
        KSSTATE Next = (KSSTATE)(m_State < Target ? m_State + 1 : m_State - 1);
        NTSTATUS Status = m_Stream->SetState(Next);
        if (!NT_SUCCESS(Status))
            return Status;
        m_State = Next;
    }
    return STATUS_SUCCESS;
}

void CPcWaveRTPin::FreeBufferLocked()
{
    // Without a buffer there is nothing to do, so calling this twice is harmless.
    if (m_BufferMdl == nullptr)
        return;
    if (m_MappingProcess != nullptr) {
        /* The mapping belongs to the client's process, wherever this runs. */
        KAPC_STATE Attached;
        // A user-mode mapping lives in the address space of the process that asked for the buffer.
        // Attaching makes that space current for the unmap.
        KeStackAttachProcess((PRKPROCESS)m_MappingProcess, &Attached);
        MmUnmapLockedPages(m_Mapping, m_BufferMdl);
        KeUnstackDetachProcess(&Attached);
        // Drops the reference AllocateBuffer took on the mapping process.
        ObDereferenceObject(m_MappingProcess);
        m_MappingProcess = nullptr;
    }
    // A kernel mapping from MmGetSystemAddressForMdlSafe needs no unmap here. Only the recorded
    // address is cleared.
    m_Mapping = nullptr;
    // The buffer goes back through the same interface that allocated it.
    if (m_BufferNotification)
        m_Notification->FreeBufferWithNotification(m_BufferMdl, m_BufferBytes);
    else
        m_Stream->FreeAudioBuffer(m_BufferMdl, m_BufferBytes);
    m_BufferMdl = nullptr;
    m_BufferBytes = 0;
    m_BufferNotification = FALSE;
}

// Answers both buffer properties. The pin must be in STOP. The old buffer is given back, the
// miniport allocates a new one, its MDL is checked against the port stream, and it is mapped for
// the requestor. The mapped address plus the miniport's offset is returned.
NTSTATUS CPcWaveRTPin::AllocateBuffer(PC_PROPERTY &Request, BOOLEAN Notification)
{
    ULONG RequestBytes = Notification ? (ULONG)sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION)
                                      : (ULONG)sizeof(KSRTAUDIO_BUFFER_PROPERTY);
    // The request must carry the whole buffer property structure for its kind, since
    // RequestedBufferSize, and NotificationCount for the notification kind, are read from it.
    if (Request.InputBytes < RequestBytes)
        return STATUS_INVALID_BUFFER_SIZE;
    KSRTAUDIO_BUFFER Reply{};
    // A value buffer too small for KSRTAUDIO_BUFFER is answered through PcReturnValue before
    // anything is allocated.
    if (Request.ValueBytes < sizeof(Reply))
        return PcReturnValue(Request, &Reply, sizeof(Reply));
    if (Notification && m_Notification == nullptr)
        return STATUS_NOT_SUPPORTED;
    auto Asked = (PKSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION)Request.Property;

    PcMutexAcquire(&m_Lock);
    PMDL Mdl = nullptr;
    ULONG ActualBytes = 0, Offset = 0;
    MEMORY_CACHING_TYPE CacheType = MmCached;
    PVOID Mapping = nullptr;
    NTSTATUS Status = STATUS_SUCCESS;
    // A running stream keeps its buffer. The request fails with STATUS_INVALID_DEVICE_STATE.
    if (m_State != KSSTATE_STOP) {
        Status = STATUS_INVALID_DEVICE_STATE;
        goto Exit;
    }
    /* A new buffer replaces the old one. */
    FreeBufferLocked();
    if (Notification)
        Status = m_Notification->AllocateBufferWithNotification(Asked->NotificationCount, Asked->RequestedBufferSize,
                                                                &Mdl, &ActualBytes, &Offset, &CacheType);
    else
        Status = m_Stream->AllocateAudioBuffer(Asked->RequestedBufferSize, &Mdl, &ActualBytes, &Offset, &CacheType);
    if (!NT_SUCCESS(Status))
        goto Exit;
    // The buffer is recorded before the checks, so each failure path below can return it to the
    // miniport with FreeBufferLocked.
    m_BufferMdl = Mdl;
    m_BufferBytes = ActualBytes;
    m_BufferNotification = Notification;
    // The offset plus the size must fall inside an MDL from this pin's port stream, and the size
    // must be nonzero. For example, an offset of 0x100 with 0x1000 bytes needs an MDL of at least
    // 0x1100 bytes.
    if (!PC_VERIFY(m_PortStream->Owns(Mdl, (SIZE_T)Offset + ActualBytes) && ActualBytes != 0,
                   "miniport answered a buffer request with an MDL its port stream did not allocate for that size")) {
        FreeBufferLocked();
        Status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    // Property requests run in the client's thread, so a user-mode request maps the buffer into
    // the current process. That process is then referenced for the later unmap.
    if (Request.Irp->RequestorMode == UserMode) {
        Mapping = MmMapLockedPagesSpecifyCache(Mdl, UserMode, CacheType, nullptr, FALSE, NormalPagePriority);
        if (Mapping != nullptr) {
            m_MappingProcess = IoGetCurrentProcess();
            ObReferenceObject(m_MappingProcess);
        }
    } else {
        // A kernel-mode requestor gets the MDL's system address. No process is recorded.
        Mapping = MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
    }
    if (Mapping == nullptr) {
        FreeBufferLocked();
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    m_Mapping = Mapping;
    // For example, a mapping at 0x10000 with an offset of 0x100 gives the client 0x10100.
    Reply.BufferAddress = (PUCHAR)Mapping + Offset;
    Reply.ActualBufferSize = ActualBytes;
    Reply.CallMemoryBarrier = FALSE;
    Status = PcReturnValue(Request, &Reply, sizeof(Reply));

Exit:
    PcMutexRelease(&m_Lock);
    return Status;
}

NTSTATUS CPcWaveRTPin::RegisterEvent(PC_PROPERTY &Request, BOOLEAN Register)
{
    // Checks that the request carries the event handle, before the handle is read.
    if (Request.InputBytes < sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY))
        return STATUS_INVALID_BUFFER_SIZE;
    if (m_Notification == nullptr)
        return STATUS_NOT_SUPPORTED;
    HANDLE Handle = ((PKSRTAUDIO_NOTIFICATION_EVENT_PROPERTY)Request.Property)->NotificationEvent;
    PKEVENT Event = nullptr;
    // The access check uses the requestor's mode, so a user handle must grant EVENT_MODIFY_STATE
    // and be an event object.
    NTSTATUS Status = ObReferenceObjectByHandle(Handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                Request.Irp->RequestorMode, (PVOID *)&Event, nullptr);
    if (!NT_SUCCESS(Status))
        return Status;
    PcMutexAcquire(&m_Lock);
    if (Register) {
        auto Registered = (REGISTERED_EVENT *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(REGISTERED_EVENT),
                                                                    PcTagEvent);
        // If the allocation fails, the miniport is not called, and the reference is dropped at the
        // end.
        Status = Registered != nullptr ? m_Notification->RegisterNotificationEvent(Event)
                                       : STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(Status)) {
            Registered->Event = Event; /* keeps the reference */
            InsertTailList(&m_Events, &Registered->Link);
            // The reference now belongs to the list entry. Clearing Event stops the dereference
            // after the lock is released.
            Event = nullptr;
        } else if (Registered != nullptr) {
            ExFreePoolWithTag(Registered, PcTagEvent);
        }
    } else {
        /* The miniport answers for an event it does not know as well. */
        Status = m_Notification->UnregisterNotificationEvent(Event);
        for (PLIST_ENTRY Link = m_Events.Flink; Link != &m_Events; Link = Link->Flink) {
            auto Registered = CONTAINING_RECORD(Link, REGISTERED_EVENT, Link);
            if (Registered->Event == Event) {
                RemoveEntryList(&Registered->Link);
                // Drops the list's reference. The one taken from the handle in this call is
                // dropped after the mutex is released.
                ObDereferenceObject(Registered->Event);
                ExFreePoolWithTag(Registered, PcTagEvent);
                break;
            }
        }
    }
    PcMutexRelease(&m_Lock);
    if (Event != nullptr)
        ObDereferenceObject(Event);
    return Status;
}

NTSTATUS CPcWaveRTPin::ConnectionProperty(PC_PROPERTY &Request)
{
    if (Request.Property->Id == KSPROPERTY_CONNECTION_STATE) {
        if (Request.Verb() == KSPROPERTY_TYPE_GET) {
            // Returned as a ULONG-sized value.
            ULONG State = m_State;
            return PcReturnValue(Request, &State, sizeof(State));
        }
        // A SET needs a KSSTATE-sized value. A missing value gives STATUS_BUFFER_TOO_SMALL before
        // the verb is checked.
        PKSSTATE Target = PcValueAs<KSSTATE>(Request);
        if (Request.Verb() != KSPROPERTY_TYPE_SET || Target == nullptr)
            return Target == nullptr ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_DEVICE_REQUEST;
        // Only KSSTATE_STOP to KSSTATE_RUN are accepted. SetStateLocked then steps through each
        // state in between.
        if (*Target < KSSTATE_STOP || *Target > KSSTATE_RUN)
            return STATUS_INVALID_PARAMETER;
        PcMutexAcquire(&m_Lock);
        NTSTATUS Status = SetStateLocked(*Target);
        PcMutexRelease(&m_Lock);
        return Status;
    }
    if (Request.Property->Id == KSPROPERTY_CONNECTION_DATAFORMAT && Request.Verb() == KSPROPERTY_TYPE_GET)
        return PcReturnValue(Request, m_Format, m_Format->FormatSize);
    // STATUS_NOT_FOUND also covers a verb other than GET on the data format.
    return STATUS_NOT_FOUND;
}

NTSTATUS CPcWaveRTPin::RtAudioProperty(PC_PROPERTY &Request)
{
    ULONG Verb = Request.Verb();
    switch (Request.Property->Id) {
    case KSPROPERTY_RTAUDIO_BUFFER:
    case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION:
        // The buffer and event properties are all GET requests, even though they allocate or
        // register.
        if (Verb != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        return AllocateBuffer(Request, Request.Property->Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION);
    case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
    case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT:
        if (Verb != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        return RegisterEvent(Request, Request.Property->Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT);
    case KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT: {
        // Answers with no verb check and without calling the stream.
        BOOL Supported = m_Notification != nullptr;
        return PcReturnValue(Request, &Supported, sizeof(Supported));
    }
    case KSPROPERTY_RTAUDIO_HWLATENCY: {
        KSRTAUDIO_HWLATENCY Latency{};
        m_Stream->GetHWLatency(&Latency);
        return PcReturnValue(Request, &Latency, sizeof(Latency));
    }
    case KSPROPERTY_RTAUDIO_POSITIONREGISTER:
    case KSPROPERTY_RTAUDIO_CLOCKREGISTER: {
        /* Hardware registers cannot be mapped into a client here. */
        KSRTAUDIO_HWREGISTER Register{};
        // The miniport is still asked. Its failure status is passed on, but even a success is
        // answered STATUS_NOT_SUPPORTED, since the register is not mapped for the client.
        NTSTATUS Status = Request.Property->Id == KSPROPERTY_RTAUDIO_POSITIONREGISTER
                              ? m_Stream->GetPositionRegister(&Register)
                              : m_Stream->GetClockRegister(&Register);
        return NT_SUCCESS(Status) ? STATUS_NOT_SUPPORTED : Status;
    }
    case KSPROPERTY_RTAUDIO_PACKETCOUNT:
        // Output streams only. The lambda is called only after AnswerFromStream has checked the
        // interface, the verb and the value size.
        return AnswerFromStream<ULONG>(Request, m_Output, [&](ULONG *Count) { return m_Output->GetPacketCount(Count); });
    case KSPROPERTY_RTAUDIO_PRESENTATION_POSITION:
        return AnswerFromStream<KSAUDIO_PRESENTATION_POSITION>(
            Request, m_Output, [&](PKSAUDIO_PRESENTATION_POSITION Position) {
                return m_Output->GetOutputStreamPresentationPosition(Position);
            });
    case KSPROPERTY_RTAUDIO_GETREADPACKET:
        // Input streams only. The four out-parameters of GetReadPacket fill the fields of one
        // KSRTAUDIO_GETREADPACKET_INFO record.
        return AnswerFromStream<KSRTAUDIO_GETREADPACKET_INFO>(
            Request, m_Input, [&](PKSRTAUDIO_GETREADPACKET_INFO Info) {
                return m_Input->GetReadPacket(&Info->PacketNumber, &Info->Flags, &Info->PerformanceCounterValue,
                                              &Info->MoreData);
            });
    case KSPROPERTY_RTAUDIO_SETWRITEPACKET: {
        if (m_Output == nullptr)
            return STATUS_NOT_SUPPORTED;
        // A SET with a value the size of KSRTAUDIO_SETWRITEPACKET_INFO. A missing value is
        // reported before a wrong verb.
        auto Info = PcValueAs<KSRTAUDIO_SETWRITEPACKET_INFO>(Request);
        if (Verb != KSPROPERTY_TYPE_SET || Info == nullptr)
            return Info == nullptr ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_DEVICE_REQUEST;
        return m_Output->SetWritePacket(Info->PacketNumber, Info->Flags, Info->EosPacketLength);
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS CPcWaveRTPin::Property(PC_PROPERTY &Request)
{
    const GUID &Set = Request.Property->Set;
    ULONG Id = Request.Property->Id;
    // Pin descriptors are PinSize bytes apart. With a PinSize of 0x40, pin 2 starts 0x80 bytes
    // into Pins.
    const PCPIN_DESCRIPTOR *Pin = (const PCPIN_DESCRIPTOR *)((const UCHAR *)Port->Descriptor()->Pins +
                                                             (SIZE_T)m_PinId * Port->Descriptor()->PinSize);
    // A handler in the miniport's own pin automation table takes priority over everything below.
    // It receives the miniport stream as its object, with PCFILTER_NODE for a pin-level request.
    if (const PCPROPERTY_ITEM *Item = PcFindPropertyItem(Pin->AutomationTable, Set, Id))
        return PcCallPropertyHandler(Item, Port->MajorTarget(), (PUNKNOWN)m_Stream, PCFILTER_NODE, Request,
                                     sizeof(KSPROPERTY));
    if (Set == KSPROPSETID_Connection)
        return ConnectionProperty(Request);
    if (Set == KSPROPSETID_RtAudio)
        return RtAudioProperty(Request);
    // The play or record position is answered by the miniport stream through AnswerFromStream.
    if (Set == KSPROPSETID_Audio && Id == KSPROPERTY_AUDIO_POSITION)
        return AnswerFromStream<KSAUDIO_POSITION>(
            Request, m_Stream, [&](PKSAUDIO_POSITION Position) { return m_Stream->GetPosition(Position); });
    return STATUS_NOT_FOUND;
}

/* ---- port ------------------------------------------------------------------------ */

class CPortWaveRT final : public IPortWaveRT,
                          public IPortClsEtwHelper,
                          public IPortClsRuntimePower,
                          public IPortClsStreamResourceManager2,
                          public IDrmPort2,
                          public CPcPort {
public:
    DECLARE_STD_UNKNOWN();
    // Content ids count up from m_NextContentId, which starts at zero.
    explicit CPortWaveRT(PUNKNOWN UnknownOuter) : CPcPort(UnknownOuter, PC_PORT_KIND::WaveRT), m_NextContentId(0)
    {
        KeInitializeSpinLock(&m_ResourceLock);
        InitializeListHead(&m_Resources);
    }
    ~CPortWaveRT() override;

    STDMETHODIMP Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList) override
    {
        return InitPort(DeviceObject, Irp, UnknownMiniport, UnknownAdapter, ResourceList);
    }

    STDMETHODIMP MiniportWriteEtwEvent(EPcMiniportEngineEvent MiniportEventType, ULONGLONG Data1, ULONGLONG Data2,
                                       ULONGLONG Data3, ULONGLONG Data4) override
    {
        PcRecordEtwEvent(this, MiniportEventType, Data1, Data2, Data3, Data4);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP RegisterAdapterPowerControlCallback(PDEVICE_OBJECT DeviceObject,
                                                     PCPFNRUNTIME_POWER_CONTROL_CALLBACK Callback,
                                                     PVOID Context) override;
    STDMETHODIMP UnregisterAdapterPowerControlCallback(PDEVICE_OBJECT DeviceObject) override;
    STDMETHODIMP SendPowerControl(PDEVICE_OBJECT DeviceObject, LPCGUID PowerControlCode, PVOID InBuffer,
                                  SIZE_T InBufferSize, PVOID OutBuffer, SIZE_T OutBufferSize,
                                  PSIZE_T BytesReturned) override;

    STDMETHODIMP AddStreamResource(PUNKNOWN Unknown, PSTREAM_RESOURCE_DESCRIPTOR ResourceDescriptor,
                                   PCSTREAMRESOURCE *ResourceHandle) override
    {
        // The port's own PDO is passed, so the PDO check in AddStreamResource2 holds for this
        // path.
        return AddStreamResource2(Device() != nullptr ? Device()->Pdo : nullptr, Unknown, ResourceDescriptor,
                                  ResourceHandle);
    }
    STDMETHODIMP RemoveStreamResource(PCSTREAMRESOURCE ResourceHandle) override;
    STDMETHODIMP AddStreamResource2(PDEVICE_OBJECT PhysicalDeviceObject, PUNKNOWN Unknown,
                                    PSTREAM_RESOURCE_DESCRIPTOR ResourceDescriptor,
                                    PCSTREAMRESOURCE *ResourceHandle) override;

    // The ids given are not read. Each call returns the next count, 1, 2, 3 and so on, from an
    // interlocked increment.
    STDMETHODIMP CreateContentMixed(PULONG ContentIds, ULONG ContentIdCount, PULONG MixedContentId) override
    {
        if (MixedContentId == nullptr || (ContentIdCount != 0 && ContentIds == nullptr))
            return STATUS_INVALID_PARAMETER;
        *MixedContentId = (ULONG)InterlockedIncrement(&m_NextContentId);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DestroyContent(ULONG ContentId) override { return STATUS_SUCCESS; }
    // Every content gets all-zero rights.
    STDMETHODIMP GetContentRights(ULONG ContentId, PDRMRIGHTS DrmRights) override
    {
        if (DrmRights == nullptr)
            return STATUS_INVALID_PARAMETER;
        RtlZeroMemory(DrmRights, sizeof(*DrmRights));
        return STATUS_SUCCESS;
    }

    NTSTATUS CreatePin(PC_DEVICE *Device, PFILE_OBJECT FileObject, PKSPIN_CONNECT Connect, ULONG ConnectBytes,
                       PIRP Irp, CPcKsObject **Pin) override;

protected:
    NTSTATUS InitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          PMINIPORT *Miniport) override;

private:
    // A copy of the descriptor the miniport passed. Its address is the handle returned to the
    // miniport.
    struct RESOURCE {
        LIST_ENTRY Link;
        STREAM_RESOURCE_DESCRIPTOR Descriptor;
    };

    KSPIN_LOCK m_ResourceLock;
    LIST_ENTRY m_Resources;
    volatile LONG m_NextContentId;
};

// Both stream resource manager ids and both DRM port ids are answered with the same object, cast
// to the interface asked for. Unknown ids go to QueryCommonInterface.
STDMETHODIMP CPortWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown)
        *Interface = (PUNKNOWN)(PPORTWAVERT)this;
    else if (InterfaceId == IID_IPort || InterfaceId == IID_IPortWaveRT)
        *Interface = (PPORTWAVERT)this;
    else if (InterfaceId == IID_IPortClsEtwHelper)
        *Interface = (PPORTCLSETWHELPER)this;
    else if (InterfaceId == IID_IPortClsRuntimePower)
        *Interface = (PPORTCLSRUNTIMEPOWER)this;
    else if (InterfaceId == IID_IPortClsStreamResourceManager)
        *Interface = (PPORTCLSSTREAMRESOURCEMANAGER)this;
    else if (InterfaceId == IID_IPortClsStreamResourceManager2)
        *Interface = (PPORTCLSSTREAMRESOURCEMANAGER2)this;
    else if (InterfaceId == IID_IDrmPort)
        *Interface = (PDRMPORT)this;
    else if (InterfaceId == IID_IDrmPort2)
        *Interface = (PDRMPORT2)this;
    else
        return QueryCommonInterface(InterfaceId, Interface);
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

CPortWaveRT::~CPortWaveRT()
{
    // Any resource still listed is reported through PC_VERIFY and then freed.
    while (!IsListEmpty(&m_Resources)) {
        PC_VERIFY(FALSE, "stream resource still registered when its port goes");
        auto Resource = CONTAINING_RECORD(RemoveHeadList(&m_Resources), RESOURCE, Link);
        ExFreePoolWithTag(Resource, PcTagResource);
    }
}

NTSTATUS CPortWaveRT::InitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                                   PMINIPORT *Miniport)
{
    PMINIPORTWAVERT WaveMiniport = nullptr;
    NTSTATUS Status = UnknownMiniport->QueryInterface(IID_IMiniportWaveRT, (PVOID *)&WaveMiniport);
    if (!NT_SUCCESS(Status))
        return Status;
    // Optional. Without that interface the member is set to nullptr, and Init goes ahead.
    if (!NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IMiniportAudioSignalProcessing, (PVOID *)&m_SignalProcessing)))
        m_SignalProcessing = nullptr;
    Status = WaveMiniport->Init(UnknownAdapter, ResourceList, (PPORTWAVERT)this);
    if (!NT_SUCCESS(Status)) {
        // On success, the query's reference passes to the caller through Miniport. On failure it
        // is released here.
        WaveMiniport->Release();
        return Status;
    }
    *Miniport = WaveMiniport;
    return STATUS_SUCCESS;
}

NTSTATUS CPortWaveRT::CreatePin(PC_DEVICE *Device, PFILE_OBJECT FileObject, PKSPIN_CONNECT Connect,
                                ULONG ConnectBytes, PIRP Irp, CPcKsObject **Pin)
{
    /* The pin counts as open from here on, so the miniport stays. */
    NTSTATUS Status = OpenObject();
    if (!NT_SUCCESS(Status))
        return Status;
    ULONG PinId = Connect->PinId;
    auto Format = (PKSDATAFORMAT)(Connect + 1);
    // The format follows the KSPIN_CONNECT structure. Its size is whatever the request carries
    // beyond that structure, and ValidateConnectFormat checks it.
    ULONG FormatBytes = ConnectBytes - (ULONG)sizeof(KSPIN_CONNECT);
    const PCPIN_DESCRIPTOR *PinDescriptor = PinId < m_Descriptor->PinCount ? this->PinDescriptor(PinId) : nullptr;
    if (PinDescriptor == nullptr)
        Status = STATUS_INVALID_PARAMETER;
    else if (!PinIsInstantiable(PinDescriptor))
        Status = STATUS_INVALID_DEVICE_REQUEST;
    else if (Connect->PinToHandle != nullptr)
        Status = STATUS_NOT_SUPPORTED; /* no pin-to-pin connections on this port */
    else
        Status = ValidateConnectFormat(PinId, Format, FormatBytes);
    // The instance is taken only after every check has passed. The failure path at Exit releases
    // it.
    if (NT_SUCCESS(Status))
        Status = AcquirePinInstance(PinId);
    if (!NT_SUCCESS(Status)) {
        CloseObject();
        return Status;
    }

    /* The stream keeps the format (with its attribute list) for its life. */
    auto FormatCopy = (PKSDATAFORMAT)ExAllocatePoolWithTag(NonPagedPoolNx, FormatBytes, PcTagRequest);
    auto PortStream = new (NonPagedPoolNx, PcTagObject) CPortWaveRTStream(nullptr);
    PMINIPORTWAVERTSTREAM Stream = nullptr;
    CPcWaveRTPin *NewPin = nullptr;
    if (FormatCopy == nullptr || PortStream == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    // The pin keeps this reference. The miniport takes its own reference if it keeps the port
    // stream.
    PortStream->AddRef();
    memcpy(FormatCopy, Format, FormatBytes);
    Status = ((PMINIPORTWAVERT)m_Miniport)
                 ->NewStream(&Stream, (PPORTWAVERTSTREAM)PortStream, PinId,
                             PinDescriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT, FormatCopy);
    if (!NT_SUCCESS(Status))
        goto Exit;
    if (!PC_VERIFY(Stream != nullptr, "NewStream succeeded without a stream")) {
        Status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    NewPin = new (NonPagedPoolNx, PcTagObject) CPcWaveRTPin(Device, this, FileObject, PinId, FormatCopy, PortStream,
                                                            Stream);
    if (NewPin == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    /* The pin owns the format, both streams and the instance from here on. */
    *Pin = NewPin;
    return STATUS_SUCCESS;

Exit:
    // Each item is released only if it was obtained, so every goto reaches this point with a
    // consistent set.
    if (Stream != nullptr)
        Stream->Release();
    if (PortStream != nullptr)
        PortStream->Release();
    if (FormatCopy != nullptr)
        ExFreePoolWithTag(FormatCopy, PcTagRequest);
    ReleasePinInstance(PinId);
    CloseObject();
    return Status;
}

STDMETHODIMP CPortWaveRT::RegisterAdapterPowerControlCallback(PDEVICE_OBJECT DeviceObject,
                                                              PCPFNRUNTIME_POWER_CONTROL_CALLBACK Callback,
                                                              PVOID Context)
{
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    if (Device == nullptr || Callback == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Only one callback per device. A second registration fails until the first is unregistered.
    if (Device->PowerControlCallback != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    Device->PowerControlContext = Context;
    Device->PowerControlCallback = Callback;
    return STATUS_SUCCESS;
}

STDMETHODIMP CPortWaveRT::UnregisterAdapterPowerControlCallback(PDEVICE_OBJECT DeviceObject)
{
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    if (Device == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Fails if no callback is registered.
    if (Device->PowerControlCallback == nullptr)
        return STATUS_UNSUCCESSFUL;
    Device->PowerControlCallback = nullptr;
    Device->PowerControlContext = nullptr;
    return STATUS_SUCCESS;
}

STDMETHODIMP CPortWaveRT::SendPowerControl(PDEVICE_OBJECT DeviceObject, LPCGUID PowerControlCode, PVOID InBuffer,
                                           SIZE_T InBufferSize, PVOID OutBuffer, SIZE_T OutBufferSize,
                                           PSIZE_T BytesReturned)
{
    if (PcDeviceFromObject(DeviceObject) == nullptr || PowerControlCode == nullptr)
        return STATUS_INVALID_PARAMETER;
    // BytesReturned is zeroed when given. Power control codes are never forwarded.
    if (BytesReturned != nullptr)
        *BytesReturned = 0;
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP CPortWaveRT::AddStreamResource2(PDEVICE_OBJECT PhysicalDeviceObject, PUNKNOWN Unknown,
                                             PSTREAM_RESOURCE_DESCRIPTOR ResourceDescriptor,
                                             PCSTREAMRESOURCE *ResourceHandle)
{
    if (ResourceHandle == nullptr || ResourceDescriptor == nullptr)
        return STATUS_INVALID_PARAMETER;
    *ResourceHandle = nullptr;
    // The descriptor must be full-sized, name this port's PDO both in the call and in the
    // descriptor, and be a thread or interrupt resource.
    if (ResourceDescriptor->Size < sizeof(STREAM_RESOURCE_DESCRIPTOR) || Device() == nullptr ||
        PhysicalDeviceObject != Device()->Pdo || ResourceDescriptor->Pdo != Device()->Pdo ||
        (ResourceDescriptor->Type != eStreamResourceType_Thread &&
         ResourceDescriptor->Type != eStreamResourceType_Interrupt))
        return STATUS_INVALID_PARAMETER;
    auto Resource = (RESOURCE *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RESOURCE), PcTagResource);
    if (Resource == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    Resource->Descriptor = *ResourceDescriptor;
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_ResourceLock);
    InsertTailList(&m_Resources, &Resource->Link);
    KeReleaseSpinLock(&m_ResourceLock, Irql);
    *ResourceHandle = Resource;
    return STATUS_SUCCESS;
}

STDMETHODIMP CPortWaveRT::RemoveStreamResource(PCSTREAMRESOURCE ResourceHandle)
{
    RESOURCE *Found = nullptr;
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_ResourceLock);
    // Handles are matched by pointer. One never handed out, or already removed, gets
    // STATUS_INVALID_PARAMETER and is not touched.
    for (PLIST_ENTRY Link = m_Resources.Flink; Link != &m_Resources; Link = Link->Flink)
        if (CONTAINING_RECORD(Link, RESOURCE, Link) == ResourceHandle) {
            Found = CONTAINING_RECORD(Link, RESOURCE, Link);
            RemoveEntryList(Link);
            break;
        }
    KeReleaseSpinLock(&m_ResourceLock, Irql);
    if (Found == nullptr)
        return STATUS_INVALID_PARAMETER;
    ExFreePoolWithTag(Found, PcTagResource);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS PcCreateWaveRTPort(PUNKNOWN *Unknown)
{
    return PcNewPortObject<CPortWaveRT, IPortWaveRT>(Unknown);
}
