/*
 * WaveRtMiniport.cpp - the WaveRT miniport of both wave filters
 * (WaveRtMiniport.h): creation, the IMiniportWaveRT and
 * IMiniportAudioSignalProcessing operations, the format checks against the
 * device format, the filter automation (format proposals, pin format-change
 * events) and the services the streams use.
 *
 * Kernel mode, PASSIVE_LEVEL except where the miniport lock raises to
 * DISPATCH_LEVEL around the pin format table. The only call to TavikDRV is
 * CTLMSG_GET_SAMPLE_RATE, always made before the lock is taken.
 */
#include "WaveRtMiniport.h"

#include "WaveRtStream.h"

namespace {

/* The device format: stereo, a 32-bit container holding 24 valid bits. */
constexpr USHORT DeviceChannels = 2;
// The sample container is 32 bits, while only 24 of them carry audio (DeviceValidBitsPerSample);
// FormatMatches compares both numbers separately.
constexpr USHORT DeviceBitsPerSample = 32;
constexpr USHORT DeviceValidBitsPerSample = 24;
// One frame is 2 channels × 32 bits / 8 = 8 bytes; SetStereoFormat multiplies this by the rate, so
// at 48000 Hz nAvgBytesPerSec becomes 384000.
constexpr USHORT DeviceBlockAlign = DeviceChannels * DeviceBitsPerSample / 8;
// PatchPinFormats gives a 16-bit variant to format 0 only when a pin's table lists more than one
// format; the shown tables list one format per pin, so only the 32/24 device format is written.
constexpr USHORT CompactBitsPerSample = 16; /* format 0 of a table with more than one */
// 2 channels × 16 bits / 8 = 4 bytes per frame for the 16-bit variant.
constexpr USHORT CompactBlockAlign = DeviceChannels * CompactBitsPerSample / 8;
// Render accepts any channel mask, but capture must match this mask exactly in FormatMatches.
constexpr ULONG DeviceChannelMask = KSAUDIO_SPEAKER_STEREO;

/* What the streaming range offers once GetDescription has written it. */
constexpr ULONG RangeMinimumBitsPerSample = 16;
// GetDescription writes bits 16..24 into the range, so the device's 24 valid bits fall inside it.
// RangeAdmitsDeviceFormat therefore passes this filter's own range on bits.
constexpr ULONG RangeMaximumBitsPerSample = 24;

/* A format whose wave part reaches its cbSize, and the attribute sizes. */
constexpr ULONG MinimumDeviceFormatBytes = WAVE_PLAIN_FORMAT_BYTES;
// ParseSignalProcessingMode requires every mode attribute to state exactly this size.
constexpr ULONG ModeAttributeBytes = sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE);
// These are the pin property's instance bytes after its KSPROPERTY header, which hold the pin id
// first; for PROPOSEDATAFORMAT2 the attribute list follows right after them.
constexpr ULONG PinInstanceBytes = sizeof(KSP_PIN) - sizeof(KSPROPERTY);
/* The size an intersection answers with on a filter of no known kind. */
constexpr ULONG UnknownKindFormatBytes = WAVE_PLAIN_FORMAT_BYTES;

// The size asserts fix the byte arithmetic below, which depends on these values: the 82-byte plain
// format, 40-byte mode attribute, 8-byte pin instance, 104-byte device format and 22 extra bytes.
static_assert(MinimumDeviceFormatBytes == 82, "a plain wave format is 82 bytes");
static_assert(ModeAttributeBytes == 40, "a mode attribute is 40 bytes");
static_assert(PinInstanceBytes == 8, "a pin property's instance is 8 bytes");
static_assert(WAVE_EXTENSIBLE_FORMAT_BYTES == 104, "the device format is 104 bytes");
static_assert(WAVEFORMATEXTENSIBLE_EXTRA_BYTES == 22, "an extensible format carries 22 extra bytes");

// Rounds up to the next multiple of 8: 104 stays 104, 82 becomes 88 and 41 becomes 48. An
// attribute list starts at this alignment after a format, and each attribute inside it also starts
// at this alignment.
inline ULONG64 AlignUp8(ULONG64 Bytes)
{
    return (Bytes + 7) & ~7ull;
}

/* The wave format's tag as a sub-format's first 16 bits name it (1 PCM). */
inline USHORT SubFormatTag(const GUID &SubFormat)
{
    // A proposal that is not WAVE_FORMAT_EXTENSIBLE must carry exactly this tag, taken from the
    // device format's sub-format.
    return (USHORT)(SubFormat.Data1 & 0xFFFF);
}

// Only the rate- and sample-dependent wave fields are written. The KSDATAFORMAT header, cbSize and
// SubFormat stay as they are, so callers must set those themselves, as UnpatchedDeviceFormat and
// DataRangeIntersection do.
VOID SetStereoFormat(PKSDATAFORMAT_WAVEFORMATEXTENSIBLE Format, ULONG RateHz, USHORT BitsPerSample,
                     USHORT BlockAlign, USHORT ValidBitsPerSample)
{
    WAVEFORMATEXTENSIBLE &Wave = Format->WaveFormatExt;
    Wave.Format.nChannels = DeviceChannels;
    Wave.Format.nSamplesPerSec = RateHz;
    Wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    Wave.dwChannelMask = DeviceChannelMask;
    Wave.Format.wBitsPerSample = BitsPerSample;
    Wave.Format.nBlockAlign = BlockAlign;
    Wave.Samples.wValidBitsPerSample = ValidBitsPerSample;
    // BlockAlign is widened to ULONG before the multiply, so 8 × 48000 is computed as a 32-bit
    // value rather than a USHORT one.
    Wave.Format.nAvgBytesPerSec = (ULONG)BlockAlign * RateHz;
}

// Treats the property or event request's major target as this miniport's IMiniportWaveRT pointer.
// Converting through that interface type lets static_cast reach the containing object.
inline CWaveRtMiniport *MiniportOf(PUNKNOWN MajorTarget)
{
    return static_cast<CWaveRtMiniport *>((PMINIPORTWAVERT)MajorTarget);
}

} // namespace

/* ---- pin formats and modes ------------------------------------------------------ */

