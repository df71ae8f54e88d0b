/*
 * WaveFilters.cpp - the wave filters' static tables (WaveFilters.h): data
 * ranges, pins, the ADC node and connections of "WaveSpeaker1" and
 * "WaveMic1", their automation tables, and the pin format tables of the
 * two endpoints with the device format and its one signal-processing mode.
 *
 * Kernel mode data. The streaming ranges' channel, bit and rate limits and
 * the device formats' wave fields start at zero: the miniport writes them
 * from TavikDRV's rate (GetDescription, PatchPinFormats).
 */
#include "WaveFilters.h"

namespace {

/* ---- data ranges ---------------------------------------------------------------- */

/* A streaming pin's range, followed in the pin's range array by its
 * attribute list: the pin takes a signal-processing mode. Each endpoint
 * has its own, which the miniport writes; both start as this one, copied
 * when the driver is built (kernel mode runs no initializer at load). */
constexpr KSDATARANGE_AUDIO StreamingRange = {
    {{sizeof(KSDATARANGE_AUDIO),             /* FormatSize */
      KSDATARANGE_ATTRIBUTES,                /* Flags */
      0,                                     /* SampleSize */
      0,                                     /* Reserved */
      KSDATAFORMAT_TYPE_AUDIO,               /* MajorFormat */
      KSDATAFORMAT_SUBTYPE_PCM,              /* SubFormat */
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}}, /* Specifier */
    0,                                       /* MaximumChannels, written by GetDescription */
    0,                                       /* MinimumBitsPerSample */
    0,                                       /* MaximumBitsPerSample */
    0,                                       /* MinimumSampleFrequency */
    0,                                       /* MaximumSampleFrequency */
};

KSDATARANGE_AUDIO SpeakerStreamingRange = StreamingRange;
KSDATARANGE_AUDIO MicStreamingRange = StreamingRange;

/* The streaming ranges' attribute list: the pin takes a signal-processing
 * mode, and one is not required. */
KSATTRIBUTE SignalProcessingModeAttribute = {
    sizeof(KSATTRIBUTE),                     /* Size */
    0,                                       /* Flags */
    KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, /* Attribute */
};

PKSATTRIBUTE StreamingAttributePointers[] = {
    &SignalProcessingModeAttribute, /* 0 the mode */
};

KSATTRIBUTE_LIST StreamingAttributes = {
    SIZEOF_ARRAY(StreamingAttributePointers), /* Count */
    StreamingAttributePointers,               /* Attributes */
};

/* The bridge pins' analog range. */
KSDATARANGE AnalogRange = {{sizeof(KSDATARANGE),        /* FormatSize */
                            0,                          /* Flags */
                            0,                          /* SampleSize */
                            0,                          /* Reserved */
                            KSDATAFORMAT_TYPE_AUDIO,    /* MajorFormat */
                            KSDATAFORMAT_SUBTYPE_ANALOG, /* SubFormat */
                            KSDATAFORMAT_SPECIFIER_NONE}}; /* Specifier */

PKSDATARANGE SpeakerStreamingRanges[] = {
    (PKSDATARANGE)&SpeakerStreamingRange, /* 0 the range */
    (PKSDATARANGE)&StreamingAttributes,   /* 1 its attribute list */
};
PKSDATARANGE MicStreamingRanges[] = {
    (PKSDATARANGE)&MicStreamingRange,   /* 0 the range */
    (PKSDATARANGE)&StreamingAttributes, /* 1 its attribute list */
};
PKSDATARANGE AnalogRanges[] = {&AnalogRange};

/* ---- automation -------------------------------------------------------------------- */

const PCPROPERTY_ITEM SpeakerWaveProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     WavePropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     WavePropertyHandler},
};

/* The capture filter's items are laid out 72 bytes apart: each item is
 * followed by 48 bytes that nothing reads. */
struct MIC_PROPERTY_ITEM {
    PCPROPERTY_ITEM Item;
    UCHAR Unused[48];
};
static_assert(sizeof(MIC_PROPERTY_ITEM) == 72, "capture property items are 72 bytes apart");

const MIC_PROPERTY_ITEM MicWaveProperties[] = {
    {{&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
      WavePropertyHandler},
     {}},
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
      WavePropertyHandler},
     {}},
    {{&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
      WavePropertyHandler},
     {}},
};

