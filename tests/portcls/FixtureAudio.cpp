/*
 * FixtureAudio.cpp - the FixAudio test adapter driver (FixtureAudio.h):
 * driver entry and start, the adapter, the topology and WaveRT miniports
 * and the timer-driven stream.
 *
 * Test code on the stand-in kernel and PortCls. The stream's timer fires at
 * DISPATCH_LEVEL (on the virtual clock in KhClockAdvance's thread); the
 * stream lock guards positions, counters and the event list.
 */
#include "FixtureAudio.h"

#include <stdunk.h>
#include <wdf.h>

#include <Instrument/Audio.h>

#include <atomic>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>

// Configuration the test sets before starting the driver; the miniports read it at call time
// (rate, power answer, injected break, mode list), and FixReset puts it back to its defaults.
FIX_CONFIG FixConfig;

namespace {

// Guards LogLines and DacBytes; FixReset also resets FixConfig while holding it.
std::mutex LogLock;
std::vector<std::string> LogLines;
std::vector<UCHAR> DacBytes;
// Raised and lowered by every LIVE member, so FixLiveObjects returning zero shows that each
// adapter, miniport and stream created so far has been destroyed.
std::atomic<long> LiveObjects{0};
// The unload routine that PcInitializeAdapterDriver put in the driver object; FixAudioDriverEntry
// saves it before installing FixUnload, which chains to it.
PDRIVER_UNLOAD PortClsUnload;
// Borrowed without a reference of its own; FixRaiseFormatChange does nothing while it is null.
IPortEvents *WavePortEvents; /* FixWave's, while its miniport lives */
/* The last start's FDO and ports, held only by their registration. */
PDEVICE_OBJECT StartedFdo;
// Raw pointers with no reference taken here; FixUnregisterEverything adds its own references
// before it unregisters them.
PPORT StartedTopology, StartedWave;

/* ---- descriptors ---------------------------------------------------------- */

KSDATARANGE_AUDIO StreamRange = {
    {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    2,     /* MaximumChannels */
    16,    /* MinimumBitsPerSample */
    24,    /* MaximumBitsPerSample */
    48000, /* MinimumSampleFrequency, set from the configuration */
    48000, /* MaximumSampleFrequency */
};

// Flags 0 leaves the attribute optional, so a format without a signal processing mode still
// matches.
KSATTRIBUTE ModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
PKSATTRIBUTE ModeAttributes[] = {&ModeAttribute};
KSATTRIBUTE_LIST StreamAttributes = {SIZEOF_ARRAY(ModeAttributes), ModeAttributes};

KSDATARANGE AnalogRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                            KSDATAFORMAT_SPECIFIER_NONE}};

// The attribute list sits right after its range, and the KSDATARANGE_ATTRIBUTES flag in
// StreamRange marks that entry as the range's attributes. The count of 2 therefore covers one
// range plus its list, not two ranges.
PKSDATARANGE StreamRanges[] = {(PKSDATARANGE)&StreamRange, (PKSDATARANGE)&StreamAttributes};
PKSDATARANGE AnalogRanges[] = {&AnalogRange};

NTSTATUS PinCapsEventHandler(PPCEVENT_REQUEST Request);
NTSTATUS TopologyLevelHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS TopologyGainHandler(PPCPROPERTY_REQUEST Request);

PCEVENT_ITEM WaveEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     PinCapsEventHandler},
};
// Events only, with no properties or methods, so pin-caps format-change enable and support
// requests on FixWave all reach PinCapsEventHandler.
PCAUTOMATION_TABLE WaveAutomation = {0, 0, nullptr, 0, 0, nullptr, sizeof(PCEVENT_ITEM), SIZEOF_ARRAY(WaveEvents),
                                     WaveEvents, 0};

// Render and capture share StreamRanges and differ only in data flow; sink communication marks
// them as pins a client instantiates to stream.
KSPIN_DESCRIPTOR StreamPin(KSPIN_DATAFLOW Flow)
{
    KSPIN_DESCRIPTOR Pin{};
    Pin.DataRangesCount = SIZEOF_ARRAY(StreamRanges);
    Pin.DataRanges = StreamRanges;
    Pin.DataFlow = Flow;
    Pin.Communication = KSPIN_COMMUNICATION_SINK;
    Pin.Category = &KSCATEGORY_AUDIO;
    return Pin;
}

// Analog pins with no communication cannot be instantiated; they only name the ends of the
// physical connection between the two filters.
KSPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW Flow, const GUID *Category)
{
    KSPIN_DESCRIPTOR Pin{};
    Pin.DataRangesCount = SIZEOF_ARRAY(AnalogRanges);
    Pin.DataRanges = AnalogRanges;
    Pin.DataFlow = Flow;
    Pin.Communication = KSPIN_COMMUNICATION_NONE;
    Pin.Category = Category;
    return Pin;
}

// The first three fields are the global maximum, filter maximum and filter minimum instance
// counts, so each streaming pin allows one stream at a time and the bridge pin allows none.
const PCPIN_DESCRIPTOR WavePins[] = {
    {1, 1, 0, nullptr, StreamPin(KSPIN_DATAFLOW_IN)},                     /* 0 render streaming */
    {1, 1, 0, nullptr, StreamPin(KSPIN_DATAFLOW_OUT)},                    /* 1 capture streaming */
    {0, 0, 0, nullptr, BridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO)}, /* 2 bridge to FixTopo */
};
static_assert(SIZEOF_ARRAY(WavePins) == FixWavePinCount, "one descriptor per FixWave pin");

// The render pin leads straight to the bridge with no node between them; the capture pin has no
// connection at all.
const PCCONNECTION_DESCRIPTOR WaveConnections[] = {{PCFILTER_NODE, FixRenderPin, PCFILTER_NODE, FixBridgePin}};

// Wave nodes are declared with a count of zero and a null array, so FixWave exposes pins and a
// single connection but no nodes.
PCFILTER_DESCRIPTOR WaveDescriptor = {
    0, &WaveAutomation, sizeof(PCPIN_DESCRIPTOR), SIZEOF_ARRAY(WavePins), WavePins, sizeof(PCNODE_DESCRIPTOR), 0,
    nullptr, SIZEOF_ARRAY(WaveConnections), WaveConnections, 0, nullptr};

