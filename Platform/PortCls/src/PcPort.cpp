/*
 * PcPort.cpp - what the WaveRT and topology ports share: initialisation
 * with the miniport and its filter descriptor, the lifetime rule that frees
 * a port from its miniport's references, the event list (IPortEvents), the
 * unregistration interfaces, the pin-factory properties of a filter (pin
 * types, data ranges, data intersection, physical connections,
 * signal-processing modes), routing to the miniport's property handlers,
 * and pin instance counts.
 *
 * Kernel mode. Properties run at PASSIVE_LEVEL; GenerateEventList and
 * AddEventToEventList at any IRQL up to DISPATCH_LEVEL.
 */
#include "PcPrivate.h"

namespace {

// Rounds a byte count up to the next multiple of 8, the step KS uses between entries of a
// multiple-item list. For example, 44 becomes (44 + 7) & ~7 = 48, and 48 stays 48.
ULONG Align8(ULONG Bytes)
{
    return (Bytes + 7) & ~7u;
}

/* A range's attribute list in a descriptor: at least one attribute, each
   one there and at least a KSATTRIBUTE long. */
bool AttributeListIsUsable(const KSATTRIBUTE_LIST *List)
{
    // A missing or empty list is rejected, so a range flagged KSDATARANGE_ATTRIBUTES must carry at
    // least one attribute.
    if (List == nullptr || List->Count == 0 || List->Attributes == nullptr)
        return false;
    // Each attribute pointer must be present and its Size must cover the KSATTRIBUTE header. Later
    // code reads Attribute, Flags and Size, and copies Size bytes from each attribute.
    for (ULONG I = 0; I < List->Count; ++I)
        if (List->Attributes[I] == nullptr || List->Attributes[I]->Size < sizeof(KSATTRIBUTE))
            return false;
    return true;
}

bool GuidMatches(const GUID &A, const GUID &B)
{
    // A wildcard on either side matches anything, so the test is symmetric. The one
    // KSDATAFORMAT_TYPE_WILDCARD value is used for major format, subformat and specifier alike.
    return A == B || A == KSDATAFORMAT_TYPE_WILDCARD || B == KSDATAFORMAT_TYPE_WILDCARD;
}

bool RangeMatches(const KSDATARANGE *Client, const KSDATARANGE *Pin)
{
    // Only the three GUIDs are compared. Sizes and audio limits are left to the intersection
    // handler that runs after a match.
    return GuidMatches(Client->MajorFormat, Pin->MajorFormat) && GuidMatches(Client->SubFormat, Pin->SubFormat) &&
           GuidMatches(Client->Specifier, Pin->Specifier);
}

const GUID &Resolved(const GUID &Pin, const GUID &Client)
{
    // Chooses the GUID for the result format: the pin's own GUID unless the pin gives the
    // wildcard, in which case the client's GUID is used, even if that is also the wildcard.
    return Pin == KSDATAFORMAT_TYPE_WILDCARD ? Client : Pin;
}

/* PortCls's own intersection for a miniport that leaves it to the port: the
   richest wave format both audio ranges allow, or the range header itself. */
NTSTATUS DefaultIntersection(const KSDATARANGE *Client, const KSDATARANGE *Pin, ULONG OutputBytes, PVOID Result,
                             ULONG *ResultBytes)
{
    // The audio path runs only when the pin's specifier is WAVEFORMATEX and both ranges are long
    // enough to be read as KSDATARANGE_AUDIO. Otherwise the result is just the KSDATAFORMAT
    // header.
    bool Audio = Pin->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
                 Pin->FormatSize >= sizeof(KSDATARANGE_AUDIO) && Client->FormatSize >= sizeof(KSDATARANGE_AUDIO);
    // Needed is both the size reported back to the caller and the number of bytes copied out.
    ULONG Needed = Audio ? (ULONG)sizeof(KSDATAFORMAT_WAVEFORMATEX) : (ULONG)sizeof(KSDATAFORMAT);
    KSDATAFORMAT_WAVEFORMATEX Format{};
    // Starting from a copy of the pin range keeps its other header fields. FormatSize and Flags
    // are then overwritten so the result describes one format of the needed size and carries no
    // attribute flag.
    Format.DataFormat = *Pin;
    Format.DataFormat.FormatSize = Needed;
    Format.DataFormat.Flags = 0;
    Format.DataFormat.MajorFormat = Resolved(Pin->MajorFormat, Client->MajorFormat);
    Format.DataFormat.SubFormat = Resolved(Pin->SubFormat, Client->SubFormat);
    Format.DataFormat.Specifier = Resolved(Pin->Specifier, Client->Specifier);
    if (Audio) {
        auto A = (const KSDATARANGE_AUDIO *)Client;
        auto B = (const KSDATARANGE_AUDIO *)Pin;
        // Takes the smaller maximum of channels, bits and rate. For example, a client allowing 8
        // channels, 32 bits and 192000 Hz against a pin allowing 2 channels, 24 bits and 48000 Hz
        // gives 2, 24 and 48000.
        ULONG Channels = A->MaximumChannels < B->MaximumChannels ? A->MaximumChannels : B->MaximumChannels;
        ULONG Bits = A->MaximumBitsPerSample < B->MaximumBitsPerSample ? A->MaximumBitsPerSample
                                                                        : B->MaximumBitsPerSample;
        ULONG Rate = A->MaximumSampleFrequency < B->MaximumSampleFrequency ? A->MaximumSampleFrequency
                                                                            : B->MaximumSampleFrequency;
        // The chosen maxima must still meet both sides' minimums, give at least one channel and
        // use whole bytes per sample. For example, a client minimum of 32 bits against a pin
        // maximum of 24 gives STATUS_NO_MATCH.
        if (Channels == 0 || Bits < A->MinimumBitsPerSample || Bits < B->MinimumBitsPerSample || Bits % 8 != 0 ||
            Rate < A->MinimumSampleFrequency || Rate < B->MinimumSampleFrequency)
            return STATUS_NO_MATCH;
        WAVEFORMATEX &Wave = Format.WaveFormatEx;
        // Only the IEEE float subformat yields WAVE_FORMAT_IEEE_FLOAT; any other resolved
        // subformat is written as PCM.
        Wave.wFormatTag = Format.DataFormat.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT ? WAVE_FORMAT_IEEE_FLOAT
                                                                                       : WAVE_FORMAT_PCM;
        Wave.nChannels = (WORD)Channels;
        Wave.nSamplesPerSec = Rate;
        Wave.wBitsPerSample = (WORD)Bits;
        // Block alignment is channels × bits / 8. For example, 2 channels at 24 bits give 6 bytes,
        // and at 48000 Hz that makes nAvgBytesPerSec 288000. SampleSize is set to the same block
        // size.
        Wave.nBlockAlign = (WORD)(Channels * Bits / 8);
        Wave.nAvgBytesPerSec = Rate * Wave.nBlockAlign;
        Format.DataFormat.SampleSize = Wave.nBlockAlign;
    }
    *ResultBytes = Needed;
    // ResultBytes is set before the buffer checks. A zero-length probe therefore gets
    // STATUS_BUFFER_OVERFLOW together with the size it needs. A nonzero but short buffer gets
    // STATUS_BUFFER_TOO_SMALL.
    if (OutputBytes == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (OutputBytes < Needed)
        return STATUS_BUFFER_TOO_SMALL;
    // Copies only Needed bytes, so a non-audio result is just the KSDATAFORMAT prefix of the local
    // structure.
    memcpy(Result, &Format, Needed);
    return STATUS_SUCCESS;
}

// Checks the descriptor fields that the property and format code later reads without further
// checks. These are the pin and node arrays with adequate strides, every range pointer and its
// minimum size, and the attribute lists that follow flagged ranges. InitPort and RefreshDescriptor
// accept a descriptor only when it passes.
bool DescriptorIsUsable(const PCFILTER_DESCRIPTOR *Descriptor)
{
    if (Descriptor == nullptr)
        return false;
    // PinSize and NodeSize serve as array strides. A stride smaller than the structure would make
    // entries overlap.
    if (Descriptor->PinCount != 0 && (Descriptor->Pins == nullptr || Descriptor->PinSize < sizeof(PCPIN_DESCRIPTOR)))
        return false;
    if (Descriptor->NodeCount != 0 &&
        (Descriptor->Nodes == nullptr || Descriptor->NodeSize < sizeof(PCNODE_DESCRIPTOR)))
        return false;
    for (ULONG I = 0; I < Descriptor->PinCount; ++I) {
        // Pins are indexed by PinSize rather than sizeof, so a miniport may use a stride larger
        // than PCPIN_DESCRIPTOR.
        auto Pin = (const PCPIN_DESCRIPTOR *)((const UCHAR *)Descriptor->Pins + (SIZE_T)I * Descriptor->PinSize);
        const KSPIN_DESCRIPTOR &Ks = Pin->KsPinDescriptor;
        if (Ks.DataRangesCount != 0 && Ks.DataRanges == nullptr)
            return false;
        for (ULONG R = 0; R < Ks.DataRangesCount; ++R) {
            const KSDATARANGE *Range = Ks.DataRanges[R];
            if (Range == nullptr || Range->FormatSize < sizeof(KSDATARANGE))
                return false;
            /* An attribute list follows a range that says it has one; only
               such a range can require attributes. */
            if (Range->Flags & KSDATARANGE_ATTRIBUTES) {
                // The pre-increment moves R onto the list entry, and the loop's own ++R then steps
                // past it. A flagged range in the last slot has no list after it and is rejected.
                if (++R >= Ks.DataRangesCount || !AttributeListIsUsable((PKSATTRIBUTE_LIST)Ks.DataRanges[R]))
                    return false;
            } else if (Range->Flags & KSDATARANGE_REQUIRED_ATTRIBUTES) {
                return false;
            }
        }
    }
    return true;
}

/* The attribute list of the range at R in a pin's range array (the entry
   after it), or null for a range without one. */
const KSATTRIBUTE_LIST *RangeAttributeList(const KSPIN_DESCRIPTOR &Ks, ULONG R)
{
    // Also returns null when a flagged range is the last entry. DescriptorIsUsable has already
    // rejected that case for any descriptor the port holds.
    if (!(Ks.DataRanges[R]->Flags & KSDATARANGE_ATTRIBUTES) || R + 1 >= Ks.DataRangesCount)
        return nullptr;
    return (const KSATTRIBUTE_LIST *)Ks.DataRanges[R + 1];
}

/* An attribute list in a buffer: a KSMULTIPLE_ITEM, then its attributes. */
ULONG SerializedListBytes(const KSATTRIBUTE_LIST *List)
{
    // Size of a list once serialized: the KSMULTIPLE_ITEM header plus each attribute padded to 8
    // bytes. For example, attributes of 24 and 28 bytes give 8 + 24 + 32 = 64.
    ULONG Bytes = sizeof(KSMULTIPLE_ITEM);
    for (ULONG I = 0; I < List->Count; ++I)
        Bytes += Align8(List->Attributes[I]->Size);
    return Bytes;
}

void SerializeList(const KSATTRIBUTE_LIST *List, PUCHAR Out)
{
    // The header's Size covers the whole serialized list, header included. FormatListIsWellFormed
    // expects the same layout when such a list comes back in a connect format.
    KSMULTIPLE_ITEM Header{SerializedListBytes(List), List->Count};
    memcpy(Out, &Header, sizeof(Header));
    ULONG Offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG I = 0; I < List->Count; ++I) {
        // Copies Size bytes of each attribute and then advances by the aligned size. The padding
        // bytes are not written here; DataRanges zeroes the buffer first.
        memcpy(Out + Offset, List->Attributes[I], List->Attributes[I]->Size);
        Offset += Align8(List->Attributes[I]->Size);
    }
}

/* Every attribute of a format's list lies whole inside the list. */
bool FormatListIsWellFormed(const KSMULTIPLE_ITEM *List)
{
    // Walks the list with the same 8-byte step as SerializeList. Before each read it checks that a
    // header fits in the remaining bytes and then that the attribute's own Size fits. Offset is
    // compared with Size before the subtraction, so the subtraction cannot wrap.
    ULONG Offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG I = 0; I < List->Count; ++I) {
        if (Offset > List->Size || List->Size - Offset < sizeof(KSATTRIBUTE))
            return false;
        auto Attribute = (const KSATTRIBUTE *)((const UCHAR *)List + Offset);
        if (Attribute->Size < sizeof(KSATTRIBUTE) || Attribute->Size > List->Size - Offset)
            return false;
        Offset += Align8(Attribute->Size);
    }
    return true;
}