const PCEVENT_ITEM WaveEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     PinCapsChangeEventHandler},
};

/* The filters' automation: their property items and the pin format-change
 * event, no methods. */
constexpr PCAUTOMATION_TABLE FilterAutomation(ULONG PropertyItemBytes, ULONG PropertyCount,
                                              const PCPROPERTY_ITEM *Properties)
{
    return {PropertyItemBytes,        /* PropertyItemSize */
            PropertyCount,            /* PropertyCount */
            Properties,               /* Properties */
            0,                        /* MethodItemSize */
            0,                        /* MethodCount */
            nullptr,                  /* Methods */
            sizeof(PCEVENT_ITEM),     /* EventItemSize */
            SIZEOF_ARRAY(WaveEvents), /* EventCount */
            WaveEvents,               /* Events */
            0};                       /* Reserved */
}

const PCAUTOMATION_TABLE SpeakerWaveAutomation =
    FilterAutomation(sizeof(PCPROPERTY_ITEM), SIZEOF_ARRAY(SpeakerWaveProperties), SpeakerWaveProperties);
const PCAUTOMATION_TABLE MicWaveAutomation = FilterAutomation(
    sizeof(MIC_PROPERTY_ITEM), SIZEOF_ARRAY(MicWaveProperties), (const PCPROPERTY_ITEM *)MicWaveProperties);

/* ---- pins, nodes, connections ---------------------------------------------------------- */

constexpr KSPIN_DESCRIPTOR StreamingPin(PKSDATARANGE *Ranges, ULONG RangeCount, KSPIN_DATAFLOW DataFlow,
                                        const GUID *Name)
{
    return {0,                        /* InterfacesCount */
            nullptr,                  /* Interfaces */
            0,                        /* MediumsCount */
            nullptr,                  /* Mediums */
            RangeCount,               /* DataRangesCount */
            Ranges,                   /* DataRanges */
            DataFlow,                 /* DataFlow */
            KSPIN_COMMUNICATION_SINK, /* Communication */
            &KSCATEGORY_AUDIO,        /* Category */
            Name,                     /* Name */
            {0}};                     /* Reserved */
}

constexpr KSPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW DataFlow)
{
    return {0, nullptr, 0, nullptr, SIZEOF_ARRAY(AnalogRanges), AnalogRanges, DataFlow, KSPIN_COMMUNICATION_NONE,
            &KSCATEGORY_AUDIO, nullptr, {0}};
}

/* MaxGlobalInstanceCount, MaxFilterInstanceCount, MinFilterInstanceCount,
 * AutomationTable, KsPinDescriptor. */
const PCPIN_DESCRIPTOR SpeakerWavePins[] = {
    /* SpeakerWavePinStreaming */
    {1, 1, 0, nullptr,
     StreamingPin(SpeakerStreamingRanges, SIZEOF_ARRAY(SpeakerStreamingRanges), KSPIN_DATAFLOW_IN, nullptr)},
    /* SpeakerWavePinBridge */
    {0, 0, 0, nullptr, BridgePin(KSPIN_DATAFLOW_OUT)},
};
static_assert(SIZEOF_ARRAY(SpeakerWavePins) == SpeakerWavePinCount, "one descriptor per render wave pin");

const PCPIN_DESCRIPTOR MicWavePins[] = {
    /* MicWavePinBridge */
    {0, 0, 0, nullptr, BridgePin(KSPIN_DATAFLOW_IN)},
    /* MicWavePinStreaming */
    {1, 1, 0, nullptr,
     StreamingPin(MicStreamingRanges, SIZEOF_ARRAY(MicStreamingRanges), KSPIN_DATAFLOW_OUT,
                  &KSAUDFNAME_RECORDING_CONTROL)},
};
static_assert(SIZEOF_ARRAY(MicWavePins) == MicWavePinCount, "one descriptor per capture wave pin");

enum MIC_WAVE_NODE : ULONG { MicWaveNodeAdc = 0, MicWaveNodeCount };

const PCNODE_DESCRIPTOR MicWaveNodes[] = {
    /* MicWaveNodeAdc: Flags, AutomationTable, Type, Name */
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
};
static_assert(SIZEOF_ARRAY(MicWaveNodes) == MicWaveNodeCount, "one descriptor per capture wave node");