// Filter-level property: get, set and basic support on FIX_PROPERTY_LEVEL all go to
// TopologyLevelHandler.
PCPROPERTY_ITEM TopologyProperties[] = {
    {&KSPROPSETID_FixTopology, FIX_PROPERTY_LEVEL,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, TopologyLevelHandler},
};
// Node property, get only, reached through the DAC node's automation table and not through the
// filter's table.
PCPROPERTY_ITEM GainProperties[] = {
    {&KSPROPSETID_FixTopology, FIX_PROPERTY_NODE_GAIN, KSPROPERTY_TYPE_GET, TopologyGainHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(TopologyAutomation, TopologyProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(GainAutomation, GainProperties);

const PCPIN_DESCRIPTOR TopologyPins[] = {
    {0, 0, 0, nullptr, BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO)},
    {0, 0, 0, nullptr, BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER)},
};
// Node 0 is the DAC; its own automation table routes node gain requests to TopologyGainHandler.
const PCNODE_DESCRIPTOR TopologyNodes[] = {{0, &GainAutomation, &KSNODETYPE_DAC, nullptr}};
// Bridge input pin 0 feeds node 0's input, and node 0's output feeds speaker pin 1.
const PCCONNECTION_DESCRIPTOR TopologyConnections[] = {{PCFILTER_NODE, 0, 0, KSNODEPIN_STANDARD_IN},
                                                       {0, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, 1}};
PCFILTER_DESCRIPTOR TopologyDescriptor = {
    0, &TopologyAutomation, sizeof(PCPIN_DESCRIPTOR), SIZEOF_ARRAY(TopologyPins), TopologyPins,
    sizeof(PCNODE_DESCRIPTOR), SIZEOF_ARRAY(TopologyNodes), TopologyNodes, SIZEOF_ARRAY(TopologyConnections),
    TopologyConnections, 0, nullptr};

/* ---- objects ------------------------------------------------------------------ */

struct LIVE {
    // Every object that owns a LIVE member is counted from construction to destruction in
    // LiveObjects.
    LIVE() { ++LiveObjects; }
    ~LIVE() { --LiveObjects; }
};

const char *StateName(KSSTATE State)
{
    // KSSTATE_STOP through KSSTATE_RUN are 0 through 3 and index this array directly; any higher
    // value prints "?".
    static const char *Names[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
    return State <= KSSTATE_RUN ? Names[State] : "?";
}

// Power callbacks only log and answer from FixConfig; the adapter object also owns the WDF
// miniport device and the ETW helper that ProbePortServices obtains.
class CFixAdapter final : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CFixAdapter(PUNKNOWN Outer) : CUnknown(Outer) {}
    // Releases the ETW helper and deletes the WDF device created in FixStartDevice; both may still
    // be null if the start failed early.
    ~CFixAdapter() override
    {
        if (m_Etw != nullptr)
            m_Etw->Release();
        if (m_Device != nullptr)
            WdfObjectDelete(m_Device);
        FixLog("adapter destroyed");
    }
    IMP_IAdapterPowerManagement;
    WDFDEVICE m_Device = nullptr;
    /* The wave port's ETW helper, kept as adapters keep it: the port holds
       the adapter, so PortCls must break the cycle at unregistration. */
    PPORTCLSETWHELPER m_Etw = nullptr;
    LIVE m_Live;
};

STDMETHODIMP CFixAdapter::NonDelegatingQueryInterface(REFIID Id, PVOID *Interface)
{
    // Both IIDs return the same interface pointer, with an AddRef for the caller as COM requires.
    if (Id == IID_IUnknown || Id == IID_IAdapterPowerManagement) {
        *Interface = (PADAPTERPOWERMANAGEMENT)this;
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(void) CFixAdapter::PowerChangeState(POWER_STATE NewState)
{
    // PowerDeviceD0 has the value 1, so subtracting 1 prints the D number; PowerDeviceD3 (4) logs
    // "power D3".
    FixLog("power D%d", (int)NewState.DeviceState - 1);
}

STDMETHODIMP CFixAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    FixLog("query power D%d", (int)NewStateQuery.DeviceState - 1);
    // The test picks the answer, so it can make a power change be refused.
    return FixConfig.QueryPowerStatus;
}

STDMETHODIMP CFixAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    FixLog("capabilities");
    return STATUS_SUCCESS;
}

class CFixTopology final : public IMiniportTopology, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CFixTopology(PUNKNOWN Outer) : CUnknown(Outer) {}
    ~CFixTopology() override
    {
        if (m_PortEvents != nullptr)
            m_PortEvents->Release();
    }
    IMP_IMiniportTopology;
    // Returned by GET until a SET overwrites it; starts at 7.
    ULONG m_Level = 7;
    PPORTEVENTS m_PortEvents = nullptr;
    LIVE m_Live;
};

STDMETHODIMP CFixTopology::NonDelegatingQueryInterface(REFIID Id, PVOID *Interface)
{
    // IID_IMiniport is included so the port can reach the miniport through its base interface.
    if (Id == IID_IUnknown || Id == IID_IMiniport || Id == IID_IMiniportTopology) {
        *Interface = (PMINIPORTTOPOLOGY)this;
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CFixTopology::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    *Description = &TopologyDescriptor;
    return STATUS_SUCCESS;
}

STDMETHODIMP CFixTopology::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                 ULONG OutputBufferLength, PVOID ResultantFormat,
                                                 PULONG ResultantFormatLength)
{
    // Topology pins carry only the analog range, so no format is ever produced for them.
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CFixTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port)
{
    /* Kept for the miniport's life, as real miniports do: the port must
       not stay alive on this reference alone. */
    return Port->QueryInterface(IID_IPortEvents, (PVOID *)&m_PortEvents);
}

