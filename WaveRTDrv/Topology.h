/*
 * Topology.h - the topology filters of TavikWDM's two endpoints: the
 * miniports CSpeakerTopology and CMicTopology (one bridge from an analog pin
 * to the wave filter's bridge pin, no nodes, no controls), their filter
 * descriptors, and the property helpers the filters share.
 *
 * Kernel mode, PASSIVE_LEVEL (PortCls calls the miniports at port
 * initialisation and at every filter open). The descriptors are driver-wide:
 * GetDescription patches a pin of them by endpoint index.
 */
#pragma once

#include "WaveCommon.h"

/* Pins of both topology filters. */
enum TOPOLOGY_PIN : ULONG {
    TopologyPinIn = 0,  /* speaker: from the wave filter; mic: the line input */
    TopologyPinOut = 1, /* speaker: the speaker output; mic: to the wave filter */
    TopologyPinCount
};

/* {9B97C815-CDCD-46DB-BD81-DB3844C73E58} */
DEFINE_GUID(PINNAME_SPEAKER_OUT, 0x9B97C815, 0xCDCD, 0x46DB, 0xBD, 0x81, 0xDB, 0x38, 0x44, 0xC7, 0x3E, 0x58);
/* {F32E378D-2DA0-4727-B7C1-1BAE0640530E} */
DEFINE_GUID(PINNAME_LINE_IN, 0xF32E378D, 0x2DA0, 0x4727, 0xB7, 0xC1, 0x1B, 0xAE, 0x06, 0x40, 0x53, 0x0E);

/* The descriptors PortCls sees; GetDescription writes into one pin of each. */
extern PCPIN_DESCRIPTOR SpeakerTopologyPins[TopologyPinCount];
extern PCPIN_DESCRIPTOR MicTopologyPins[TopologyPinCount];
extern PCFILTER_DESCRIPTOR SpeakerTopologyFilterDescriptor;
extern PCFILTER_DESCRIPTOR MicTopologyFilterDescriptor;
/* The descriptors the endpoint pairs carry: the same content, except that
 * the mic's pin 0 is listed as a microphone array. GetDescription tells the
 * two kinds apart by these categories. */
extern PCFILTER_DESCRIPTOR SpeakerTopologyPairDescriptor;
extern PCFILTER_DESCRIPTOR MicTopologyPairDescriptor;

/* The topology-create entries of the endpoint pairs (tags MNWR and MNTR). */
NTSTATUS CreateSpeakerTopology(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                               PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_PAIR Pair);
NTSTATUS CreateMicTopology(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                           PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_PAIR Pair);

/* The endpoint index a topology miniport has before its Init. */
#define TOPOLOGY_ENDPOINT_INDEX_UNSET 100u