/* FromNode, FromNodePin, ToNode, ToNodePin. */
const PCCONNECTION_DESCRIPTOR SpeakerWaveConnections[] = {
    {PCFILTER_NODE, SpeakerWavePinStreaming, PCFILTER_NODE, SpeakerWavePinBridge},
};

const PCCONNECTION_DESCRIPTOR MicWaveConnections[] = {
    {PCFILTER_NODE, MicWavePinBridge, MicWaveNodeAdc, KSNODEPIN_STANDARD_IN},
    {MicWaveNodeAdc, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, MicWavePinStreaming},
};

/* ---- device formats ---------------------------------------------------------------------- */

constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE UnpatchedDeviceFormat()
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format = {};
    Format.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    Format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    Format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    Format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    Format.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    Format.WaveFormatExt.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA_BYTES;
    Format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return Format;
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE RenderDeviceFormat = UnpatchedDeviceFormat();
KSDATAFORMAT_WAVEFORMATEXTENSIBLE CaptureDeviceFormat = UnpatchedDeviceFormat();

PIN_MODE_ENTRY RenderModes[] = {{AUDIO_SIGNALPROCESSINGMODE_RAW, &RenderDeviceFormat}};
PIN_MODE_ENTRY CaptureModes[] = {{AUDIO_SIGNALPROCESSINGMODE_RAW, &CaptureDeviceFormat}};

} // namespace

/* ---- the filters ---------------------------------------------------------------------------- */

PCFILTER_DESCRIPTOR SpeakerWaveFilterDescriptor = {
    0,                                    /* Version */
    &SpeakerWaveAutomation,               /* AutomationTable */
    sizeof(PCPIN_DESCRIPTOR),             /* PinSize */
    SIZEOF_ARRAY(SpeakerWavePins),        /* PinCount */
    SpeakerWavePins,                      /* Pins */
    sizeof(PCNODE_DESCRIPTOR),            /* NodeSize */
    0,                                    /* NodeCount */
    nullptr,                              /* Nodes */
    SIZEOF_ARRAY(SpeakerWaveConnections), /* ConnectionCount */
    SpeakerWaveConnections,               /* Connections */
    0,                                    /* CategoryCount */
    nullptr,                              /* Categories */
};

PCFILTER_DESCRIPTOR MicWaveFilterDescriptor = {
    0,                                /* Version */
    &MicWaveAutomation,               /* AutomationTable */
    sizeof(PCPIN_DESCRIPTOR),         /* PinSize */
    SIZEOF_ARRAY(MicWavePins),        /* PinCount */
    MicWavePins,                      /* Pins */
    sizeof(PCNODE_DESCRIPTOR),        /* NodeSize */
    SIZEOF_ARRAY(MicWaveNodes),       /* NodeCount */
    MicWaveNodes,                     /* Nodes */
    SIZEOF_ARRAY(MicWaveConnections), /* ConnectionCount */
    MicWaveConnections,               /* Connections */
    0,                                /* CategoryCount */
    nullptr,                          /* Categories */
};

/* PinType, Formats, FormatCount, Modes, ModeCount; in pin order. */
PIN_FORMAT_ENTRY RenderPinFormats[WAVE_PIN_FORMAT_ENTRIES] = {
    /* SpeakerWavePinStreaming */
    {PIN_TYPE_RENDER_STREAMING, &RenderDeviceFormat, 1, RenderModes, SIZEOF_ARRAY(RenderModes)},
    /* SpeakerWavePinBridge */
    {PIN_TYPE_BRIDGE, nullptr, 0, nullptr, 0},
};
static_assert(WAVE_PIN_FORMAT_ENTRIES == SpeakerWavePinCount, "one pin format entry per render wave pin");

PIN_FORMAT_ENTRY CapturePinFormats[WAVE_PIN_FORMAT_ENTRIES] = {
    /* MicWavePinBridge */
    {PIN_TYPE_BRIDGE, nullptr, 0, nullptr, 0},
    /* MicWavePinStreaming */
    {PIN_TYPE_CAPTURE_STREAMING, &CaptureDeviceFormat, 1, CaptureModes, SIZEOF_ARRAY(CaptureModes)},
};
static_assert(WAVE_PIN_FORMAT_ENTRIES == MicWavePinCount, "one pin format entry per capture wave pin");