NTSTATUS TopologyLevelHandler(PPCPROPERTY_REQUEST Request)
{
    // PortCls hands over the miniport as its PMINIPORTTOPOLOGY pointer; the cast goes through that
    // interface type so the pointer adjustment back to CFixTopology is correct.
    auto Miniport = (CFixTopology *)(PMINIPORTTOPOLOGY)Request->MajorTarget;
    // Basic support reports the access flags: GET, SET and BASICSUPPORT.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (Request->ValueSize < sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        *(PULONG)Request->Value = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // A zero-size request is a size query, answered with the needed size and
    // STATUS_BUFFER_OVERFLOW.
    if (Request->ValueSize == 0) {
        Request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    // A SET stores the caller's value; any other verb reads the current level back.
    if (Request->Verb & KSPROPERTY_TYPE_SET)
        Miniport->m_Level = *(PULONG)Request->Value;
    else
        *(PULONG)Request->Value = Miniport->m_Level;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS TopologyGainHandler(PPCPROPERTY_REQUEST Request)
{
    if (Request->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    /* The node and the major target as PortCls handed them over. */
    *(PULONG)Request->Value = 1000 + Request->Node;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

class CFixWaveRT;

// The stream implements both the input and output interfaces, but NonDelegatingQueryInterface
// hands out only the one matching m_Capture.
class CFixStream final : public IMiniportWaveRTStreamNotification,
                         public IMiniportWaveRTInputStream,
                         public IMiniportWaveRTOutputStream,
                         public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CFixStream(PUNKNOWN Outer, CFixWaveRT *Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
               ULONG BlockBytes, ULONG RateHz);
    ~CFixStream() override;
    NTSTATUS Start();
    IMP_IMiniportWaveRTStreamNotification;
    IMP_IMiniportWaveRTInputStream;
    IMP_IMiniportWaveRTOutputStream;

private:
    static VOID Tick(PEX_TIMER Timer, PVOID Context);
    NTSTATUS ExchangeEvent(PKEVENT From, PKEVENT To, NTSTATUS Missing);
    NTSTATUS Allocate(ULONG Count, ULONG RequestedSize, PMDL *Mdl, ULONG *ActualSize, ULONG *Offset,
                      MEMORY_CACHING_TYPE *CacheType);
    void Free(PMDL Mdl);

    CFixWaveRT *m_Miniport;
    PPORTWAVERTSTREAM m_PortStream;
    ULONG m_Pin;
    BOOLEAN m_Capture;
    ULONG m_BlockBytes;
    ULONG m_RateHz;
    PEX_TIMER m_Timer = nullptr;
    KSPIN_LOCK m_Lock;
    KSSTATE m_State = KSSTATE_STOP;
    PMDL m_Mdl = nullptr;
    PUCHAR m_Buffer = nullptr;
    ULONG m_BufferBytes = 0;
    ULONG m_PacketBytes = 0;
    ULONG m_Packets = 0;      /* packets the hardware completed since STOP */
    // MAXULONG makes m_LastRead + 1 wrap to 0, so the first read asks for packet 0.
    ULONG m_LastRead = MAXULONG;
    BOOLEAN m_Repeated = FALSE; /* FIX_BREAK::ReadPacketRepeated did its repeat */
    ULONG64 m_Position = 0;   /* bytes the hardware moved since STOP */
    // Frame index for the capture pattern; SetState(STOP) does not reset it, so the pattern
    // continues across stops.
    ULONG64 m_AdcFrame = 0;
    // Up to four registered notification events, all set on every tick; an empty slot is null.
    PKEVENT m_Events[4] = {};
    LIVE m_Live;
};

// Only the WaveRT miniport interface and the signal processing mode query are offered; each stream
// it creates holds a reference to it.
class CFixWaveRT final : public IMiniportWaveRT, public IMiniportAudioSignalProcessing, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CFixWaveRT(PUNKNOWN Outer) : CUnknown(Outer) {}
    ~CFixWaveRT() override
    {
        // Cleared before the port events interface is released, so FixRaiseFormatChange cannot
        // reach a released interface.
        WavePortEvents = nullptr;
        if (m_PortEvents != nullptr)
            m_PortEvents->Release();
    }
    IMP_IMiniportWaveRT;
    IMP_IMiniportAudioSignalProcessing;
    PPORTEVENTS m_PortEvents = nullptr;
    LIVE m_Live;
};

STDMETHODIMP CFixWaveRT::NonDelegatingQueryInterface(REFIID Id, PVOID *Interface)
{
    // Every accepted IID falls through to one shared AddRef; unknown IIDs return a null pointer
    // and an error.
    if (Id == IID_IUnknown || Id == IID_IMiniport || Id == IID_IMiniportWaveRT)
        *Interface = (PMINIPORTWAVERT)this;
    else if (Id == IID_IMiniportAudioSignalProcessing)
        *Interface = (PMINIPORTAUDIOSIGNALPROCESSING)this;
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP CFixWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port)
{
    NTSTATUS Status = Port->QueryInterface(IID_IPortEvents, (PVOID *)&m_PortEvents);
    // Copied even when the query fails; m_PortEvents is read only where the query succeeded.
    WavePortEvents = m_PortEvents;
    return Status;
}

STDMETHODIMP CFixWaveRT::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    // The advertised range is pinned to the configured rate each time the port asks for the
    // description, so a rate change in FixConfig shows up on the next start.
    StreamRange.MinimumSampleFrequency = StreamRange.MaximumSampleFrequency = FixConfig.RateHz;
    *Description = &WaveDescriptor;
    return STATUS_SUCCESS;
}

STDMETHODIMP CFixWaveRT::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                               ULONG OutputBufferLength, PVOID ResultantFormat,
                                               PULONG ResultantFormatLength)
{
    // The bridge pin's analog range has no wave format to offer.
    if (PinId == FixBridgePin)
        return STATUS_NOT_IMPLEMENTED;
    *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    if (OutputBufferLength == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
        return STATUS_BUFFER_TOO_SMALL;
    auto Format = (PKSDATAFORMAT_WAVEFORMATEXTENSIBLE)ResultantFormat;
    RtlZeroMemory(Format, sizeof(*Format));
    Format->DataFormat = *MatchingDataRange;
    Format->DataFormat.FormatSize = sizeof(*Format);
    Format->DataFormat.Flags = 0;
    Format->DataFormat.SampleSize = 8;
    WAVEFORMATEXTENSIBLE &Wave = Format->WaveFormatExt;
    // Two channels of 32-bit containers give an 8-byte block; at 48000 Hz that is 384000 bytes per
    // second. Only 24 bits of each container are valid.
    Wave.Format = {WAVE_FORMAT_EXTENSIBLE, 2, FixConfig.RateHz, 8 * FixConfig.RateHz, 8, 32,
                   WAVEFORMATEXTENSIBLE_EXTRA_BYTES};
    Wave.Samples.wValidBitsPerSample = 24;
    Wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    Wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return STATUS_SUCCESS;
}

STDMETHODIMP CFixWaveRT::NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                   BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    *Stream = nullptr;
    // Only the capture pin may open a capture stream, and only the render pin a render stream;
    // this relies on render being pin 0 and capture pin 1.
    if (Pin > FixCapturePin || Capture != (Pin == FixCapturePin))
        return STATUS_NOT_SUPPORTED;
    // The WAVEFORMATEX is read straight after the KSDATAFORMAT header, as in
    // KSDATAFORMAT_WAVEFORMATEX.
    auto Wave = (const WAVEFORMATEX *)(DataFormat + 1);
    if (Wave->nChannels != 2 || Wave->nSamplesPerSec != FixConfig.RateHz || Wave->wBitsPerSample != 32 ||
        Wave->nBlockAlign != 8)
        return STATUS_NO_MATCH;
    const char *Mode = "none";
    if (DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) {
        // The attribute list starts at FormatSize rounded up to 8 bytes; a FormatSize of 66 puts
        // it at offset 72.
        auto List = (const KSMULTIPLE_ITEM *)((PUCHAR)DataFormat + ((DataFormat->FormatSize + 7) & ~7u));
        auto Attribute = (const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE *)(List + 1);
        if (List->Count == 1 && Attribute->AttributeHeader.Attribute == KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)
            Mode = Attribute->SignalProcessingMode == AUDIO_SIGNALPROCESSINGMODE_RAW ? "raw" : "other";
    }
    // The stream starts with no references, and the AddRef below gives it its first.
    auto Created = new (NonPagedPoolNx, FixTag)
        CFixStream(nullptr, this, PortStream, Pin, Capture, Wave->nBlockAlign, Wave->nSamplesPerSec);
    if (Created == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    Created->AddRef();
    // Start only allocates the timer; the timer is not armed until SetState(RUN) runs with a
    // buffer in place.
    NTSTATUS Status = Created->Start();
    if (NT_SUCCESS(Status)) {
        *Stream = (PMINIPORTWAVERTSTREAM)(PMINIPORTWAVERTSTREAMNOTIFICATION)Created;
        FixLog("new stream pin %u mode %s", Pin, Mode);
    } else {
        // Dropping the only reference destroys the stream, and the destructor releases the
        // miniport and port stream references that the constructor took.
        Created->Release();
    }
    return Status;
}

STDMETHODIMP CFixWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    // A zeroed description, since the buffer comes from AllocatePagesForMdl and not from a DMA
    // adapter.
    RtlZeroMemory(DeviceDescription, sizeof(*DeviceDescription));
    return STATUS_SUCCESS;
}

