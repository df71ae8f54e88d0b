/*
 * Topology.cpp - the topology miniports CSpeakerTopology and CMicTopology,
 * and BasicSupportReply, the basic-support answer of the filters' property
 * handlers.
 *
 * Kernel mode, PASSIVE_LEVEL. A topology miniport holds the adapter and its
 * port's IPortEvents from its Init until PortCls lets it go.
 */
#include "Topology.h"

#include <stdunk.h>

namespace {

/* Pin names of endpoints other than the first: unnamed, one per index. */
constexpr ULONG SpeakerLineOutNameCount = 5;
// Entry n-1 is the pin name for endpoint index n, so the speaker names cover indices 1 to 5 and
// the mic names 1 to 8; a larger index gets no new name.
constexpr ULONG MicLineInNameCount = 8;
const GUID SpeakerLineOutNames[SpeakerLineOutNameCount] = {};
const GUID MicLineInNames[MicLineInNameCount] = {};

// Shared body of both topology miniports: CreateTopology builds it, Init takes the adapter and the
// port's events, and GetDescription uses the copied pair descriptor only to decide which
// driver-wide descriptor to patch and return.
class CTopologyMiniport : public IMiniportTopology, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CTopologyMiniport(PUNKNOWN UnknownOuter, PENDPOINT_PAIR Pair);
    ~CTopologyMiniport() override;

    IMP_IMiniportTopology;

private:
    NTSTATUS TopologyGetDescription(PPCFILTER_DESCRIPTOR *Description);
    NTSTATUS TopologyInit(PUNKNOWN UnknownAdapter, PPORTTOPOLOGY Port);

    PADAPTERCORE m_Adapter;              /* referenced, from Init */
    // A copy of the struct only; its Pins still point at the pair's pin array.
    PCFILTER_DESCRIPTOR m_FilterDescriptor; /* the pair's, copied at creation */
    PPORTEVENTS m_PortEvents;            /* referenced, from Init */
    USHORT m_MaxChannels;
    // Holds TOPOLOGY_ENDPOINT_INDEX_UNSET until Init reads the real index; 100 is above both name
    // counts, so GetDescription then leaves the pin names alone.
    ULONG m_EndpointIndex;
    ULONG m_DeviceType;
};

// Keeps the DeviceContext given at creation; CMicTopology takes the same argument so
// CreateTopology can build either kind, but discards it.
class CSpeakerTopology final : public CTopologyMiniport {
public:
    CSpeakerTopology(PUNKNOWN UnknownOuter, PENDPOINT_PAIR Pair, PVOID DeviceContext)
        : CTopologyMiniport(UnknownOuter, Pair), m_DeviceContext(DeviceContext)
    {
    }

private:
    PVOID m_DeviceContext; /* as given at creation; NULL from the install routines */
};

class CMicTopology final : public CTopologyMiniport {
public:
    CMicTopology(PUNKNOWN UnknownOuter, PENDPOINT_PAIR Pair, PVOID DeviceContext)
        : CTopologyMiniport(UnknownOuter, Pair)
    {
    }
};

// Allocates from the given pool with the given tag and hands back the IMiniportTopology's IUnknown
// with one reference for the caller; *Unknown stays null on failure.
template <class MINIPORT>
NTSTATUS CreateTopology(ULONG Tag, PUNKNOWN *Unknown, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                        PVOID DeviceContext, PENDPOINT_PAIR Pair)
{
    *Unknown = nullptr;
    MINIPORT *Miniport = new (PoolType, Tag) MINIPORT(UnknownOuter, Pair, DeviceContext);
    if (Miniport == nullptr) {
        WDM_TRACE(WDM_TRACE_ERROR, "CreateTopology: no memory for the miniport\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = static_cast<PUNKNOWN>(static_cast<PMINIPORTTOPOLOGY>(Miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

// Both interface pointers start null because Init has not run, which lets the destructor release
// only what Init kept.
CTopologyMiniport::CTopologyMiniport(PUNKNOWN UnknownOuter, PENDPOINT_PAIR Pair)
    : CUnknown(UnknownOuter), m_Adapter(nullptr), m_FilterDescriptor(*Pair->TopologyDescriptor),
      m_PortEvents(nullptr), m_MaxChannels(Pair->MaxChannels), m_EndpointIndex(TOPOLOGY_ENDPOINT_INDEX_UNSET),
      m_DeviceType(Pair->DeviceType)
{
}

CTopologyMiniport::~CTopologyMiniport()
{
    if (m_Adapter != nullptr)
        m_Adapter->Release();
    if (m_PortEvents != nullptr)
        m_PortEvents->Release();
}

// Only IUnknown, IMiniport and IMiniportTopology are answered, each with the same pointer and one
// added reference; any other IID gets a null pointer and STATUS_INVALID_PARAMETER.
STDMETHODIMP CTopologyMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IMiniport || InterfaceId == IID_IMiniportTopology) {
        *Interface = static_cast<PMINIPORTTOPOLOGY>(this);
        static_cast<PUNKNOWN>(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CTopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    return TopologyGetDescription(Description);
}

/* PortCls intersects the analog ranges itself. */
STDMETHODIMP CTopologyMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                      PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                      PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CTopologyMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port)
{
    PAGED_CODE();
    return TopologyInit(UnknownAdapter, Port);
}

// The adapter is taken first because the endpoint index is read through its device object, and
// MixerReset runs only once both interfaces were obtained.
NTSTATUS CTopologyMiniport::TopologyInit(PUNKNOWN UnknownAdapter, PPORTTOPOLOGY Port)
{
    NTSTATUS Status = UnknownAdapter->QueryInterface(IID_IAdapterCore, reinterpret_cast<PVOID *>(&m_Adapter));
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "TopologyInit: the adapter has no IAdapterCore %X\n", Status);
        goto Exit;
    }
    // Meant to run while the install routine has put this endpoint's index into the extension;
    // after installation that index is 0 again.
    m_EndpointIndex = WaveExtensionEndpointIndex(m_Adapter->GetDeviceObject());
    Status = Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID *>(&m_PortEvents));
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "TopologyInit: the port has no IPortEvents %X\n", Status);
        goto Exit;
    }
    m_Adapter->MixerReset();