VOID PatchPinFormats(PPIN_FORMAT_ENTRY PinFormats, ULONG PinFormatCount, USHORT *MaxChannels, ULONG RateHz)
{
    // The streaming entry is found by its fixed position: index 0 when it is render streaming
    // (SpeakerWavePinStreaming), index 1 when it is capture streaming (MicWavePinStreaming).
    PPIN_FORMAT_ENTRY Entry = nullptr;
    if (PinFormatCount > 0 && PinFormats[0].PinType == PIN_TYPE_RENDER_STREAMING) {
        Entry = &PinFormats[0];
    } else if (PinFormatCount > 1 && PinFormats[1].PinType == PIN_TYPE_CAPTURE_STREAMING) {
        Entry = &PinFormats[1];
    }
    // A table with neither streaming entry is left unchanged, and so is MaxChannels.
    if (Entry == nullptr) {
        return;
    }
    *MaxChannels = DeviceChannels;
    // With one format, the 32/24 device format is written. With more than one, format 0 becomes
    // 16/16 and format 1 the device format. With zero formats only MaxChannels is set.
    if (Entry->FormatCount == 1) {
        SetStereoFormat(&Entry->Formats[0], RateHz, DeviceBitsPerSample, DeviceBlockAlign, DeviceValidBitsPerSample);
    } else if (Entry->FormatCount > 1) {
        SetStereoFormat(&Entry->Formats[0], RateHz, CompactBitsPerSample, CompactBlockAlign, CompactBitsPerSample);
        SetStereoFormat(&Entry->Formats[1], RateHz, DeviceBitsPerSample, DeviceBlockAlign, DeviceValidBitsPerSample);
    }
}

/* The list's own Size must be the bytes given and end where its last
 * attribute ends: a list that says otherwise is not read, and so never
 * echoed with a size nobody checked. */