bool FormatListHas(const KSMULTIPLE_ITEM *List, const GUID &Id)
{
    // Walks the list without bounds checks. ValidateConnectFormat runs FormatListIsWellFormed on
    // the list before it reaches here through AttributesFit.
    ULONG Offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG I = 0; List != nullptr && I < List->Count; ++I) {
        auto Attribute = (const KSATTRIBUTE *)((const UCHAR *)List + Offset);
        if (Attribute->Attribute == Id)
            return true;
        Offset += Align8(Attribute->Size);
    }
    return false;
}

bool RangeListHas(const KSATTRIBUTE_LIST *List, const GUID &Id)
{
    // A null range list holds nothing, so every lookup in it fails.
    for (ULONG I = 0; List != nullptr && I < List->Count; ++I)
        if (List->Attributes[I]->Attribute == Id)
            return true;
    return false;
}

/* A format's attributes against a range: each one the format carries must
   be one the range lists, and a range that requires attributes gets every
   attribute it marks as required. */
bool AttributesFit(const KSMULTIPLE_ITEM *FormatList, const KSDATARANGE *Range, const KSATTRIBUTE_LIST *RangeList)
{
    // First pass: any format attribute that the range does not list fails the fit. A format that
    // carries attributes therefore never fits a range that has no list.
    ULONG Offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG I = 0; FormatList != nullptr && I < FormatList->Count; ++I) {
        auto Attribute = (const KSATTRIBUTE *)((const UCHAR *)FormatList + Offset);
        if (!RangeListHas(RangeList, Attribute->Attribute))
            return false;
        Offset += Align8(Attribute->Size);
    }
    // Second pass, only for ranges flagged as requiring attributes: each attribute marked
    // KSATTRIBUTE_REQUIRED must appear in the format. A format with no list then fails if any
    // attribute is required.
    if (Range->Flags & KSDATARANGE_REQUIRED_ATTRIBUTES) {
        for (ULONG I = 0; RangeList != nullptr && I < RangeList->Count; ++I)
            if ((RangeList->Attributes[I]->Flags & KSATTRIBUTE_REQUIRED) &&
                !FormatListHas(FormatList, RangeList->Attributes[I]->Attribute))
                return false;
    }
    return true;
}

} // namespace