STDMETHODIMP CFixWaveRT::GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes)
{
    if (Pin > FixCapturePin)
        return STATUS_NOT_SUPPORTED;
    const GUID Modes[] = {AUDIO_SIGNALPROCESSINGMODE_RAW, AUDIO_SIGNALPROCESSINGMODE_DEFAULT};
    // RAW always comes first, so RawModeOnly simply trims the list to RAW.
    ULONG Count = FixConfig.RawModeOnly ? 1 : 2;
    // Two-call pattern: a null array returns only the count; a non-null array smaller than the
    // count gets the needed count and STATUS_BUFFER_TOO_SMALL.
    if (SignalProcessingMode != nullptr && *NumSignalProcessingModes < Count) {
        *NumSignalProcessingModes = Count;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (SignalProcessingMode != nullptr)
        memcpy(SignalProcessingMode, Modes, Count * sizeof(GUID));
    *NumSignalProcessingModes = Count;
    return STATUS_SUCCESS;
}

NTSTATUS PinCapsEventHandler(PPCEVENT_REQUEST Request)
{
    auto Miniport = (CFixWaveRT *)(PMINIPORTWAVERT)Request->MajorTarget;
    // Only ADD puts the entry on the port's list; other verbs such as basic support are logged and
    // succeed.
    if (Request->Verb == PCEVENT_VERB_ADD)
        Miniport->m_PortEvents->AddEventToEventList(Request->EventEntry);
    FixLog("pin caps event verb %u", Request->Verb);
    return STATUS_SUCCESS;
}

/* ---- stream --------------------------------------------------------------------- */

CFixStream::CFixStream(PUNKNOWN Outer, CFixWaveRT *Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                       BOOLEAN Capture, ULONG BlockBytes, ULONG RateHz)
    : CUnknown(Outer), m_Miniport(Miniport), m_PortStream(PortStream), m_Pin(Pin), m_Capture(Capture),
      m_BlockBytes(BlockBytes), m_RateHz(RateHz)
{
    // The lock must exist before the timer can run, and the timer is created only later in Start.
    KeInitializeSpinLock(&m_Lock);
    // These two references are released in the destructor, so the miniport and port stream outlive
    // the stream.
    m_Miniport->AddRef();
    m_PortStream->AddRef();
}

NTSTATUS CFixStream::Start()
{
    // High-resolution timer with the stream as context; a failure here fails NewStream.
    m_Timer = ExAllocateTimer(Tick, this, EX_TIMER_HIGH_RESOLUTION);
    return m_Timer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

CFixStream::~CFixStream()
{
    // Deleting with cancel and wait set means no tick is still running when the buffer is freed
    // below.
    if (m_Timer != nullptr)
        ExDeleteTimer(m_Timer, TRUE, TRUE, nullptr);
    if (m_Mdl != nullptr)
        Free(m_Mdl);
    m_PortStream->Release();
    m_Miniport->Release();
    FixLog("stream destroyed pin %u", m_Pin);
}

STDMETHODIMP CFixStream::NonDelegatingQueryInterface(REFIID Id, PVOID *Interface)
{
    // Direction-specific interfaces are handed out only to the matching stream, so a query for the
    // other direction fails.
    if (Id == IID_IUnknown || Id == IID_IMiniportWaveRTStream || Id == IID_IMiniportWaveRTStreamNotification)
        *Interface = (PMINIPORTWAVERTSTREAMNOTIFICATION)this;
    else if (Id == IID_IMiniportWaveRTInputStream && m_Capture)
        *Interface = (PMINIPORTWAVERTINPUTSTREAM)this;
    else if (Id == IID_IMiniportWaveRTOutputStream && !m_Capture)
        *Interface = (PMINIPORTWAVERTOUTPUTSTREAM)this;
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

/* The hardware's packet: the DAC takes one from the buffer, or the ADC
   writes one of the counter pattern into it. */
VOID CFixStream::Tick(PEX_TIMER Timer, PVOID Context)
{
    auto Stream = (CFixStream *)Context;
    // Positions, buffer and events are shared with SetState, Free and the packet calls, which all
    // take this lock.
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&Stream->m_Lock);
    // With no buffer yet, or after Free, the tick moves no data but still sets the events.
    if (Stream->m_Buffer != nullptr && Stream->m_PacketBytes != 0) {
        // The packet starts at the position wrapped into the buffer; with a 7680-byte buffer,
        // position 11520 starts at offset 3840.
        ULONG Offset = (ULONG)(Stream->m_Position % Stream->m_BufferBytes);
        if (Stream->m_Capture) {
            for (ULONG Byte = 0; Byte < Stream->m_PacketBytes; Byte += Stream->m_BlockBytes, Stream->m_AdcFrame++)
                for (int Channel = 0; Channel < 2; ++Channel) {
                    // The pattern value is shifted into the top 24 bits of a 32-bit sample,
                    // matching the 24 valid bits the format declares.
                    LONG Sample = (LONG)((ULONG)tavik::instrument::counterSample(Stream->m_AdcFrame, Channel, 3) << 8);
                    // Each byte offset wraps on its own, so a packet that crosses the buffer end
                    // continues at its start.
                    memcpy(Stream->m_Buffer + (Offset + Byte) % Stream->m_BufferBytes + Channel * 4, &Sample, 4);
                }
        } else {
            std::lock_guard<std::mutex> Guard(LogLock);
            for (ULONG Byte = 0; Byte < Stream->m_PacketBytes; ++Byte)
                DacBytes.push_back(Stream->m_Buffer[(Offset + Byte) % Stream->m_BufferBytes]);
        }
        // Position and packet count advance only when data moved, and both stay at zero until the
        // first tick after a buffer exists.
        Stream->m_Position += Stream->m_PacketBytes;
        Stream->m_Packets++;
    }
    // Every registered event is set once per tick, whether or not data moved.
    for (PKEVENT Event : Stream->m_Events)
        if (Event != nullptr)
            KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Stream->m_Lock, Irql);
}

STDMETHODIMP CFixStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP CFixStream::SetState(KSSTATE State)
{
    FixLog("pin %u state %s", m_Pin, StateName(State));
    // RUN arms the timer only once a buffer has fixed the packet size; running with no buffer
    // leaves the timer idle.
    if (State == KSSTATE_RUN && m_PacketBytes != 0) {
        // Period in 100 ns units: frames per packet times 10,000,000 over the rate. 3840 bytes of
        // 8-byte frames at 48000 Hz give 480 frames, 100000 units, so 10 ms. The negative due time
        // makes the first tick relative.
        LONGLONG Period = (LONGLONG)m_PacketBytes / m_BlockBytes * 10000000 / m_RateHz;
        ExSetTimer(m_Timer, -Period, Period, nullptr);
    } else if (State != KSSTATE_RUN) {
        // Every state other than RUN stops the ticks; PAUSE keeps the counters.
        ExCancelTimer(m_Timer, nullptr);
    }
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    // Only STOP rewinds position, packet count, read cursor and the repeat flag, so each run
    // starts from packet 0.
    if (State == KSSTATE_STOP) {
        m_Position = 0;
        m_Packets = 0;
        m_LastRead = MAXULONG;
        m_Repeated = FALSE;
    }
    m_State = State;
    KeReleaseSpinLock(&m_Lock, Irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP CFixStream::GetPosition(PKSAUDIO_POSITION Position)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    LONG64 Reported = (LONG64)m_Position;
    // Turn is two packets. With 3840-byte packets, Turn is 7680, and a true position of 11520 is
    // reported as 15360 - 11520 = 3840.
    const LONG64 Turn = 2 * (LONG64)m_PacketBytes;
    if (FixConfig.Break == FIX_BREAK::PositionBack && Reported > Turn)
        Reported = 2 * Turn - Reported;
    Position->PlayOffset = Position->WriteOffset =
        m_BufferBytes != 0 ? (ULONG64)((Reported % m_BufferBytes + m_BufferBytes) % m_BufferBytes) : 0;
    KeReleaseSpinLock(&m_Lock, Irql);
    return STATUS_SUCCESS;
}

NTSTATUS CFixStream::Allocate(ULONG Count, ULONG RequestedSize, PMDL *Mdl, ULONG *ActualSize, ULONG *Offset,
                              MEMORY_CACHING_TYPE *CacheType)
{
    // Rounds down to whole frames per notification. With a block of 8 and a count of 2, 10000
    // bytes stay 10000, while 15 bytes give 0 and are rejected.
    ULONG Bytes = RequestedSize / (m_BlockBytes * Count) * (m_BlockBytes * Count);
    if (Bytes == 0)
        return STATUS_INVALID_PARAMETER;
    PHYSICAL_ADDRESS High;
    // Limits the pages to physical addresses below 4 GB.
    High.QuadPart = MAXULONG;
    PMDL Pages = m_PortStream->AllocatePagesForMdl(High, Bytes);
    if (Pages == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR Mapping = (PUCHAR)m_PortStream->MapAllocatedPages(Pages, MmCached);
    // Buffer and packet size change under the lock so a tick never sees one without the other.
    // With notifications the packet is Bytes / Count; in polling mode it is 10 ms, 48000 / 100 * 8
    // = 3840 bytes.
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    m_Buffer = Mapping;
    m_Mdl = Pages;
    m_BufferBytes = Bytes;
    /* Polling mode: the hardware moves 10 ms per tick. */
    m_PacketBytes = Count > 1 ? Bytes / Count : m_RateHz / 100 * m_BlockBytes;
    KeReleaseSpinLock(&m_Lock, Irql);
    *Mdl = Pages;
    *ActualSize = Bytes;
    *Offset = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

void CFixStream::Free(PMDL Mdl)
{
    /* The timer may still be in its last tick: it finds no buffer after this. */
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    // The mapping is taken and the fields cleared under the lock; unmapping happens after release,
    // once no tick can read m_Buffer.
    PUCHAR Mapping = m_Buffer;
    m_Mdl = nullptr;
    m_Buffer = nullptr;
    m_BufferBytes = m_PacketBytes = 0;
    KeReleaseSpinLock(&m_Lock, Irql);
    m_PortStream->UnmapAllocatedPages(Mapping, Mdl);
    m_PortStream->FreePagesFromMdl(Mdl);
}

STDMETHODIMP CFixStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL *AudioBufferMdl, ULONG *ActualSize,
                                             ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType)
{
    // Polling allocation: a count of 1 selects the 10 ms packet in Allocate.
    return Allocate(1, RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
}

STDMETHODIMP_(VOID) CFixStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize)
{
    Free(AudioBufferMdl);
}

// KSRTAUDIO_HWLATENCY holds FIFO size, chipset delay and codec delay; the values are fixed and do
// not depend on the stream.
STDMETHODIMP_(VOID) CFixStream::GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency)
{
    *HwLatency = {64, 10, 20};
}

STDMETHODIMP CFixStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER Register)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CFixStream::GetClockRegister(PKSRTAUDIO_HWREGISTER Register)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CFixStream::AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                        PMDL *AudioBufferMdl, ULONG *ActualSize,
                                                        ULONG *OffsetFromFirstPage, MEMORY_CACHING_TYPE *CacheType)
{
    // A count of 1 would select polling packets in Allocate, so notification buffers need at least
    // two.
    if (NotificationCount < 2)
        return STATUS_INVALID_PARAMETER;
    return Allocate(NotificationCount, RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
}

STDMETHODIMP_(VOID) CFixStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize)
{
    Free(AudioBufferMdl);
}