NTSTATUS ParseSignalProcessingMode(const KSMULTIPLE_ITEM *AttributeList, ULONG ListBytes, GUID *Mode)
{
    *Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    // The list must state exactly the byte count the caller gives, so a list claiming a different
    // size is refused before any attribute is read.
    if (ListBytes < sizeof(KSMULTIPLE_ITEM) || AttributeList->Size != ListBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    // Offset is 64-bit, so adding up aligned attribute sizes taken from the list cannot wrap
    // before it is compared with ListBytes.
    ULONG64 Offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG Index = 0; Index < AttributeList->Count; Index++) {
        // Left is the number of bytes from Offset to the end of the list; an offset already past
        // the end counts as 0 left, which fails the next check.
        ULONG64 Left = Offset <= ListBytes ? ListBytes - Offset : 0;
        if (Left < sizeof(KSATTRIBUTE)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto Attribute = (const KSATTRIBUTE *)((const UCHAR *)AttributeList + Offset);
        // Only mode attributes are allowed. If the list holds several, the last one's mode is
        // kept.
        if (Attribute->Attribute != KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE) {
            return STATUS_NOT_SUPPORTED;
        }
        if (Left < ModeAttributeBytes || Attribute->Size != ModeAttributeBytes) {
            return STATUS_INVALID_PARAMETER;
        }
        *Mode = ((const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE *)Attribute)->SignalProcessingMode;
        // A 40-byte mode attribute advances Offset by 40. A list with one mode is therefore 8
        // (KSMULTIPLE_ITEM) + 40 = 48 bytes, and Offset ends exactly at 48.
        Offset += AlignUp8(Attribute->Size);
    }
    // Bytes left over after the last attribute make the whole list invalid, and the mode goes back
    // to the default. A list with Count 0 and Size 8 succeeds with the default mode.
    if (Offset != ListBytes) {
        *Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

/* ---- creation and destruction ------------------------------------------------------- */

NTSTATUS CreateWaveRtMiniport(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                              PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_PAIR Pair)
{
    PAGED_CODE();
    // ClassId and UnknownOuter are ignored, and the miniport is always created without an outer
    // unknown.
    auto Miniport = new (PoolType, POOL_TAG_MINIPORT) CWaveRtMiniport(nullptr, UnknownAdapter, Pair);
    if (Miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference is the one handed to the caller through *Unknown.
    Miniport->AddRef();
    *Unknown = (PUNKNOWN)(PMINIPORTWAVERT)Miniport;
    return STATUS_SUCCESS;
}

CWaveRtMiniport::CWaveRtMiniport(PUNKNOWN UnknownOuter, PUNKNOWN UnknownAdapter, PENDPOINT_PAIR Pair)
    : CUnknown(UnknownOuter)
{
    // The adapter is queried only to reach the FDO; the reference from this query is released at
    // the end of the constructor.
    PADAPTERCORE Adapter = nullptr;
    // The limit stays 0 unless the descriptor supplies one, and a render Init with limit 0 fails.
    m_StreamLimit = 0;
    // The event starts signalled and auto-resets, so it works as a mutex over m_LiveStreams: a
    // wait takes it and KeSetEvent gives it back. Unlike the spin lock, it lets holders stay at
    // PASSIVE_LEVEL while they call into streams.
    KeInitializeEvent(&m_LiveStreamsLock, SynchronizationEvent, TRUE);
    if (UnknownAdapter == nullptr ||
        !NT_SUCCESS(UnknownAdapter->QueryInterface(IID_IAdapterCore, (PVOID *)&Adapter))) {
        Adapter = nullptr;
    }
    if (Pair != nullptr) {
        m_PinFormats = Pair->PinFormats;
        // Without a format table the count is 0, so PinType answers 0 for every pin and each
        // stream or proposal is refused.
        m_PinFormatCount = Pair->PinFormats != nullptr ? Pair->PinFormatCount : 0;
        m_MaxChannels = Pair->MaxChannels;
        m_DeviceType = Pair->DeviceType;
    }
    m_UnknownAdapter = UnknownAdapter;
    m_Pair = Pair;

    /* TavikDRV's entry and this endpoint's index, as the record holds them
     * while the adapter installs the endpoint. */
    PDEVICE_OBJECT Fdo = Adapter != nullptr ? Adapter->GetDeviceObject() : nullptr;
    // The extension's record is read while the adapter installs this endpoint, when ChildIndex
    // holds this endpoint's index; later readers would see 0.
    if (Fdo != nullptr) {
        PCONTROL_DIRECT_INTERFACE Record = WaveExtensionDirectInterface(Fdo);
        m_MessageDisPatch = Record->MessageDisPatch;
        m_Core = Record->Core;
        m_EndpointIndex = WaveExtensionEndpointIndex(Fdo);
    }

    /* Nothing else sees the miniport yet: no lock. */
    m_RateHz = WAVE_DEFAULT_RATE_HZ;
    // TavikDRV is asked for the rate only when both its entry and core are known; otherwise the
    // default rate stays.
    if (m_MessageDisPatch != nullptr && m_Core != nullptr) {
        m_RateHz = ReadRate();
    }
    // The shared table is patched here without the lock, so the first GetDescription and
    // ValidateStreamFormat already see the device rate.
    PatchPinFormats(m_PinFormats, m_PinFormatCount, &m_MaxChannels, m_RateHz);
    /* The start announces the format once both endpoints are in. */
    m_AnnouncedRateHz = m_RateHz;

    // The limit is read from the streaming pin's MaxFilterInstanceCount, stepping through the pins
    // by PinSize. For the shown descriptors this limit is 1 on both filters.
    if (PinCount() > 1) {
        ULONG StreamingPin = IsRender() ? (ULONG)SpeakerWavePinStreaming : (ULONG)MicWavePinStreaming;
        const PCFILTER_DESCRIPTOR *Descriptor = Pair->WaveDescriptor;
        m_StreamLimit = ((const PCPIN_DESCRIPTOR *)((const UCHAR *)Descriptor->Pins +
                                                     (SIZE_T)StreamingPin * Descriptor->PinSize))
                            ->MaxFilterInstanceCount;
    }
    // The lock is initialised only after the constructor's own patch, which has no other user to
    // guard against.
    KeInitializeSpinLock(&m_Lock);
    if (Adapter != nullptr) {
        // The miniport keeps m_UnknownAdapter without a reference of its own; it drops only the
        // query's reference here.
        Adapter->Release();
    }
}

// The destructor frees or releases exactly what Init obtained: the render slot array, the DRM port
// and the port events interface.
CWaveRtMiniport::~CWaveRtMiniport()
{
    if (m_RenderStreams != nullptr) {
        ExFreePoolWithTag(m_RenderStreams, POOL_TAG_MINIPORT);
    }
    if (m_DrmPort != nullptr) {
        m_DrmPort->Release();
    }
    if (m_PortEvents != nullptr) {
        m_PortEvents->Release();
    }
}

// IUnknown, IMiniport and IMiniportWaveRT share one pointer. Any other interface id besides the
// signal-processing one sets *Interface to null and fails with STATUS_INVALID_PARAMETER.
STDMETHODIMP CWaveRtMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IMiniport || InterfaceId == IID_IMiniportWaveRT) {
        *Interface = (PMINIPORTWAVERT)this;
    } else if (InterfaceId == IID_IMiniportAudioSignalProcessing) {
        *Interface = (PMINIPORTAUDIOSIGNALPROCESSING)this;
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// UnknownAdapter and ResourceList are not used. Init resets the stream and DRM state before taking
// any interface from the port.
STDMETHODIMP CWaveRtMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port)
{
    PAGED_CODE();
    m_StreamCount = 0;
    m_RenderStreams = nullptr;
    m_DrmPort = nullptr;
    m_MixedContentId = 0;
    RtlZeroMemory(&m_MixedRights, sizeof(m_MixedRights));

    if (IsRender()) {
        // A render filter whose streaming pin allows no instances cannot start.
        if (m_StreamLimit == 0) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        // There is one slot per allowed render stream, and RecomputeContentRights collects content
        // ids from these slots.
        m_RenderStreams = (CWaveRtStream **)ExAllocatePoolWithTag(
            NonPagedPoolNx, (SIZE_T)m_StreamLimit * sizeof(CWaveRtStream *), POOL_TAG_MINIPORT);
        if (m_RenderStreams == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(m_RenderStreams, (SIZE_T)m_StreamLimit * sizeof(CWaveRtStream *));
        // IDrmPort2 is optional. Without it, RecomputeContentRights returns STATUS_UNSUCCESSFUL
        // and keeps no mixed rights.
        if (!NT_SUCCESS(Port->QueryInterface(IID_IDrmPort2, (PVOID *)&m_DrmPort))) {
            m_DrmPort = nullptr;
        }
    }
    // IPortEvents is optional as well. Without it, AddPinCapsChangeEvent refuses every
    // registration.
    if (!NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, (PVOID *)&m_PortEvents))) {
        m_PortEvents = nullptr;
    }
    return STATUS_SUCCESS;
}

/* ---- description and formats --------------------------------------------------------------- */

ULONG CWaveRtMiniport::PinCount() const
{
    // For both shown descriptors the pin count is 2.
    return m_Pair != nullptr && m_Pair->WaveDescriptor != nullptr ? m_Pair->WaveDescriptor->PinCount : 0;
}

ULONG CWaveRtMiniport::PinType(ULONG Pin) const
{
    // Pins past the table get type 0, which matches no PIN_TYPE, so callers treat them as neither
    // bridge nor streaming.
    return Pin < m_PinFormatCount ? m_PinFormats[Pin].PinType : 0;
}

// The driver-wide descriptor is used rather than the pair's, and its streaming pin's range 0 is
// taken; entry 1 of that range array is the attribute list, not a range.
PKSDATARANGE_AUDIO CWaveRtMiniport::StreamingRange() const
{
    const PCFILTER_DESCRIPTOR &Descriptor = IsRender() ? SpeakerWaveFilterDescriptor : MicWaveFilterDescriptor;
    ULONG Pin = IsRender() ? (ULONG)SpeakerWavePinStreaming : (ULONG)MicWavePinStreaming;
    return (PKSDATARANGE_AUDIO)Descriptor.Pins[Pin].KsPinDescriptor.DataRanges[0];
}

// Returns 0 when there is no TavikDRV entry. Values starts at zero, so a call that leaves it
// untouched also reads as rate 0.
ULONG CWaveRtMiniport::ReadRate()
{
    if (m_MessageDisPatch == nullptr || m_Core == nullptr) {
        return 0;
    }
    CTLMSG_VALUE_PAIR Values = {0, 0};
    m_MessageDisPatch(m_Core, CTLMSG_GET_SAMPLE_RATE, &Values);
    return Values.Second;
}

// The rate is read before the spin lock is raised, because the call into TavikDRV must not run at
// DISPATCH_LEVEL.
VOID CWaveRtMiniport::RefreshPinFormats()
{
    ULONG RateHz = ReadRate();
    KeAcquireSpinLock(&m_Lock, &m_LockIrql);
    m_RateHz = RateHz;
    PatchPinFormats(m_PinFormats, m_PinFormatCount, &m_MaxChannels, RateHz);
    KeReleaseSpinLock(&m_Lock, m_LockIrql);
}

/* The stored rate, as the last refreshing operation left it. */
STDMETHODIMP CWaveRtMiniport::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    // The range's minimum and maximum rate are both set to m_RateHz, so the range offers exactly
    // one rate and two channels.
    PAGED_CODE();
    PKSDATARANGE_AUDIO Range = StreamingRange();
    Range->MaximumChannels = DeviceChannels;
    Range->MinimumBitsPerSample = RangeMinimumBitsPerSample;
    Range->MaximumBitsPerSample = RangeMaximumBitsPerSample;
    Range->MinimumSampleFrequency = m_RateHz;
    Range->MaximumSampleFrequency = m_RateHz;
    *Description = IsRender() ? &SpeakerWaveFilterDescriptor : &MicWaveFilterDescriptor;
    return STATUS_SUCCESS;
}

/*
 * The one format the device plays, as an audio range sees it: its channels,
 * its valid bits and its PCM sub-format (or a wildcard), and, where the
 * range is the client's, TavikDRV's rate. The matching range is this
 * filter's own; its rate limits are those of the last description, which
 * the next description brings to the rate read now.
 */
static BOOLEAN RangeAdmitsDeviceFormat(const KSDATARANGE *Range, ULONG RateHz, BOOLEAN CheckRate)
{
    // The FormatSize check keeps the KSDATARANGE_AUDIO fields read below inside the range actually
    // given.
    if (Range->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return FALSE;
    }
    auto Audio = (const KSDATARANGE_AUDIO *)Range;
    if ((Range->MajorFormat != KSDATAFORMAT_TYPE_AUDIO && Range->MajorFormat != KSDATAFORMAT_TYPE_WILDCARD) ||
        (Range->SubFormat != KSDATAFORMAT_SUBTYPE_PCM && Range->SubFormat != KSDATAFORMAT_SUBTYPE_WILDCARD)) {
        return FALSE;
    }
    // The range must allow 2 channels and 24 valid bits: a range with MaximumChannels 1, or with
    // MaximumBitsPerSample 16, is refused.
    if (Audio->MaximumChannels < DeviceChannels || Audio->MinimumBitsPerSample > DeviceValidBitsPerSample ||
        Audio->MaximumBitsPerSample < DeviceValidBitsPerSample) {
        return FALSE;
    }
    // The rate is checked only on the client's range, because the matching range still holds the
    // rate of the last description.
    return !CheckRate || (Audio->MinimumSampleFrequency <= RateHz && RateHz <= Audio->MaximumSampleFrequency);
}

/* The device format at TavikDRV's rate, when both ranges admit it. */
STDMETHODIMP CWaveRtMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                    PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                    PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    PAGED_CODE();
    // Only render and capture endpoints get the device-format intersection; any other kind falls
    // through to PortCls.
    BOOLEAN KnownKind = m_DeviceType == ENDPOINT_DEVICE_TYPE_RENDER || m_DeviceType == ENDPOINT_DEVICE_TYPE_CAPTURE;
    ULONG FormatBytes = KnownKind ? WAVE_EXTENSIBLE_FORMAT_BYTES : UnknownKindFormatBytes;
    // For PortCls, STATUS_NOT_IMPLEMENTED means it runs its own default intersection, so ranges
    // with any other specifier are left to it.
    if (DataRange->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (KnownKind) {
        if (m_MessageDisPatch != nullptr && m_Core != nullptr) {
            // The freshly read rate replaces the stored one, so the next GetDescription also
            // reports it.
            m_RateHz = ReadRate();
        }
        if (!RangeAdmitsDeviceFormat(DataRange, m_RateHz, TRUE) ||
            !RangeAdmitsDeviceFormat(MatchingDataRange, m_RateHz, FALSE)) {
            return STATUS_NO_MATCH;
        }
    }
    // A zero-length buffer is a size query: it answers 104 for a known kind and 82 otherwise, with
    // STATUS_BUFFER_OVERFLOW.
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = FormatBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < FormatBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // For an unknown kind, a size query and the buffer checks still apply. After that, equal
    // channel counts hand the work to PortCls and unequal ones give no match.
    if (!KnownKind) {
        /* Left to PortCls when both ranges agree on the channels. */
        if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
            MatchingDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
            return STATUS_NO_MATCH;
        }
        return ((PKSDATARANGE_AUDIO)DataRange)->MaximumChannels ==
                       ((PKSDATARANGE_AUDIO)MatchingDataRange)->MaximumChannels
                   ? STATUS_NOT_IMPLEMENTED
                   : STATUS_NO_MATCH;
    }
    auto Format = (PKSDATAFORMAT_WAVEFORMATEXTENSIBLE)ResultantFormat;
    // The major format, sub-format and specifier come from the filter's own matching range.
    // Everything specific to the wave format is then overwritten.
    RtlCopyMemory(&Format->DataFormat, MatchingDataRange, sizeof(KSDATAFORMAT));
    /* The range's attribute flag does not carry over: the format has no
     * attribute list behind it, and kernel streaming would look for one. */
    Format->DataFormat.Flags &= ~(KSDATAFORMAT_ATTRIBUTES | KSDATARANGE_REQUIRED_ATTRIBUTES);
    // The result is always the 104-byte extensible format with an 8-byte sample size, at 2
    // channels, 32/24 bits and the rate just read.
    Format->DataFormat.FormatSize = WAVE_EXTENSIBLE_FORMAT_BYTES;
    Format->DataFormat.SampleSize = DeviceBlockAlign;
    Format->WaveFormatExt.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA_BYTES;
    Format->WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    SetStereoFormat(Format, m_RateHz, DeviceBitsPerSample, DeviceBlockAlign, DeviceValidBitsPerSample);
    *ResultantFormatLength = WAVE_EXTENSIBLE_FORMAT_BYTES;
    return STATUS_SUCCESS;
}