/* ---- lifetime ------------------------------------------------------------------ */

CPcPort::CPcPort(PUNKNOWN UnknownOuter, PC_PORT_KIND Kind)
    : CUnknown(UnknownOuter), m_Kind(Kind), m_References(0), m_ChildReferences(0), m_OpenObjects(0),
      m_Registered(FALSE), m_WasRegistered(FALSE), m_Device(nullptr),
      m_DeviceObject(nullptr), m_Adapter(nullptr), m_Miniport(nullptr), m_SignalProcessing(nullptr),
      m_Descriptor(nullptr), m_PinInstances(nullptr), m_PinInstanceSlots(0), m_NameText{}
{
    // The mutex guards the registration flags, the open-object count and the pin instance counts.
    // The spin lock guards only the event list, which is touched up to DISPATCH_LEVEL.
    PcMutexInitialize(&m_Lock);
    KeInitializeSpinLock(&m_EventLock);
    InitializeListHead(&m_EventList);
}

CPcPort::~CPcPort()
{
    // Drops any miniport, signal-processing and adapter references that are still held. The
    // exchanges in ReleaseChildren make this a no-op if they were already released.
    ReleaseChildren();
    PC_VERIFY(IsListEmpty(&m_EventList), "port destroyed with events still in its list");
    if (m_PinInstances != nullptr)
        ExFreePoolWithTag(m_PinInstances, PcTagObject);
}

// The port keeps its own count in m_References instead of CUnknown's, so that NonDelegatingRelease
// can compare it with m_ChildReferences.
STDMETHODIMP_(ULONG) CPcPort::NonDelegatingAddRef()
{
    return (ULONG)InterlockedIncrement(&m_References);
}

STDMETHODIMP_(ULONG) CPcPort::NonDelegatingRelease()
{
    LONG Count = InterlockedDecrement(&m_References);
    PC_VERIFY(Count >= 0, "Release of a port without references");
    if (Count == 0) {
        // Setting the count back to 1 before delete means a destructor that takes and drops a
        // reference cannot reach zero a second time.
        m_References = 1;
        delete this;
        return 0;
    }
    /* Nobody but the miniport holds a port that was never registered (no
       driver reference, no open filter or pin): let the miniport go, which
       drops those last references and with them the port. */
    if (Count == m_ChildReferences && m_Miniport != nullptr && !m_WasRegistered)
        ReleaseChildren();
    // Returns the count after the decrement. It may be stale if ReleaseChildren has just dropped
    // the port's last references.
    return (ULONG)Count;
}

// m_WasRegistered latches once registration has happened. Unregistering with nothing open releases
// the children at once; otherwise CloseObject does it when the last open object closes.
// ReleaseChildren runs after the mutex is dropped, because releasing the miniport may destroy the
// port and its mutex.
void CPcPort::SetRegistered(BOOLEAN Registered)
{
    PcMutexAcquire(&m_Lock);
    m_Registered = Registered;
    m_WasRegistered |= Registered;
    bool Release = !Registered && m_OpenObjects == 0;
    PcMutexRelease(&m_Lock);
    if (Release)
        ReleaseChildren();
}

// Once ReleaseChildren has cleared m_Miniport, every later open fails with STATUS_DEVICE_REMOVED.
// Each success must be matched by one CloseObject.
NTSTATUS CPcPort::OpenObject()
{
    PcMutexAcquire(&m_Lock);
    NTSTATUS Status = m_Miniport != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_REMOVED;
    if (NT_SUCCESS(Status))
        m_OpenObjects++;
    PcMutexRelease(&m_Lock);
    return Status;
}

void CPcPort::CloseObject()
{
    PcMutexAcquire(&m_Lock);
    m_OpenObjects--;
    // Releases only for a port that was registered and has since been unregistered. A port that
    // was never registered is instead released from NonDelegatingRelease.
    bool Release = m_OpenObjects == 0 && m_WasRegistered && !m_Registered;
    PcMutexRelease(&m_Lock);
    if (Release)
        ReleaseChildren();
}