/* Puts To in the event slot that holds From; Missing when none does. */
NTSTATUS CFixStream::ExchangeEvent(PKEVENT From, PKEVENT To, NTSTATUS Missing)
{
    // A search for From = null finds the first free slot, and a search for an event finds where it
    // was registered; only the first match changes.
    NTSTATUS Status = Missing;
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    for (PKEVENT &Slot : m_Events)
        if (Slot == From) {
            Slot = To;
            Status = STATUS_SUCCESS;
            break;
        }
    KeReleaseSpinLock(&m_Lock, Irql);
    FixLog("%s event pin %u", To != nullptr ? "register" : "unregister", m_Pin);
    return Status;
}

STDMETHODIMP CFixStream::RegisterNotificationEvent(PKEVENT NotificationEvent)
{
    // Fills the first empty slot; with all four taken it fails with STATUS_INSUFFICIENT_RESOURCES.
    return ExchangeEvent(nullptr, NotificationEvent, STATUS_INSUFFICIENT_RESOURCES);
}

STDMETHODIMP CFixStream::UnregisterNotificationEvent(PKEVENT NotificationEvent)
{
    // An event that was never registered gives STATUS_NOT_FOUND and leaves every slot unchanged.
    return ExchangeEvent(NotificationEvent, nullptr, STATUS_NOT_FOUND);
}