Exit:
    // On failure both references are dropped and nulled, so the destructor does not release them a
    // second time; m_EndpointIndex keeps whatever was read.
    if (!NT_SUCCESS(Status)) {
        if (m_Adapter != nullptr) {
            m_Adapter->Release();
            m_Adapter = nullptr;
        }
        if (m_PortEvents != nullptr) {
            m_PortEvents->Release();
            m_PortEvents = nullptr;
        }
    }
    return Status;
}

/* The kind of filter comes from the categories of the pair's pins; the
 * driver-wide descriptor of that kind gets the pin names of this endpoint.
 * A descriptor of neither kind is reported as the pair gave it. */
NTSTATUS CTopologyMiniport::TopologyGetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    // Categories are read only when the pair lists at least TopologyPinCount pins; otherwise they
    // stay null, no kind matches and the copy is returned.
    const PCPIN_DESCRIPTOR *Pins = m_FilterDescriptor.Pins;
    const GUID *Category0 = m_FilterDescriptor.PinCount >= TopologyPinCount ? Pins[0].KsPinDescriptor.Category
                                                                           : nullptr;
    const GUID *Category1 = m_FilterDescriptor.PinCount >= TopologyPinCount ? Pins[1].KsPinDescriptor.Category
                                                                           : nullptr;
    auto Is = [](const GUID *Category, const GUID &Wanted) { return Category != nullptr && *Category == Wanted; };

    // Speaker pair. Example: index 0 gives the speaker category and PINNAME_SPEAKER_OUT, index 3 a
    // line connector named SpeakerLineOutNames[2]; index 6 or the unset 100 leave pin 1 as the
    // last call left it, since every speaker miniport shares this descriptor.
    if (Is(Category0, KSCATEGORY_AUDIO) && Is(Category1, KSNODETYPE_SPEAKER)) {
        KSPIN_DESCRIPTOR &Out = SpeakerTopologyPins[TopologyPinOut].KsPinDescriptor;
        if (m_EndpointIndex == 0) {
            Out.Category = &KSNODETYPE_SPEAKER;
            Out.Name = &PINNAME_SPEAKER_OUT;
        } else if (m_EndpointIndex <= SpeakerLineOutNameCount) {
            Out.Category = &KSNODETYPE_LINE_CONNECTOR;
            Out.Name = &SpeakerLineOutNames[m_EndpointIndex - 1];
        }
        *Description = &SpeakerTopologyFilterDescriptor;
    } else if (Is(Category0, KSNODETYPE_MICROPHONE_ARRAY) && Is(Category1, KSCATEGORY_AUDIO)) {
        KSPIN_DESCRIPTOR &In = MicTopologyPins[TopologyPinIn].KsPinDescriptor;
        In.Category = &KSNODETYPE_LINE_CONNECTOR;
        if (m_EndpointIndex == 0)
            In.Name = &PINNAME_LINE_IN;
        else if (m_EndpointIndex <= MicLineInNameCount)
            In.Name = &MicLineInNames[m_EndpointIndex - 1];
        *Description = &MicTopologyFilterDescriptor;
    } else {
        *Description = &m_FilterDescriptor;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CreateSpeakerTopology(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                               PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_PAIR Pair)
{
    return CreateTopology<CSpeakerTopology>(POOL_TAG_MINIPORT, Unknown, UnknownOuter, PoolType, DeviceContext, Pair);
}

NTSTATUS CreateMicTopology(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                           PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_PAIR Pair)
{
    // The mic miniport's memory carries POOL_TAG_MIC_TOPOLOGY and the speaker's POOL_TAG_MINIPORT,
    // so pool tracking tells the two apart.
    return CreateTopology<CMicTopology>(POOL_TAG_MIC_TOPOLOGY, Unknown, UnknownOuter, PoolType, DeviceContext,
                                        Pair);
}

/* ---- property helpers -------------------------------------------------------- */

NTSTATUS BasicSupportReply(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG ValueType)
{
    // Answers by buffer size: a full KSPROPERTY_DESCRIPTION when it fits, else just the ULONG
    // access flags, else nothing; zeroing first leaves MembersListCount and Reserved at 0.
    if (PropertyRequest->Value != nullptr && PropertyRequest->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        auto Description = static_cast<PKSPROPERTY_DESCRIPTION>(PropertyRequest->Value);
        RtlZeroMemory(Description, sizeof(*Description));
        Description->AccessFlags = AccessFlags;
        Description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        // BASIC_SUPPORT_NO_VALUE_TYPE leaves PropTypeSet all zero.
        if (ValueType != BASIC_SUPPORT_NO_VALUE_TYPE) {
            Description->PropTypeSet.Set = KSPROPTYPESETID_General;
            Description->PropTypeSet.Id = ValueType;
        }
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    // Example: a 4-byte buffer gets AccessFlags and ValueSize 4.
    if (PropertyRequest->Value != nullptr && PropertyRequest->ValueSize >= sizeof(ULONG)) {
        *static_cast<PULONG>(PropertyRequest->Value) = AccessFlags;
        PropertyRequest->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // A null Value or one under 4 bytes gets ValueSize 0 and STATUS_BUFFER_TOO_SMALL.
    PropertyRequest->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
}
