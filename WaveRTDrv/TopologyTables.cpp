/*
 * TopologyTables.cpp - the filter descriptors of the two topology filters:
 * each a bridge from pin 0 to pin 1 with one analog data range per pin, no
 * nodes, no automation and no categories of its own (PortCls adds
 * KSCATEGORY_AUDIO and KSCATEGORY_TOPOLOGY).
 *
 * Kernel mode; static data. The pins of the two descriptors PortCls sees
 * are rewritten by GetDescription (Topology.cpp).
 */
#include "Topology.h"

namespace {

KSDATARANGE AnalogBridgeRange = {{
    sizeof(KSDATARANGE),          /* FormatSize 64 */
    0,                            /* Flags */
    0,                            /* SampleSize */
    0,                            /* Reserved */
    KSDATAFORMAT_TYPE_AUDIO,      /* MajorFormat */
    KSDATAFORMAT_SUBTYPE_ANALOG,  /* SubFormat */
    KSDATAFORMAT_SPECIFIER_NONE,  /* Specifier */
}};
static_assert(sizeof(KSDATARANGE) == 64, "the analog range is 64 bytes");

const PKSDATARANGE AnalogBridgeRanges[] = {&AnalogBridgeRange};

/* A bridge pin: no instances, no automation, interfaces or mediums. */
constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW DataFlow, const GUID *Category, const GUID *Name)
{
    return {
        0,       /* MaxGlobalInstanceCount */
        0,       /* MaxFilterInstanceCount */
        0,       /* MinFilterInstanceCount */
        nullptr, /* AutomationTable */
        {
            0, nullptr,                                          /* Interfaces */
            0, nullptr,                                          /* Mediums */
            SIZEOF_ARRAY(AnalogBridgeRanges), AnalogBridgeRanges, /* DataRanges */
            DataFlow,                                            /* DataFlow */
            KSPIN_COMMUNICATION_NONE,                            /* Communication */
            Category,                                            /* Category */
            Name,                                                /* Name */
            {0},                                                 /* no constrained ranges */
        },
    };
}

const PCCONNECTION_DESCRIPTOR BridgeConnections[] = {
    {PCFILTER_NODE, TopologyPinIn, PCFILTER_NODE, TopologyPinOut}, /* 0: pin 0 -> pin 1 */
};

constexpr PCFILTER_DESCRIPTOR BridgeFilter(const PCPIN_DESCRIPTOR *Pins)
{
    return {
        0,                                                     /* Version */
        nullptr,                                               /* AutomationTable */
        sizeof(PCPIN_DESCRIPTOR), TopologyPinCount, Pins,      /* Pins */
        sizeof(PCNODE_DESCRIPTOR), 0, nullptr,                 /* no nodes */
        SIZEOF_ARRAY(BridgeConnections), BridgeConnections,    /* Connections */
        0, nullptr,                                            /* Categories: PortCls's defaults */
    };
}

PCPIN_DESCRIPTOR SpeakerTopologyPairPins[TopologyPinCount] = {
    BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),                   /* 0: from WaveSpeaker1 */
    BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &PINNAME_SPEAKER_OUT),   /* 1: speaker output */
};

PCPIN_DESCRIPTOR MicTopologyPairPins[TopologyPinCount] = {
    BridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE_ARRAY, &PINNAME_LINE_IN), /* 0: the input */
    BridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr),                    /* 1: to WaveMic1 */
};

} // namespace

PCPIN_DESCRIPTOR SpeakerTopologyPins[TopologyPinCount] = {
    BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),                   /* 0: from WaveSpeaker1 */
    BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &PINNAME_SPEAKER_OUT),   /* 1: speaker output */
};

PCPIN_DESCRIPTOR MicTopologyPins[TopologyPinCount] = {
    BridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &PINNAME_LINE_IN), /* 0: line input */
    BridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr),                  /* 1: to WaveMic1 */
};

PCFILTER_DESCRIPTOR SpeakerTopologyFilterDescriptor = BridgeFilter(SpeakerTopologyPins);
PCFILTER_DESCRIPTOR MicTopologyFilterDescriptor = BridgeFilter(MicTopologyPins);
PCFILTER_DESCRIPTOR SpeakerTopologyPairDescriptor = BridgeFilter(SpeakerTopologyPairPins);
PCFILTER_DESCRIPTOR MicTopologyPairDescriptor = BridgeFilter(MicTopologyPairPins);