STDMETHODIMP CFixStream::GetReadPacket(ULONG *PacketNumber, DWORD *Flags, ULONG64 *PerformanceCounterValue,
                                       BOOL *MoreData)
{
    NTSTATUS Status = STATUS_SUCCESS;
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    // Next is the packet this call should return; packets 0 to m_Packets - 1 have completed.
    ULONG Next = m_LastRead + 1;
    // Before PAUSE no packet can be read; an unfinished packet yields STATUS_DEVICE_NOT_READY and
    // leaves the cursor in place.
    if (m_State < KSSTATE_PAUSE)
        Status = STATUS_INVALID_DEVICE_STATE;
    else if (Next >= m_Packets)
        Status = STATUS_DEVICE_NOT_READY;
    else if (FixConfig.Break == FIX_BREAK::ReadPacketRepeated && Next == 3 && !m_Repeated) {
        *PacketNumber = m_LastRead;
        *Flags = 0;
        *PerformanceCounterValue = 0;
        *MoreData = TRUE;
        // With the ReadPacketRepeated break, asking for packet 3 returns packet 2 a second time
        // without moving the cursor; the next call then returns packet 3.
        m_Repeated = TRUE;
    } else {
        *PacketNumber = Next;
        *Flags = 0;
        *PerformanceCounterValue = 0;
        *MoreData = Next + 1 < m_Packets;
        m_LastRead = Next;
    }
    KeReleaseSpinLock(&m_Lock, Irql);
    return Status;
}

STDMETHODIMP CFixStream::SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    /* While running the device plays packet m_Packets: the one after it is due. */
    ULONG Expected = m_State == KSSTATE_RUN ? m_Packets + 1 : m_Packets;
    KeReleaseSpinLock(&m_Lock, Irql);
    // The difference is taken as signed so counter wraparound still orders correctly. Running with
    // m_Packets = 5 expects 6: packet 5 is late and packet 7 is an overrun.
    if ((LONG)(PacketNumber - Expected) < 0)
        return STATUS_DATA_LATE_ERROR;
    if ((LONG)(PacketNumber - Expected) > 0)
        return STATUS_DATA_OVERRUN;
    return STATUS_SUCCESS;
}