/*
 * A proposed format against one device format. Render takes any channel
 * mask; capture insists on the block alignment in both forms and on the
 * stereo mask in the extensible one.
 */
BOOLEAN CWaveRtMiniport::FormatMatches(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *Proposed,
                                       const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *Device, USHORT MaxChannels) const
{
    const WAVEFORMATEX &Wave = Proposed->WaveFormatExt.Format;
    const WAVEFORMATEX &DeviceWave = Device->WaveFormatExt.Format;
    // The three GUIDs MajorFormat, SubFormat and Specifier sit next to each other, so one 48-byte
    // compare checks them all.
    if (RtlCompareMemory(&Proposed->DataFormat.MajorFormat, &Device->DataFormat.MajorFormat, 3 * sizeof(GUID)) !=
        3 * sizeof(GUID)) {
        return FALSE;
    }
    // A device entry shorter than a plain wave format cannot be compared; the shown tables write
    // 104.
    if (Device->DataFormat.FormatSize < MinimumDeviceFormatBytes) {
        return FALSE;
    }
    if (Wave.wFormatTag != WAVE_FORMAT_EXTENSIBLE && Wave.wFormatTag != SubFormatTag(Device->DataFormat.SubFormat)) {
        return FALSE;
    }
    // The rate must be equal, and the container at least as wide: against the 32-bit device
    // format, a 16-bit proposal fails.
    if (Wave.nSamplesPerSec != DeviceWave.nSamplesPerSec || Wave.wBitsPerSample < DeviceWave.wBitsPerSample) {
        return FALSE;
    }
    if (IsRender()) {
        // Render needs at least 2 channels and at most MaxChannels. With MaxChannels patched to 2,
        // only stereo passes.
        if (Wave.nChannels > MaxChannels || Wave.nChannels < DeviceChannels) {
            return FALSE;
        }
    } else if (Wave.nChannels != MaxChannels || Wave.nBlockAlign != DeviceWave.nBlockAlign) {
        return FALSE;
    }
    // A plain WAVEFORMATEX proposal is accepted here, without a check of valid bits or sub-format.
    if (Wave.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        return TRUE;
    }
    // An extensible proposal must carry all 22 extra bytes and the same valid bits, which is 24
    // for the device format.
    if (Wave.cbSize < WAVEFORMATEXTENSIBLE_EXTRA_BYTES ||
        Proposed->WaveFormatExt.Samples.wValidBitsPerSample != Device->WaveFormatExt.Samples.wValidBitsPerSample) {
        return FALSE;
    }
    if (!IsRender() && Proposed->WaveFormatExt.dwChannelMask != Device->WaveFormatExt.dwChannelMask) {
        return FALSE;
    }
    return Proposed->WaveFormatExt.SubFormat == Device->WaveFormatExt.SubFormat;
}