void CPcPort::ReleaseChildren()
{
    /* Take everything first: releasing the miniport may destroy this port. */
    auto Miniport = (PMINIPORT)InterlockedExchangePointer((PVOID volatile *)&m_Miniport, nullptr);
    // Each pointer is swapped out atomically. Any later call from SetRegistered, CloseObject,
    // NonDelegatingRelease or the destructor then finds null, and each reference is dropped at
    // most once.
    auto SignalProcessing =
        (PMINIPORTAUDIOSIGNALPROCESSING)InterlockedExchangePointer((PVOID volatile *)&m_SignalProcessing, nullptr);
    auto Adapter = (PUNKNOWN)InterlockedExchangePointer((PVOID volatile *)&m_Adapter, nullptr);
    // The references are dropped only after all three fields are cleared, so code running during
    // these releases sees a port without children.
    if (SignalProcessing != nullptr)
        SignalProcessing->Release();
    if (Miniport != nullptr)
        Miniport->Release();
    if (Adapter != nullptr)
        Adapter->Release();
}

// Binds the port to its device and miniport. It runs InitMiniport, fetches and checks the filter
// descriptor, sizes the pin instance counters, and keeps an adapter reference. On any failure the
// port is left without a device, so InitPort can be called again.
NTSTATUS CPcPort::InitPort(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                           PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    if (Device == nullptr || UnknownMiniport == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A port that already has a miniport or device refuses a second InitPort.
    if (m_Miniport != nullptr || m_Device != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    m_Device = Device;
    m_DeviceObject = DeviceObject;

    PMINIPORT Miniport = nullptr;
    // Counts the references taken on this port while InitMiniport runs; they become
    // m_ChildReferences. For example, a count of 1 before and 3 after gives Taken 2. A later
    // Release that leaves 2 on a never-registered port then lets the children go.
    LONG Before = m_References;
    NTSTATUS Status = InitMiniport(UnknownMiniport, UnknownAdapter, ResourceList, &Miniport);
    LONG Taken = m_References - Before;
    PPCFILTER_DESCRIPTOR Descriptor = nullptr;
    if (NT_SUCCESS(Status)) {
        Status = Miniport->GetDescription(&Descriptor);
        if (NT_SUCCESS(Status) && !DescriptorIsUsable(Descriptor)) {
            PC_TRACE(DPFLTR_ERROR_LEVEL, "miniport's filter descriptor is not usable\n");
            Status = STATUS_INVALID_PARAMETER;
        }
    }
    // Allocates one instance counter per pin factory, zeroed, indexed by pin id in
    // AcquirePinInstance, ReleasePinInstance and the CINSTANCES properties.
    if (NT_SUCCESS(Status) && Descriptor->PinCount != 0) {
        m_PinInstances = (ULONG *)ExAllocatePoolWithTag(NonPagedPoolNx, Descriptor->PinCount * sizeof(ULONG),
                                                        PcTagObject);
        if (m_PinInstances == nullptr)
            Status = STATUS_INSUFFICIENT_RESOURCES;
        else
            RtlZeroMemory(m_PinInstances, Descriptor->PinCount * sizeof(ULONG));
    }
    // Undoes what InitMiniport left behind, including a signal-processing interface it may have
    // stored, and releases the miniport obtained above.
    if (!NT_SUCCESS(Status)) {
        if (m_SignalProcessing != nullptr) {
            m_SignalProcessing->Release();
            m_SignalProcessing = nullptr;
        }
        if (Miniport != nullptr)
            Miniport->Release();
        m_Device = nullptr;
        m_DeviceObject = nullptr;
        return Status;
    }
    // The members are filled in only on success. m_Miniport is stored last, and OpenObject tests
    // it to decide whether the port can be opened.
    m_PinInstanceSlots = Descriptor->PinCount;
    m_ChildReferences = Taken > 0 ? Taken : 0;
    m_Descriptor = Descriptor;
    // The port takes its own reference on the adapter; ReleaseChildren drops it.
    if (UnknownAdapter != nullptr) {
        UnknownAdapter->AddRef();
        m_Adapter = UnknownAdapter;
    }
    m_Miniport = Miniport;
    return STATUS_SUCCESS;
}

void CPcPort::RefreshDescriptor()
{
    // Takes a new descriptor only if it passes DescriptorIsUsable and keeps the same pin count,
    // because m_PinInstances was sized for that count. Otherwise the old descriptor stays without
    // any error being reported.
    PMINIPORT Miniport = m_Miniport;
    PPCFILTER_DESCRIPTOR Descriptor = nullptr;
    if (Miniport == nullptr || !NT_SUCCESS(Miniport->GetDescription(&Descriptor)))
        return;
    /* The pin factories are fixed at Init; their content may change. */
    if (DescriptorIsUsable(Descriptor) && Descriptor->PinCount == m_PinInstanceSlots)
        m_Descriptor = Descriptor;
}

NTSTATUS CPcPort::QueryCommonInterface(REFIID InterfaceId, PVOID *Interface)
{
    // Each supported interface is the port itself cast to that interface.
    if (InterfaceId == IID_IPortEvents)
        *Interface = (PPORTEVENTS)this;
    else if (InterfaceId == IID_IUnregisterSubdevice)
        *Interface = (PUNREGISTERSUBDEVICE)this;
    else if (InterfaceId == IID_IUnregisterPhysicalConnection)
        *Interface = (PUNREGISTERPHYSICALCONNECTION)this;
    else if (InterfaceId == IID_IPcPortPrivate)
        *Interface = this;
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Every successful lookup takes one reference that the caller must drop. The unregistration
    // methods below do this through ReleasePort.
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

void CPcPort::SetName(PCUNICODE_STRING Name)
{
    PcNarrow(Name, m_NameText, sizeof(m_NameText));
}

const PCPIN_DESCRIPTOR *CPcPort::PinDescriptor(ULONG PinId) const
{
    // Performs no bounds check. The property paths here compare PinId with PinCount before calling
    // it.
    return (const PCPIN_DESCRIPTOR *)((const UCHAR *)m_Descriptor->Pins + (SIZE_T)PinId * m_Descriptor->PinSize);
}

BOOLEAN CPcPort::PinIsInstantiable(const PCPIN_DESCRIPTOR *Pin)
{
    // Only sink, source or both-way communication gives a pin that can be opened. Any other value
    // reports zero possible instances.
    KSPIN_COMMUNICATION Communication = Pin->KsPinDescriptor.Communication;
    return Communication == KSPIN_COMMUNICATION_SINK || Communication == KSPIN_COMMUNICATION_SOURCE ||
           Communication == KSPIN_COMMUNICATION_BOTH;
}

ULONG CPcPort::PinInstanceLimit(const PCPIN_DESCRIPTOR *Pin)
{
    /* This port has no filter instances of its own apart from the subdevice,
       so both limits apply to the same count. */
    ULONG Global = Pin->MaxGlobalInstanceCount;
    ULONG Filter = Pin->MaxFilterInstanceCount;
    // For example, a global limit of 4 and a per-filter limit of 1 give 1.
    return Global < Filter ? Global : Filter;
}

// Categories must have room for four GUIDs in the WaveRT case: audio, realtime, render and
// capture. A topology port writes two.
void CPcPort::DefaultCategories(GUID *Categories, ULONG *Count)
{
    ULONG N = 0;
    Categories[N++] = KSCATEGORY_AUDIO;
    if (m_Kind == PC_PORT_KIND::Topology) {
        Categories[N++] = KSCATEGORY_TOPOLOGY;
    } else {
        Categories[N++] = KSCATEGORY_REALTIME;
        bool Render = false, Capture = false;
        // For example, a WaveRT port with one instantiable IN pin and one OUT pin gets AUDIO,
        // REALTIME, RENDER and CAPTURE.
        for (ULONG I = 0; I < m_Descriptor->PinCount; ++I) {
            const PCPIN_DESCRIPTOR *Pin = PinDescriptor(I);
            if (!PinIsInstantiable(Pin))
                continue;
            // An instantiable pin with data flowing in counts as render; any other data flow
            // counts as capture.
            if (Pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN)
                Render = true;
            else
                Capture = true;
        }
        if (Render)
            Categories[N++] = KSCATEGORY_RENDER;
        if (Capture)
            Categories[N++] = KSCATEGORY_CAPTURE;
    }
    *Count = N;
}

/* ---- pin instances and formats --------------------------------------------- */

NTSTATUS CPcPort::AcquirePinInstance(ULONG PinId)
{
    NTSTATUS Status = STATUS_SUCCESS;
    PcMutexAcquire(&m_Lock);
    // The check and the increment happen under one mutex hold, so two concurrent creates cannot
    // both pass at the limit. For example, with a limit of 1 the second create gets
    // STATUS_INSUFFICIENT_RESOURCES until ReleasePinInstance.
    if (m_PinInstances[PinId] >= PinInstanceLimit(PinDescriptor(PinId)))
        Status = STATUS_INSUFFICIENT_RESOURCES;
    else
        m_PinInstances[PinId]++;
    PcMutexRelease(&m_Lock);
    return Status;
}

void CPcPort::ReleasePinInstance(ULONG PinId)
{
    PcMutexAcquire(&m_Lock);
    // Must be paired with a successful AcquirePinInstance for the same pin.
    PC_VERIFY(m_PinInstances[PinId] != 0, "pin instance count below zero");
    m_PinInstances[PinId]--;
    PcMutexRelease(&m_Lock);
}

NTSTATUS CPcPort::ValidateConnectFormat(ULONG PinId, PKSDATAFORMAT Format, ULONG FormatBytes)
{
    // The format must fit inside the bytes supplied before any of its fields beyond the header are
    // read.
    if (FormatBytes < sizeof(KSDATAFORMAT) || Format->FormatSize < sizeof(KSDATAFORMAT) ||
        Format->FormatSize > FormatBytes)
        return STATUS_INVALID_PARAMETER;
    const KSMULTIPLE_ITEM *FormatList = nullptr;
    if (Format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        // The attribute list starts at the 8-byte boundary after the format. For example, a
        // FormatSize of 68 puts it at 72, which needs FormatBytes of at least 80 for the list
        // header.
        ULONG ListOffset = Align8(Format->FormatSize);
        if (ListOffset + sizeof(KSMULTIPLE_ITEM) > FormatBytes)
            return STATUS_INVALID_PARAMETER;
        FormatList = (const KSMULTIPLE_ITEM *)((PUCHAR)Format + ListOffset);
        // The list size is bounded by the bytes left after it before FormatListIsWellFormed walks
        // the attributes inside it.
        if (FormatList->Size < sizeof(KSMULTIPLE_ITEM) || FormatList->Size > FormatBytes - ListOffset ||
            !FormatListIsWellFormed(FormatList))
            return STATUS_INVALID_PARAMETER;
    }
    /* A wave format must lie inside the format with its extra bytes, since
       the miniport reads them. */
    if (Format->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        if (Format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
            return STATUS_INVALID_PARAMETER;
        auto Wave = (const WAVEFORMATEX *)(Format + 1);
        // The cbSize extra bytes must fit within FormatSize. For example, an extensible format
        // with cbSize 22 needs FormatSize of at least 64 + 18 + 22 = 104.
        if (sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) + Wave->cbSize > Format->FormatSize)
            return STATUS_INVALID_PARAMETER;
        if (Wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && Wave->cbSize < WAVEFORMATEXTENSIBLE_EXTRA_BYTES)
            return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR &Ks = PinDescriptor(PinId)->KsPinDescriptor;
    // The first range that fits accepts the format. Wildcards count only on the range's side here,
    // and attribute-list entries are skipped by the ++R below.
    for (ULONG R = 0; R < Ks.DataRangesCount; ++R) {
        const KSDATARANGE *Range = Ks.DataRanges[R];
        // The range's list is read before R moves onto it.
        const KSATTRIBUTE_LIST *RangeList = RangeAttributeList(Ks, R);
        if (Range->Flags & KSDATARANGE_ATTRIBUTES)
            ++R;
        if (Format->MajorFormat == Range->MajorFormat || Range->MajorFormat == KSDATAFORMAT_TYPE_WILDCARD)
            if (Format->SubFormat == Range->SubFormat || Range->SubFormat == KSDATAFORMAT_SUBTYPE_WILDCARD)
                if (Format->Specifier == Range->Specifier || Range->Specifier == KSDATAFORMAT_SPECIFIER_WILDCARD)
                    if (AttributesFit(FormatList, Range, RangeList))
                        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CPcPort::CreatePin(PC_DEVICE *Device, PFILE_OBJECT FileObject, PKSPIN_CONNECT Connect, ULONG ConnectBytes,
                            PIRP Irp, CPcKsObject **Pin)
{
    // Pin creation is not handled here; every request gets STATUS_INVALID_DEVICE_REQUEST.
    return STATUS_INVALID_DEVICE_REQUEST;
}

/* ---- filter properties -------------------------------------------------------- */

NTSTATUS CPcPort::FilterProperty(PC_PROPERTY &Request)
{
    const PCFILTER_DESCRIPTOR *Descriptor = m_Descriptor;
    const GUID &Set = Request.Property->Set;
    ULONG Id = Request.Property->Id;
    // Topology-flagged requests go only to the node's automation table and never reach the
    // built-in pin handling below.
    if (Request.Property->Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (Request.InputBytes < sizeof(KSP_NODE))
            return STATUS_INVALID_BUFFER_SIZE;
        ULONG Node = ((PKSP_NODE)Request.Property)->NodeId;
        // The node id is checked before it is used with NodeSize as an array index.
        if (Node >= Descriptor->NodeCount)
            return STATUS_INVALID_PARAMETER;
        auto NodeDescriptor =
            (const PCNODE_DESCRIPTOR *)((const UCHAR *)Descriptor->Nodes + (SIZE_T)Node * Descriptor->NodeSize);
        const PCPROPERTY_ITEM *Item = PcFindPropertyItem(NodeDescriptor->AutomationTable, Set, Id);
        if (Item == nullptr)
            return STATUS_NOT_FOUND;
        return PcCallPropertyHandler(Item, MajorTarget(), nullptr, Node, Request, sizeof(KSP_NODE));
    }
    // The filter's automation table is searched before the built-in pin set, so a miniport handler
    // for a KSPROPSETID_Pin item takes precedence.
    if (const PCPROPERTY_ITEM *Item = PcFindPropertyItem(Descriptor->AutomationTable, Set, Id))
        return PcCallPropertyHandler(Item, MajorTarget(), nullptr, PCFILTER_NODE, Request, sizeof(KSPROPERTY));
    if (Set == KSPROPSETID_Pin)
        return PinFactoryProperty(Request);
    // Signal-processing modes are served only when the miniport provided that interface; otherwise
    // the request falls through to STATUS_NOT_FOUND.
    if (Set == KSPROPSETID_AudioSignalProcessing && Id == KSPROPERTY_AUDIOSIGNALPROCESSING_MODES &&
        m_SignalProcessing != nullptr) {
        PKSP_PIN Pin = PcPinRequest(Request);
        if (Pin == nullptr)
            return STATUS_INVALID_BUFFER_SIZE;
        if (Pin->PinId >= Descriptor->PinCount)
            return STATUS_INVALID_PARAMETER;
        if (Request.Verb() != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        return SignalProcessingModes(Request, Pin->PinId);
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS CPcPort::PinFactoryProperty(PC_PROPERTY &Request)
{
    const PCFILTER_DESCRIPTOR *Descriptor = m_Descriptor;
    ULONG Id = Request.Property->Id;
    // Every pin-set property here is read-only.
    if (Request.Verb() != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The pin count needs no pin id; every other property below requires a KSP_PIN with a valid
    // id.
    if (Id == KSPROPERTY_PIN_CTYPES)
        return PcReturnValue(Request, &Descriptor->PinCount, sizeof(ULONG));
    PKSP_PIN PinRequest = PcPinRequest(Request);
    if (PinRequest == nullptr)
        return STATUS_INVALID_BUFFER_SIZE;
    ULONG PinId = PinRequest->PinId;
    if (PinId >= Descriptor->PinCount)
        return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR *Pin = PinDescriptor(PinId);
    const KSPIN_DESCRIPTOR &Ks = Pin->KsPinDescriptor;
    switch (Id) {
    case KSPROPERTY_PIN_DATAFLOW: {
        ULONG Value = Ks.DataFlow;
        return PcReturnValue(Request, &Value, sizeof(Value));
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
        ULONG Value = Ks.Communication;
        return PcReturnValue(Request, &Value, sizeof(Value));
    }
    case KSPROPERTY_PIN_CATEGORY:
        // A pin without a category reports STATUS_NOT_FOUND.
        if (Ks.Category == nullptr)
            return STATUS_NOT_FOUND;
        return PcReturnValue(Request, Ks.Category, sizeof(GUID));
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        return PcReturnValue(Request, &Pin->MinFilterInstanceCount, sizeof(ULONG));
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES Instances;
        // Both instance properties return the same values, because a single limit covers both. The
        // current count is read under the mutex that AcquirePinInstance uses.
        Instances.PossibleCount = PinIsInstantiable(Pin) ? PinInstanceLimit(Pin) : 0;
        PcMutexAcquire(&m_Lock);
        Instances.CurrentCount = m_PinInstances[PinId];
        PcMutexRelease(&m_Lock);
        return PcReturnValue(Request, &Instances, sizeof(Instances));
    }
    case KSPROPERTY_PIN_DATARANGES:
        return DataRanges(Request, PinId);
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return DataIntersection(Request, PinId);
    case KSPROPERTY_PIN_PHYSICALCONNECTION:
        return PhysicalConnection(Request, PinId);
    default:
        return STATUS_NOT_FOUND;
    }
}

// Sizes the reply in one pass and copies it in a second pass in the same order, so the two agree.
// For example, ranges of 64 and 88 bytes, where the second carries a list with one 24-byte
// attribute, give Total = 8 + 64 + 88 + 32 = 192 and Count 3.
NTSTATUS CPcPort::DataRanges(PC_PROPERTY &Request, ULONG PinId)
{
    const KSPIN_DESCRIPTOR &Ks = PinDescriptor(PinId)->KsPinDescriptor;
    /* Each attribute list travels after its range as a KSMULTIPLE_ITEM with
       the attributes; it counts as an entry of the list. */
    ULONG Total = sizeof(KSMULTIPLE_ITEM);
    for (ULONG R = 0; R < Ks.DataRangesCount; ++R) {
        Total += Align8(Ks.DataRanges[R]->FormatSize);
        if (Ks.DataRanges[R]->Flags & KSDATARANGE_ATTRIBUTES)
            Total += Align8(SerializedListBytes((const KSATTRIBUTE_LIST *)Ks.DataRanges[++R]));
    }
    // Count is DataRangesCount, which includes the attribute-list entries.
    KSMULTIPLE_ITEM Header{Total, Ks.DataRangesCount};
    // A buffer of exactly one KSMULTIPLE_ITEM receives only the header, which tells the caller
    // Total and Count.
    if (Request.ValueBytes == sizeof(KSMULTIPLE_ITEM))
        return PcReturnValue(Request, &Header, sizeof(Header));
    // A zero-length query learns the needed size through ValueReturned.
    if (Request.ValueBytes == 0) {
        Request.ValueReturned = Total;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request.ValueBytes < Total)
        return STATUS_BUFFER_TOO_SMALL;
    auto Out = (PUCHAR)Request.Value;
    // The buffer is zeroed so that the padding between 8-aligned entries is zero.
    RtlZeroMemory(Out, Total);
    memcpy(Out, &Header, sizeof(Header));
    ULONG Offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG R = 0; R < Ks.DataRangesCount; ++R) {
        const KSDATARANGE *Range = Ks.DataRanges[R];
        memcpy(Out + Offset, Range, Range->FormatSize);
        Offset += Align8(Range->FormatSize);
        if (Range->Flags & KSDATARANGE_ATTRIBUTES) {
            const KSATTRIBUTE_LIST *List = (const KSATTRIBUTE_LIST *)Ks.DataRanges[++R];
            SerializeList(List, Out + Offset);
            Offset += Align8(SerializedListBytes(List));
        }
    }
    Request.ValueReturned = Total;
    return STATUS_SUCCESS;
}

NTSTATUS CPcPort::DataIntersection(PC_PROPERTY &Request, ULONG PinId)
{
    ULONG Available = Request.InputBytes - (ULONG)sizeof(KSP_PIN);
    auto List = (PKSMULTIPLE_ITEM)((PUCHAR)Request.Property + sizeof(KSP_PIN));
    // The client's ranges follow the KSP_PIN as a KSMULTIPLE_ITEM whose Size must fit in the
    // input.
    if (Request.InputBytes < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) || List->Size < sizeof(KSMULTIPLE_ITEM) ||
        List->Size > Available)
        return STATUS_INVALID_BUFFER_SIZE;
    const KSPIN_DESCRIPTOR &Ks = PinDescriptor(PinId)->KsPinDescriptor;
    auto Miniport = m_Miniport;
    ULONG Offset = sizeof(KSMULTIPLE_ITEM);
    // Client ranges are tried in order, each against every pin range. The first successful
    // intersection answers the request.
    for (ULONG C = 0; C < List->Count; ++C) {
        // Every client range is bounds-checked against the list before its fields are read.
        if (Offset + sizeof(KSDATARANGE) > List->Size)
            return STATUS_INVALID_PARAMETER;
        auto Client = (PKSDATARANGE)((PUCHAR)List + Offset);
        if (Client->FormatSize < sizeof(KSDATARANGE) || Client->FormatSize > List->Size - Offset)
            return STATUS_INVALID_PARAMETER;
        Offset += Align8(Client->FormatSize);
        if (Client->Flags & KSDATARANGE_ATTRIBUTES) {
            /* Skip the client's attribute list, which must hold its own
               header and end inside the request: a size below the header
               would step back onto the range before it. */
            if (Offset + sizeof(KSMULTIPLE_ITEM) > List->Size)
                return STATUS_INVALID_PARAMETER;
            ULONG AttributesBytes = ((PKSMULTIPLE_ITEM)((PUCHAR)List + Offset))->Size;
            if (AttributesBytes < sizeof(KSMULTIPLE_ITEM) || AttributesBytes > List->Size - Offset)
                return STATUS_INVALID_PARAMETER;
            Offset += Align8(AttributesBytes);
            // The client's attribute list counts as one entry of Count.
            ++C;
        }
        for (ULONG R = 0; R < Ks.DataRangesCount; ++R) {
            PKSDATARANGE Range = Ks.DataRanges[R];
            // Skips the pin range's attribute-list entry.
            if (Range->Flags & KSDATARANGE_ATTRIBUTES)
                ++R;
            if (!RangeMatches(Client, Range))
                continue;
            ULONG Bytes = 0;
            // When ValueBytes is 0, the miniport is passed a null buffer so that it can report the
            // size it needs.
            NTSTATUS Status = Miniport->DataRangeIntersection(PinId, Client, Range, Request.ValueBytes,
                                                              Request.ValueBytes != 0 ? Request.Value : nullptr,
                                                              &Bytes);
            // STATUS_NOT_IMPLEMENTED from the miniport falls back to DefaultIntersection.
            if (Status == STATUS_NOT_IMPLEMENTED)
                Status = DefaultIntersection(Client, Range, Request.ValueBytes, Request.Value, &Bytes);
            // A result or a size report ends the search. A too-small buffer also ends it. Any
            // other failure, such as STATUS_NO_MATCH, moves on to the next pin range.
            if (NT_SUCCESS(Status) || Status == STATUS_BUFFER_OVERFLOW) {
                Request.ValueReturned = Bytes;
                return Status;
            }
            if (Status == STATUS_BUFFER_TOO_SMALL)
                return Status;
        }
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CPcPort::PhysicalConnection(PC_PROPERTY &Request, ULONG PinId)
{
    ULONG OtherPin = 0;
    UNICODE_STRING Link{};
    // The link buffer returned here is owned by this method and is freed with PcTagRequest on
    // every path below.
    NTSTATUS Status = PcFindPhysicalConnection(m_Device, this, PinId, &OtherPin, &Link);
    if (!NT_SUCCESS(Status))
        return Status;
    ULONG Chars = Link.Length / sizeof(WCHAR);
    // The reply is the structure up to the name, plus the name and a terminating null. For
    // example, a 40-character link takes the offset plus 82 bytes.
    ULONG Bytes = (ULONG)offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + (Chars + 1) * sizeof(WCHAR);
    auto Connection = (PKSPIN_PHYSICALCONNECTION)ExAllocatePoolWithTag(PagedPool, Bytes, PcTagRequest);
    if (Connection == nullptr) {
        ExFreePoolWithTag(Link.Buffer, PcTagRequest);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Connection->Size = Bytes;
    Connection->Pin = OtherPin;
    memcpy(Connection->SymbolicLinkName, Link.Buffer, Chars * sizeof(WCHAR));
    Connection->SymbolicLinkName[Chars] = 0;
    /* A client sees the link in its "\\?\" form. */
    if (Chars >= 4 && memcmp(Connection->SymbolicLinkName, u"\\??\\", 4 * sizeof(WCHAR)) == 0)
        Connection->SymbolicLinkName[1] = u'\\';
    // The reply is built in a pool copy so that the "\\?\" rewrite does not touch the link buffer.
    Status = PcReturnValue(Request, Connection, Bytes);
    ExFreePoolWithTag(Connection, PcTagRequest);
    ExFreePoolWithTag(Link.Buffer, PcTagRequest);
    return Status;
}

NTSTATUS CPcPort::SignalProcessingModes(PC_PROPERTY &Request, ULONG PinId)
{
    ULONG Count = 0;
    // The first call asks only for the count, and STATUS_BUFFER_TOO_SMALL is accepted as its
    // answer.
    NTSTATUS Status = m_SignalProcessing->GetModes(PinId, nullptr, &Count);
    if (!NT_SUCCESS(Status) && Status != STATUS_BUFFER_TOO_SMALL)
        return Status;
    // For example, 3 modes give 8 + 3 × 16 = 56 bytes.
    ULONG Bytes = (ULONG)sizeof(KSMULTIPLE_ITEM) + Count * (ULONG)sizeof(GUID);
    auto List = (PKSMULTIPLE_ITEM)ExAllocatePoolWithTag(PagedPool, Bytes, PcTagRequest);
    if (List == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG Filled = Count;
    // With zero modes the second call is skipped and the reply is a header with Count 0. If the
    // miniport fills a different number of modes than it counted, STATUS_INTERNAL_ERROR is
    // returned.
    Status = Count != 0 ? m_SignalProcessing->GetModes(PinId, (GUID *)(List + 1), &Filled) : STATUS_SUCCESS;
    if (NT_SUCCESS(Status) && Filled != Count)
        Status = STATUS_INTERNAL_ERROR;
    if (NT_SUCCESS(Status)) {
        List->Size = Bytes;
        List->Count = Count;
        Status = PcReturnValue(Request, List, Bytes);
    }
    ExFreePoolWithTag(List, PcTagRequest);
    return Status;
}

/* ---- events and unregistration ---------------------------------------------------- */

STDMETHODIMP_(void) CPcPort::AddEventToEventList(PKSEVENT_ENTRY EventEntry)
{
    auto Entry = CONTAINING_RECORD(EventEntry, PC_EVENT_ENTRY, Entry);
    if (!PC_VERIFY(EventEntry != nullptr && Entry->Signature == PcEventSignature,
                   "AddEventToEventList with an entry that PortCls did not hand out"))
        return;
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_EventLock);
    // InPortList makes a second add of the same entry a no-op, so an entry is never linked twice.
    if (!Entry->InPortList) {
        InsertTailList(&m_EventList, &Entry->Entry.ListEntry);
        Entry->InPortList = TRUE;
    }
    KeReleaseSpinLock(&m_EventLock, Irql);
}

// A null Set matches every set. Pin and node filters apply only when PinEvent or NodeEvent is set;
// otherwise entries for any pin or node are signalled.
STDMETHODIMP_(void) CPcPort::GenerateEventList(GUID *Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                               ULONG NodeId)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_EventLock);
    for (PLIST_ENTRY Link = m_EventList.Flink; Link != &m_EventList; Link = Link->Flink) {
        auto Entry = CONTAINING_RECORD(Link, PC_EVENT_ENTRY, Entry.ListEntry);
        if (Set != nullptr && Entry->Set != *Set)
            continue;
        if (Entry->Item.EventId != EventId)
            continue;
        if (PinEvent && (!Entry->PinEvent || Entry->PinId != PinId))
            continue;
        if (NodeEvent && (!Entry->NodeEvent || Entry->NodeId != NodeId))
            continue;
        // Signals under the spin lock at DISPATCH_LEVEL, which KeSetEvent permits with Wait FALSE.
        KeSetEvent(Entry->Event, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_EventLock, Irql);
}

void CPcPort::RemoveEventEntry(PC_EVENT_ENTRY *Entry)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_EventLock);
    // InPortList makes removal idempotent. Every entry must be removed before the port is
    // destroyed, as the destructor checks the list is empty.
    if (Entry->InPortList) {
        RemoveEntryList(&Entry->Entry.ListEntry);
        Entry->InPortList = FALSE;
    }
    KeReleaseSpinLock(&m_EventLock, Irql);
}

STDMETHODIMP CPcPort::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    PAGED_CODE();
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    // Resolving the port through IID_IPcPortPrivate takes a reference, which is dropped below
    // whether or not unregistration succeeds.
    CPcPort *Port = PcPortFromUnknown(Unknown);
    NTSTATUS Status = Device != nullptr && Port != nullptr ? PcUnregisterSubdevicePort(Device, Port)
                                                           : STATUS_INVALID_PARAMETER;
    if (Port != nullptr)
        Port->ReleasePort();
    return Status;
}

STDMETHODIMP CPcPort::UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                                   PUNKNOWN ToUnknown, ULONG ToPin)
{
    PAGED_CODE();
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    // Both ends are resolved to ports, each with its own reference. Each resolved port is released
    // on every path, even when the other lookup fails.
    CPcPort *From = PcPortFromUnknown(FromUnknown);
    CPcPort *To = PcPortFromUnknown(ToUnknown);
    NTSTATUS Status = Device != nullptr && From != nullptr && To != nullptr
                          ? PcUnregisterConnection(Device, From, FromPin, To, ToPin)
                          : STATUS_INVALID_PARAMETER;
    if (From != nullptr)
        From->ReleasePort();
    if (To != nullptr)
        To->ReleasePort();
    return Status;
}