STDMETHODIMP CFixStream::GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION PresentationPosition)
{
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    // Presentation position is counted in frames: bytes moved divided by the block size.
    PresentationPosition->u64PositionInBlock = m_Position / m_BlockBytes;
    // With the PresentationBack break at the third packet, two packets of frames are subtracted;
    // with 480-frame packets, 1440 becomes 480.
    if (FixConfig.Break == FIX_BREAK::PresentationBack && m_Packets == 3)
        PresentationPosition->u64PositionInBlock -= 2 * m_PacketBytes / m_BlockBytes;
    PresentationPosition->u64QPCPosition = 0;
    KeReleaseSpinLock(&m_Lock, Irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP CFixStream::GetPacketCount(ULONG *PacketCount)
{
    // With the PacketCountBack break, a count of 3 is reported as 1; every other count is reported
    // as it is.
    KIRQL Irql = KeAcquireSpinLockRaiseToDpc(&m_Lock);
    *PacketCount = FixConfig.Break == FIX_BREAK::PacketCountBack && m_Packets == 3 ? m_Packets - 2 : m_Packets;
    KeReleaseSpinLock(&m_Lock, Irql);
    return STATUS_SUCCESS;
}

/* ---- driver ----------------------------------------------------------------------- */

/* One subdevice: a new port of the class, the miniport, Init, registration. */
NTSTATUS AddSubdevice(PDEVICE_OBJECT Fdo, PIRP Irp, PUNKNOWN Adapter, REFCLSID PortClass, PUNKNOWN Miniport,
                      PCWSTR Name, const char *Text, PPORT *Port)
{
    // Each step runs only if the one before succeeded; *Port is left set even after a later
    // failure, so the caller must release it.
    NTSTATUS Status = PcNewPort(Port, PortClass);
    if (NT_SUCCESS(Status))
        Status = (*Port)->Init(Fdo, Irp, Miniport, Adapter, nullptr);
    if (NT_SUCCESS(Status))
        Status = PcRegisterSubdevice(Fdo, (PWSTR)Name, *Port);
    FixLog("subdevice %s 0x%08X", Text, (unsigned)Status);
    return Status;
}

/* The port services a WaveRT miniport driver may use at its start. */
void ProbePortServices(PDEVICE_OBJECT Fdo, PPORT WavePort, CFixAdapter *Adapter)
{
    // The helper is stored in the adapter, whose destructor releases it; that reference is what
    // ties the adapter and port together.
    if (NT_SUCCESS(WavePort->QueryInterface(IID_IPortClsEtwHelper, (PVOID *)&Adapter->m_Etw)))
        Adapter->m_Etw->MiniportWriteEtwEvent(eMINIPORT_PIN_STATE, 1, 2, 3, 4);
    PPORTCLSRUNTIMEPOWER Power = nullptr;
    if (NT_SUCCESS(WavePort->QueryInterface(IID_IPortClsRuntimePower, (PVOID *)&Power))) {
        GUID Code{};
        // Each runtime power call's status is logged so the test can compare them: a send, a first
        // and a second register, then an unregister.
        NTSTATUS Sent = Power->SendPowerControl(Fdo, &Code, nullptr, 0, nullptr, 0, nullptr);
        NTSTATUS Registered = Power->RegisterAdapterPowerControlCallback(
            Fdo, [](PVOID, LPCGUID, PVOID, SIZE_T, PVOID, SIZE_T, PSIZE_T) -> NTSTATUS { return STATUS_NOT_IMPLEMENTED; },
            nullptr);
        NTSTATUS Again = Power->RegisterAdapterPowerControlCallback(
            Fdo, [](PVOID, LPCGUID, PVOID, SIZE_T, PVOID, SIZE_T, PSIZE_T) -> NTSTATUS { return STATUS_SUCCESS; },
            nullptr);
        NTSTATUS Unregistered = Power->UnregisterAdapterPowerControlCallback(Fdo);
        FixLog("runtime power 0x%08X 0x%08X 0x%08X 0x%08X", (unsigned)Sent, (unsigned)Registered, (unsigned)Again,
               (unsigned)Unregistered);
        Power->Release();
    }
    PPORTCLSSTREAMRESOURCEMANAGER2 Resources = nullptr;
    if (NT_SUCCESS(WavePort->QueryInterface(IID_IPortClsStreamResourceManager2, (PVOID *)&Resources))) {
        PDEVICE_OBJECT Pdo = nullptr;
        PcGetPhysicalDeviceObject(Fdo, &Pdo);
        STREAM_RESOURCE_DESCRIPTOR Descriptor{};
        Descriptor.Size = sizeof(Descriptor);
        Descriptor.Pdo = Pdo;
        Descriptor.Type = eStreamResourceType_Thread;
        Descriptor.Resource.Thread = KeGetCurrentThread();
        PCSTREAMRESOURCE Handle = nullptr;
        // Adds a thread resource for the PDO and then removes it; the second add uses the FDO in
        // its place, and its status is logged.
        NTSTATUS Added = Resources->AddStreamResource2(Pdo, nullptr, &Descriptor, &Handle);
        NTSTATUS Removed = NT_SUCCESS(Added) ? Resources->RemoveStreamResource(Handle) : Added;
        NTSTATUS Foreign = Resources->AddStreamResource2(Fdo, nullptr, &Descriptor, &Handle);
        FixLog("stream resource 0x%08X 0x%08X 0x%08X", (unsigned)Added, (unsigned)Removed, (unsigned)Foreign);
        Resources->Release();
    }
}

NTSTATUS FixStartDevice(PDEVICE_OBJECT Fdo, PIRP Irp, PRESOURCELIST ResourceList)
{
    FixLog("start at IRQL %u", KeGetCurrentIrql());
    PPORT TopologyPort = nullptr, WavePort = nullptr;
    PUNKNOWN TopologyMiniport = nullptr, WaveMiniport = nullptr;
    // The adapter is reference-counted: this AddRef and the Release at the end bracket the start,
    // and whatever PortCls registers keeps its own references.
    auto Adapter = new (NonPagedPoolNx, FixTag) CFixAdapter(nullptr);
    if (Adapter == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    Adapter->AddRef();
    // Without a dispatch override, WDF is attached as a miniport to the FDO that PortCls created.
    NTSTATUS Status = WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, Fdo, nullptr, nullptr,
                                              &Adapter->m_Device);
    if (NT_SUCCESS(Status))
        Status = PcRegisterAdapterPowerManagement((PUNKNOWN)(PADAPTERPOWERMANAGEMENT)Adapter, Fdo);
    auto Topology = new (NonPagedPoolNx, FixTag) CFixTopology(nullptr);
    auto Wave = new (NonPagedPoolNx, FixTag) CFixWaveRT(nullptr);
    if (Topology != nullptr) {
        Topology->AddRef();
        TopologyMiniport = (PUNKNOWN)(PMINIPORTTOPOLOGY)Topology;
    }
    if (Wave != nullptr) {
        Wave->AddRef();
        WaveMiniport = (PUNKNOWN)(PMINIPORTWAVERT)Wave;
    }
    // Allocation failures of the miniports surface only here, so the cleanup below still releases
    // whichever one was created.
    if (NT_SUCCESS(Status) && (Topology == nullptr || Wave == nullptr))
        Status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(Status))
        Status = AddSubdevice(Fdo, Irp, (PUNKNOWN)(PADAPTERPOWERMANAGEMENT)Adapter, CLSID_PortTopology,
                              TopologyMiniport, u"FixTopo", "FixTopo", &TopologyPort);
    if (NT_SUCCESS(Status))
        Status = AddSubdevice(Fdo, Irp, (PUNKNOWN)(PADAPTERPOWERMANAGEMENT)Adapter, CLSID_PortWaveRT, WaveMiniport,
                              u"FixWave", "FixWave", &WavePort);
    // Joins FixWave's bridge pin to FixTopo's pin 0, its bridge input.
    if (NT_SUCCESS(Status))
        Status = PcRegisterPhysicalConnection(Fdo, WavePort, FixBridgePin, TopologyPort, 0);
    if (NT_SUCCESS(Status)) {
        ProbePortServices(Fdo, WavePort, Adapter);
        // Recorded only after a complete start, for FixUnregisterEverything.
        StartedFdo = Fdo;
        StartedTopology = TopologyPort;
        StartedWave = WavePort;
    }
    // Each local reference is dropped on success and on failure alike; after a successful start
    // the registrations keep ports, miniports and adapter alive.
    if (WavePort != nullptr)
        WavePort->Release();
    if (TopologyPort != nullptr)
        TopologyPort->Release();
    if (WaveMiniport != nullptr)
        WaveMiniport->Release();
    if (TopologyMiniport != nullptr)
        TopologyMiniport->Release();
    Adapter->Release();
    return Status;
}

NTSTATUS FixAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    // Room for two subdevices, FixTopo and FixWave, with PortCls's default device extension.
    return PcAddAdapterDevice(Driver, Pdo, FixStartDevice, 2, 0);
}

