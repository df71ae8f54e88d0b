/*
 * Endpoints.h - TavikWDM's two endpoints as static descriptions (the render
 * pair "TopologySpeaker1"/"WaveSpeaker1" and the capture pair
 * "TopologyMic1"/"WaveMic1") and the routines WaveStartDevice installs them
 * with.
 *
 * Kernel mode, PASSIVE_LEVEL, in the PnP thread. The pairs and their name
 * buffers are driver-wide: the names are written at every installation.
 */
#pragma once

#include "WaveCommon.h"

enum ENDPOINT_KIND : ULONG {
    EndpointRender = 0,
    EndpointCapture = 1,
    EndpointKindCount
};

extern ENDPOINT_PAIR SpeakerEndpointPair;
extern ENDPOINT_PAIR MicEndpointPair;
/* Render first. */
extern const PENDPOINT_PAIR EndpointPairs[EndpointKindCount];

/* Each installs the one pair of its kind with endpoint index 0; the
 * extension's endpoint-index word is 0 again afterwards in every case. */
NTSTATUS InstallMicEndpoints(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PUNKNOWN Adapter);
NTSTATUS InstallSpeakerEndpoints(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PUNKNOWN Adapter);

/* The endpoint of each kind taken away again, found by its names; no
 * request of this driver asks for it. */
NTSTATUS RemoveMicEndpoints(PUNKNOWN Adapter);
NTSTATUS RemoveSpeakerEndpoints(PUNKNOWN Adapter);

NTSTATUS InstallCaptureEndpoint(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PADAPTERCORE Adapter,
                                PENDPOINT_PAIR Pair, ULONG EndpointIndex);
/* The render endpoint, then the wave port's services probed: its ETW helper
 * stays with the adapter, the runtime-power and stream-resource probes are
 * undone at once. A port without IPortClsStreamResourceManager2 fails it. */
NTSTATUS InstallRenderEndpoint(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PADAPTERCORE Adapter,
                               PENDPOINT_PAIR Pair, ULONG EndpointIndex);