// The pin is checked against the descriptor's pin count first. The table is then refreshed, so the
// comparison uses TavikDRV's current rate.
NTSTATUS CWaveRtMiniport::ValidateStreamFormat(ULONG Pin, PKSDATAFORMAT Format)
{
    PAGED_CODE();
    if (Pin >= PinCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    RefreshPinFormats();
    auto Proposed = (const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *)Format;
    // The loop ends only on a match or when the format index runs past the pin's table.
    for (ULONG Index = 0;; Index++) {
        /* One device format at a time, copied under the lock. */
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE Device;
        USHORT MaxChannels;
        BOOLEAN Present = FALSE;
        KeAcquireSpinLock(&m_Lock, &m_LockIrql);
        if (Pin < m_PinFormatCount && Index < m_PinFormats[Pin].FormatCount) {
            // The device format is copied by value under the lock, so FormatMatches runs on a
            // snapshot at PASSIVE_LEVEL.
            Device = m_PinFormats[Pin].Formats[Index];
            Present = TRUE;
        }
        MaxChannels = m_MaxChannels;
        KeReleaseSpinLock(&m_Lock, m_LockIrql);
        if (!Present) {
            return STATUS_NO_MATCH;
        }
        if (FormatMatches(Proposed, &Device, MaxChannels)) {
            return STATUS_SUCCESS;
        }
    }
}

/* ---- streams ------------------------------------------------------------------------------------ */

NTSTATUS CWaveRtMiniport::CheckStreamLimit(ULONG Pin, BOOLEAN Capture)
{
    // The pin's type must agree with the requested direction: a capture request on the render
    // streaming pin gets STATUS_NOT_SUPPORTED.
    if (PinType(Pin) != (Capture ? PIN_TYPE_CAPTURE_STREAMING : PIN_TYPE_RENDER_STREAMING)) {
        return STATUS_NOT_SUPPORTED;
    }
    // m_StreamCount grows in RegisterStream. With the limit 1 of the shown tables, a second open
    // stream on the same filter is refused.
    if (m_StreamCount >= m_StreamLimit) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP CWaveRtMiniport::NewStream(PMINIPORTWAVERTSTREAM *Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                        BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    *Stream = nullptr;
    GUID Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    NTSTATUS Status = STATUS_SUCCESS;
    // The attribute list sits after the format at an 8-byte aligned offset: a 104-byte format puts
    // it at byte 104.
    if (DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) {
        auto List = (const KSMULTIPLE_ITEM *)((PUCHAR)DataFormat + AlignUp8(DataFormat->FormatSize));
        // The list's own Size gives its length, so the check below is mainly structural: the
        // attributes must fill exactly that many bytes.
        Status = ParseSignalProcessingMode(List, List->Size, &Mode);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }
    // Checks run in a fixed order: mode first, then the stream limit, then the format. A stream is
    // allocated only after all three pass.
    Status = CheckStreamLimit(Pin, Capture);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = ValidateStreamFormat(Pin, DataFormat);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    auto Created = new (NonPagedPoolNx, POOL_TAG_MINIPORT) CWaveRtStream(nullptr);
    if (Created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The creation reference keeps the stream alive during InitStream. On success a second
    // reference goes to the caller, and the Release below drops the first.
    Created->AddRef();
    // The stream gets the endpoint index read at construction and the parsed mode, which is the
    // default when the format has no attributes.
    Status = Created->InitStream(this, PortStream, Pin, m_EndpointIndex, Capture, DataFormat, Mode);
    if (NT_SUCCESS(Status)) {
        *Stream = (PMINIPORTWAVERTSTREAMNOTIFICATION)Created;
        (*Stream)->AddRef();
    }
    /* A stream whose initialisation failed goes with this release. */
    Created->Release();
    return Status;
}

STDMETHODIMP CWaveRtMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    PAGED_CODE();
    // Zeroing first leaves every field that is not set below at 0.
    RtlZeroMemory(DeviceDescription, sizeof(*DeviceDescription));
    DeviceDescription->Version = DEVICE_DESCRIPTION_VERSION;
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

// The stream enters the first free live slot; capture and render streams are both counted. Render
// streams also take a render slot, whose content id feeds the DRM mix.
NTSTATUS CWaveRtMiniport::RegisterStream(ULONG Pin, CWaveRtStream *Stream)
{
    ULONG Type = PinType(Pin);
    if (Type == PIN_TYPE_CAPTURE_STREAMING || Type == PIN_TYPE_RENDER_STREAMING) {
        // An infinite wait on the event takes the live-streams mutex; KeSetEvent below gives it
        // back.
        KeWaitForSingleObject(&m_LiveStreamsLock, Executive, KernelMode, FALSE, nullptr);
        for (ULONG Slot = 0; Slot < SIZEOF_ARRAY(m_LiveStreams); Slot++) {
            if (m_LiveStreams[Slot] == nullptr) {
                m_LiveStreams[Slot] = Stream;
                break;
            }
        }
        KeSetEvent(&m_LiveStreamsLock, IO_NO_INCREMENT, FALSE);
    }
    if (Type == PIN_TYPE_CAPTURE_STREAMING) {
        m_StreamCount++;
    } else if (Type == PIN_TYPE_RENDER_STREAMING) {
        m_StreamCount++;
        for (ULONG Slot = 0; m_RenderStreams != nullptr && Slot < m_StreamLimit; Slot++) {
            if (m_RenderStreams[Slot] == nullptr) {
                m_RenderStreams[Slot] = Stream;
                break;
            }
        }
    }
    return STATUS_SUCCESS;
}

// Every slot that holds the stream is cleared, and the count never drops below zero. Closing a
// render stream recomputes the mixed rights without the closing stream.
NTSTATUS CWaveRtMiniport::UnregisterStream(ULONG Pin, CWaveRtStream *Stream)
{
    ULONG Type = PinType(Pin);
    if (Type != PIN_TYPE_CAPTURE_STREAMING && Type != PIN_TYPE_RENDER_STREAMING) {
        return STATUS_SUCCESS;
    }
    KeWaitForSingleObject(&m_LiveStreamsLock, Executive, KernelMode, FALSE, nullptr);
    for (ULONG Slot = 0; Slot < SIZEOF_ARRAY(m_LiveStreams); Slot++) {
        if (m_LiveStreams[Slot] == Stream) {
            m_LiveStreams[Slot] = nullptr;
        }
    }
    KeSetEvent(&m_LiveStreamsLock, IO_NO_INCREMENT, FALSE);
    if (m_StreamCount > 0) {
        m_StreamCount--;
    }
    if (Type == PIN_TYPE_RENDER_STREAMING) {
        for (ULONG Slot = 0; m_RenderStreams != nullptr && Slot < m_StreamLimit; Slot++) {
            if (m_RenderStreams[Slot] == Stream) {
                m_RenderStreams[Slot] = nullptr;
            }
        }
        // The result is not checked; a failed recompute keeps the previous mixed content and
        // rights.
        RecomputeContentRights();
    }
    return STATUS_SUCCESS;
}

/* The rights of the mix of every open render stream's content. */
NTSTATUS CWaveRtMiniport::RecomputeContentRights()
{
    PAGED_CODE();
    if (m_DrmPort == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG Entries = m_RenderStreams != nullptr ? m_StreamLimit : 0;
    // At least one entry is allocated, so the pool request is never for zero bytes.
    auto ContentIds = (PULONG)ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)(Entries != 0 ? Entries : 1) * sizeof(ULONG),
                                                    POOL_TAG_MINIPORT);
    if (ContentIds == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG Count = 0;
    for (ULONG Slot = 0; Slot < Entries; Slot++) {
        if (m_RenderStreams[Slot] != nullptr) {
            ContentIds[Count++] = m_RenderStreams[Slot]->ContentId();
        }
    }
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG MixedContentId = 0;
    DRMRIGHTS Rights;
    // With no render stream open, the status stays STATUS_UNSUCCESSFUL, and the previous mixed
    // content and rights are kept.
    if (Count != 0) {
        Status = m_DrmPort->CreateContentMixed(ContentIds, Count, &MixedContentId);
    }
    if (NT_SUCCESS(Status)) {
        Status = m_DrmPort->GetContentRights(MixedContentId, &Rights);
        if (NT_SUCCESS(Status)) {
            // The old mixed content is destroyed only once the new one has its rights. If getting
            // them fails, the new content is destroyed and the old one stays.
            m_DrmPort->DestroyContent(m_MixedContentId);
            m_MixedContentId = MixedContentId;
            m_MixedRights = Rights;
        } else {
            m_DrmPort->DestroyContent(MixedContentId);
        }
    }
    ExFreePoolWithTag(ContentIds, POOL_TAG_MINIPORT);
    return Status;
}

/* ---- signal-processing modes ------------------------------------------------------------------- */

NTSTATUS CWaveRtMiniport::GetPinModes(ULONG Pin, PPIN_MODE_ENTRY *Modes, PULONG ModeCount)
{
    // The table is refreshed before the modes are read under the lock. The pointer returned leads
    // into the shared table, not into a copy.
    RefreshPinFormats();
    KeAcquireSpinLock(&m_Lock, &m_LockIrql);
    *Modes = Pin < m_PinFormatCount ? m_PinFormats[Pin].Modes : nullptr;
    *ModeCount = Pin < m_PinFormatCount && *Modes != nullptr ? m_PinFormats[Pin].ModeCount : 0;
    KeReleaseSpinLock(&m_Lock, m_LockIrql);
    return STATUS_SUCCESS;
}

STDMETHODIMP CWaveRtMiniport::GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes)
{
    PAGED_CODE();
    // The count pointer is required; the mode array may be null, which turns the call into a count
    // query.
    if (NumSignalProcessingModes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RefreshPinFormats();
    if (Pin >= PinCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    PPIN_MODE_ENTRY Modes = nullptr;
    ULONG ModeCount = 0;
    GetPinModes(Pin, &Modes, &ModeCount);
    // Bridge pins have no modes and answer STATUS_NOT_SUPPORTED; each streaming pin in the shown
    // tables has one mode, RAW.
    if (ModeCount == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // An array too short for every mode gets the needed count and STATUS_BUFFER_TOO_SMALL, and
    // nothing is written into it.
    if (SignalProcessingMode != nullptr && *NumSignalProcessingModes < ModeCount) {
        *NumSignalProcessingModes = ModeCount;
        return STATUS_BUFFER_TOO_SMALL;
    }
    for (ULONG Index = 0; SignalProcessingMode != nullptr && Index < ModeCount; Index++) {
        SignalProcessingMode[Index] = Modes[Index].SignalProcessingMode;
    }
    *NumSignalProcessingModes = ModeCount;
    return STATUS_SUCCESS;
}

/* ---- filter automation --------------------------------------------------------------------------- */

NTSTATUS WavePropertyHandler(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    if (PropertyRequest->MajorTarget == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CWaveRtMiniport *Miniport = MiniportOf(PropertyRequest->MajorTarget);
    ((PMINIPORTWAVERT)Miniport)->AddRef();
    NTSTATUS Status = STATUS_INVALID_DEVICE_REQUEST;
    const PCPROPERTY_ITEM *Item = PropertyRequest->PropertyItem;
    // Only the two pin-set proposals are dispatched here. Any other item, such as the capture
    // filter's component-id property, gets STATUS_INVALID_DEVICE_REQUEST.
    if (Item->Set != nullptr && *Item->Set == KSPROPSETID_Pin) {
        if (Item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
            Status = Miniport->ProposeDataFormat(PropertyRequest);
        } else if (Item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT2) {
            Status = Miniport->ProposeDataFormat2(PropertyRequest);
        }
    }
    ((PMINIPORTWAVERT)Miniport)->Release();
    return Status;
}

NTSTATUS CWaveRtMiniport::ProposeDataFormat(PPCPROPERTY_REQUEST PropertyRequest)
{
    if (PropertyRequest->Instance == nullptr || PropertyRequest->InstanceSize < PinInstanceBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    // The instance begins with the pin id.
    ULONG Pin = *(PULONG)PropertyRequest->Instance;
    ULONG Type = PinType(Pin);
    if (Type != PIN_TYPE_RENDER_STREAMING && Type != PIN_TYPE_CAPTURE_STREAMING) {
        // Bridge pins get STATUS_NOT_SUPPORTED, and pins of unknown type get
        // STATUS_INVALID_PARAMETER.
        return Type == PIN_TYPE_BRIDGE ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
    }
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return BasicSupportReply(PropertyRequest, PropertyRequest->PropertyItem->Flags, BASIC_SUPPORT_NO_VALUE_TYPE);
    }
    // A zero-size value is a size query, answered with 104 and STATUS_BUFFER_OVERFLOW.
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = WAVE_EXTENSIBLE_FORMAT_BYTES;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < WAVE_EXTENSIBLE_FORMAT_BYTES) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // GET is refused. SET checks the proposed format against the device formats, and no state
    // changes either way.
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_SET) {
        return ValidateStreamFormat(Pin, (PKSDATAFORMAT)PropertyRequest->Value);
    }
    return STATUS_SUCCESS;
}

/* The default format of the requested mode, followed by the request's own
 * attribute list. */
NTSTATUS CWaveRtMiniport::ProposeDataFormat2(PPCPROPERTY_REQUEST PropertyRequest)
{
    if (PropertyRequest->Instance == nullptr || PropertyRequest->InstanceSize < PinInstanceBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG Pin = *(PULONG)PropertyRequest->Instance;
    if (Pin >= PinCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    PPIN_MODE_ENTRY Modes = nullptr;
    ULONG ModeCount = 0;
    GetPinModes(Pin, &Modes, &ModeCount);
    BOOLEAN AnyDefault = FALSE;
    // The pin must have at least one mode with a default format, or the property is not supported
    // on it.
    for (ULONG Index = 0; Index < ModeCount; Index++) {
        AnyDefault |= Modes[Index].DefaultFormat != nullptr;
    }
    if (!AnyDefault) {
        return STATUS_NOT_SUPPORTED;
    }
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return BasicSupportReply(PropertyRequest, PropertyRequest->PropertyItem->Flags, BASIC_SUPPORT_NO_VALUE_TYPE);
    }

    // The attribute list follows the 8 pin-instance bytes: an InstanceSize of 56 gives a ListBytes
    // of 48, room for one mode attribute.
    auto List = (const KSMULTIPLE_ITEM *)((PUCHAR)PropertyRequest->Instance + PinInstanceBytes);
    ULONG ListBytes = PropertyRequest->InstanceSize - PinInstanceBytes;
    GUID Mode;
    NTSTATUS Status = ParseSignalProcessingMode(List, ListBytes, &Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PKSDATAFORMAT_WAVEFORMATEXTENSIBLE Default = nullptr;
    // The first mode with an equal GUID supplies the default. The shown tables list only RAW, so a
    // list without a mode, which parses as DEFAULT, ends in STATUS_NOT_SUPPORTED.
    for (ULONG Index = 0; Index < ModeCount && Default == nullptr; Index++) {
        if (Modes[Index].SignalProcessingMode == Mode) {
            Default = Modes[Index].DefaultFormat;
        }
    }
    if (Default == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }

    /* The default format as the last patch left it. */
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format;
    KeAcquireSpinLock(&m_Lock, &m_LockIrql);
    Format = *Default;
    KeReleaseSpinLock(&m_Lock, m_LockIrql);
    // The length is capped at the structure size; table entries give 104. Example: FormatBytes
    // 104, ListOffset 104, and a 48-byte list makes TotalBytes 152.
    ULONG FormatBytes = Format.DataFormat.FormatSize < sizeof(Format) ? Format.DataFormat.FormatSize : sizeof(Format);
    ULONG64 ListOffset = AlignUp8(FormatBytes);
    ULONG64 TotalBytes = ListOffset + ListBytes;
    // The reply size must fit the ULONG ValueSize.
    if (TotalBytes > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    if (TotalBytes == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = (ULONG)TotalBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < TotalBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Only GET writes a reply. Size queries and buffer checks come first, so a too-small buffer is
    // reported whatever the verb.
    if (!(PropertyRequest->Verb & KSPROPERTY_TYPE_GET)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto Reply = (PUCHAR)PropertyRequest->Value;
    // The reply's Flags mark that an attribute list follows; the copy's other header fields stay
    // as the patch left them.
    Format.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
    RtlCopyMemory(Reply, &Format, FormatBytes);
    // The padding between the format and the 8-byte aligned list is zeroed.
    RtlZeroMemory(Reply + FormatBytes, (SIZE_T)(ListOffset - FormatBytes));
    RtlCopyMemory(Reply + ListOffset, List, ListBytes);
    PropertyRequest->ValueSize = (ULONG)TotalBytes;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveRtMiniport::AddPinCapsChangeEvent(PKSEVENT_ENTRY EventEntry)
{
    if (m_PortEvents == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The entry joins the port's list for this filter; the event is signalled elsewhere, through
    // that list.
    m_PortEvents->AddEventToEventList(EventEntry);
    return STATUS_SUCCESS;
}

NTSTATUS PinCapsChangeEventHandler(PPCEVENT_REQUEST EventRequest)
{
    const PCEVENT_ITEM *Item = EventRequest->EventItem;
    if (Item == nullptr || Item->Set == nullptr || *Item->Set != KSEVENTSETID_PinCapsChange) {
        return STATUS_INVALID_PARAMETER;
    }
    // Remove and support always succeed. Add needs an entry, the format-change id and a major
    // target.
    switch (EventRequest->Verb) {
    case PCEVENT_VERB_ADD:
        if (EventRequest->EventEntry == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        if (Item->Id != KSEVENT_PINCAPS_FORMATCHANGE || EventRequest->MajorTarget == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return MiniportOf(EventRequest->MajorTarget)->AddPinCapsChangeEvent(EventRequest->EventEntry);
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

/* ---- rate changes ------------------------------------------------------------------------------- */

VOID CWaveRtMiniport::StopStreamsOffRate()
{
    PAGED_CODE();
    if (m_MessageDisPatch == nullptr || m_Core == nullptr) {
        return;
    }
    // The rate is read once, before the mutex is taken. Each live stream is then told that rate
    // while the mutex is held, so no stream can unregister during the walk.
    ULONG RateHz = ReadRate();
    KeWaitForSingleObject(&m_LiveStreamsLock, Executive, KernelMode, FALSE, nullptr);
    for (ULONG Slot = 0; Slot < SIZEOF_ARRAY(m_LiveStreams); Slot++) {
        if (m_LiveStreams[Slot] != nullptr) {
            m_LiveStreams[Slot]->StopForFormatChange(RateHz);
        }
    }
    KeSetEvent(&m_LiveStreamsLock, IO_NO_INCREMENT, FALSE);
}

/* A notice for the rate already in effect changes nothing a client holds:
 * announced, it would only have the engine close and reopen every stream. */
BOOLEAN CWaveRtMiniport::TakeRateChange()
{
    PAGED_CODE();
    if (m_MessageDisPatch == nullptr || m_Core == nullptr) {
        return TRUE;
    }
    ULONG RateHz = ReadRate();
    // A rate of 0, or one that differs from the last announced rate, counts as a change. So does
    // any live stream whose rate differs. Example: announced 48000, read 48000, one stream at
    // 44100 gives TRUE.
    BOOLEAN Changed = RateHz == 0 || RateHz != m_AnnouncedRateHz;
    KeWaitForSingleObject(&m_LiveStreamsLock, Executive, KernelMode, FALSE, nullptr);
    for (ULONG Slot = 0; Slot < SIZEOF_ARRAY(m_LiveStreams); Slot++) {
        if (m_LiveStreams[Slot] != nullptr && m_LiveStreams[Slot]->SamplesPerSec() != RateHz) {
            Changed = TRUE;
        }
    }
    KeSetEvent(&m_LiveStreamsLock, IO_NO_INCREMENT, FALSE);
    // The rate just read becomes the announced rate, whether or not a change was found.
    m_AnnouncedRateHz = RateHz;
    return Changed;
}

BOOLEAN WaveMiniportTakeRateChange(PUNKNOWN Miniport)
{
    PAGED_CODE();
    PMINIPORTWAVERT WaveMiniport = nullptr;
    // A missing or non-WaveRT miniport counts as changed, so the caller announces the change.
    if (Miniport == nullptr || !NT_SUCCESS(Miniport->QueryInterface(IID_IMiniportWaveRT, (PVOID *)&WaveMiniport))) {
        return TRUE;
    }
    BOOLEAN Changed = static_cast<CWaveRtMiniport *>(WaveMiniport)->TakeRateChange();
    WaveMiniport->Release();
    return Changed;
}

VOID WaveMiniportStopStreamsOffRate(PUNKNOWN Miniport)
{
    PAGED_CODE();
    PMINIPORTWAVERT WaveMiniport = nullptr;
    // Without a WaveRT miniport there are no streams to stop, and nothing happens.
    if (Miniport == nullptr || !NT_SUCCESS(Miniport->QueryInterface(IID_IMiniportWaveRT, (PVOID *)&WaveMiniport))) {
        return;
    }
    static_cast<CWaveRtMiniport *>(WaveMiniport)->StopStreamsOffRate();
    WaveMiniport->Release();
}