VOID FixUnload(PDRIVER_OBJECT Driver)
{
    FixLog("unload");
    // PortCls unloads first, then the WDF miniport driver created in FixAudioDriverEntry.
    if (PortClsUnload != nullptr)
        PortClsUnload(Driver);
    if (WdfGetDriver() != nullptr)
        WdfDriverMiniportUnload(WdfGetDriver());
}

} // namespace

NTSTATUS FixAudioDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG Config;
    WDF_DRIVER_CONFIG_INIT(&Config, nullptr);
    // No dispatch override, so the dispatch routines PortCls installs stay in place.
    Config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
    Config.DriverPoolTag = FixWdfTag;
    NTSTATUS Status = WdfDriverCreate(Driver, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &Config, WDF_NO_HANDLE);
    if (NT_SUCCESS(Status))
        Status = PcInitializeAdapterDriver(Driver, RegistryPath, FixAddDevice);
    // Either failure undoes the WDF driver if it was created, and the driver unload is left as it
    // was.
    if (!NT_SUCCESS(Status)) {
        if (WdfGetDriver() != nullptr)
            WdfDriverMiniportUnload(WdfGetDriver());
        return Status;
    }
    // PortCls set DriverUnload during its initialization; saving it here lets FixUnload chain to
    // it.
    PortClsUnload = Driver->DriverUnload;
    Driver->DriverUnload = FixUnload;
    return STATUS_SUCCESS;
}

void FixReset()
{
    // Meant to run between tests; it clears the log and captured DAC bytes and restores the
    // default configuration.
    std::lock_guard<std::mutex> Guard(LogLock);
    LogLines.clear();
    DacBytes.clear();
    FixConfig = FIX_CONFIG{};
}

void FixLog(const char *Format, ...)
{
    char Line[256];
    va_list Arguments;
    va_start(Arguments, Format);
    // Formats outside the lock into a fixed buffer; lines longer than 255 characters are cut.
    vsnprintf(Line, sizeof(Line), Format, Arguments);
    va_end(Arguments);
    std::lock_guard<std::mutex> Guard(LogLock);
    LogLines.push_back(Line);
}

std::vector<std::string> FixLogLines()
{
    std::lock_guard<std::mutex> Guard(LogLock);
    // Returns a copy, so the caller can read it while streams keep logging.
    return LogLines;
}

long FixLiveObjects()
{
    // Zero means every counted object has been destroyed.
    return LiveObjects;
}

std::vector<UCHAR> FixDacBytes()
{
    std::lock_guard<std::mutex> Guard(LogLock);
    // A copy of every byte the render ticks consumed, in playback order.
    return DacBytes;
}

void FixRaiseFormatChange()
{
    GUID Set = KSEVENTSETID_PinCapsChange;
    // Raises a format change on both streaming pins, but only while the wave miniport is alive;
    // the node arguments are ignored because NodeEvent is FALSE.
    if (WavePortEvents != nullptr)
        for (ULONG Pin : {FixRenderPin, FixCapturePin})
            WavePortEvents->GenerateEventList(&Set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, Pin, FALSE, MAXULONG);
}

FIX_UNREGISTER_RESULT FixUnregisterEverything()
{
    FIX_UNREGISTER_RESULT Result{};
    // Must follow a successful FixStartDevice, as both ports and the FDO are taken from its
    // record.
    PPORT Topology = StartedTopology, Wave = StartedWave;
    // Unregistration drops the references the registrations held, so these keep both ports alive
    // until the end of the call.
    Topology->AddRef();
    Wave->AddRef();
    PUNREGISTERPHYSICALCONNECTION Connections = nullptr;
    PUNREGISTERSUBDEVICE Subdevices = nullptr;
    Topology->QueryInterface(IID_IUnregisterPhysicalConnection, (PVOID *)&Connections);
    Topology->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&Subdevices);
    // Each unregister call is made twice, so the result records both the first status and the
    // status of the repeat.
    Result.Connection = Connections->UnregisterPhysicalConnection(StartedFdo, Wave, FixBridgePin, Topology, 0);
    Result.ConnectionAgain = Connections->UnregisterPhysicalConnection(StartedFdo, Wave, FixBridgePin, Topology, 0);
    // The wave subdevice is unregistered before the topology subdevice, after the connection
    // between them is gone.
    Result.Wave = Subdevices->UnregisterSubdevice(StartedFdo, Wave);
    Result.WaveAgain = Subdevices->UnregisterSubdevice(StartedFdo, Wave);
    Result.Topology = Subdevices->UnregisterSubdevice(StartedFdo, Topology);
    Connections->Release();
    Subdevices->Release();
    Wave->Release();
    Topology->Release();
    // Cleared so the record no longer points at ports that may be destroyed by the Releases above.
    StartedTopology = StartedWave = nullptr;
    return Result;
}
