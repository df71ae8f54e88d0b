/*
 * Endpoints.cpp - the endpoint pairs of TavikWDM and their installation:
 * the endpoint's names formatted into a driver-wide buffer, the pair handed
 * to the adapter's InstallEndpoint, and for the render endpoint the probes
 * of the wave port's services.
 *
 * Kernel mode, PASSIVE_LEVEL, in the PnP thread (WaveStartDevice).
 */
#include "Endpoints.h"

#include <ntstrsafe.h>

#include "Topology.h"
#include "WaveFilters.h"

namespace {

/* One topology pin to one wave pin per endpoint; their bridge pins. */
ENDPOINT_CONNECTION SpeakerConnections[] = {
    {TopologyPinIn, SpeakerWavePinBridge, ENDPOINT_CONNECTION_WAVE_TO_TOPOLOGY}, /* 0: WaveSpeaker1 1 -> 0 */
};
ENDPOINT_CONNECTION MicConnections[] = {
    {TopologyPinOut, MicWavePinBridge, ENDPOINT_CONNECTION_TOPOLOGY_TO_WAVE}, /* 0: TopologyMic1 1 -> 0 */
};

static_assert(SIZEOF_ARRAY(RenderPinFormats) == SpeakerWavePinCount, "one pin format entry per render wave pin");
static_assert(SIZEOF_ARRAY(CapturePinFormats) == MicWavePinCount, "one pin format entry per capture wave pin");

/* Both names of an endpoint, each at most this many characters with its
 * NUL: the topology name at the start of the kind's buffer, the wave name
 * right behind it. */
constexpr size_t EndpointNameChars = 64;
WCHAR SpeakerEndpointNames[2 * EndpointNameChars];
WCHAR MicEndpointNames[2 * EndpointNameChars];

typedef NTSTATUS INSTALL_ENDPOINT_ROUTINE(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PADAPTERCORE Adapter,
                                          PENDPOINT_PAIR Pair, ULONG EndpointIndex);

/* The endpoint's names for this pass, written behind each other into the
 * kind's buffer and set in the pair. */
NTSTATUS NameEndpoint(PENDPOINT_PAIR Pair, ULONG EndpointIndex, PCWSTR TopologyFormat, PCWSTR WaveFormat,
                      PWSTR NameBuffer)
{
    WCHAR TopologyName[EndpointNameChars], WaveName[EndpointNameChars];
    size_t TopologyChars = 0;
    NTSTATUS Status = RtlStringCchPrintfW(TopologyName, EndpointNameChars, TopologyFormat, EndpointIndex + 1);
    if (NT_SUCCESS(Status))
        Status = RtlStringCchPrintfW(WaveName, EndpointNameChars, WaveFormat, EndpointIndex + 1);
    if (NT_SUCCESS(Status))
        Status = RtlStringCchLengthW(TopologyName, EndpointNameChars, &TopologyChars);
    if (NT_SUCCESS(Status))
        Status = RtlStringCchCopyW(NameBuffer, 2 * EndpointNameChars, TopologyName);
    if (NT_SUCCESS(Status))
        Status = RtlStringCchCopyW(NameBuffer + TopologyChars + 1, 2 * EndpointNameChars - TopologyChars - 1,
                                   WaveName);
    if (NT_SUCCESS(Status)) {
        Pair->TopologyName = NameBuffer;
        Pair->WaveName = NameBuffer + TopologyChars + 1;
    }
    return Status;
}

NTSTATUS InstallEndpointsOfKind(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PUNKNOWN Adapter,
                                PENDPOINT_PAIR Pair, PCWSTR TopologyFormat, PCWSTR WaveFormat, PWSTR NameBuffer,
                                INSTALL_ENDPOINT_ROUTINE *Install)
{
    PAGED_CODE();

    PADAPTERCORE AdapterCore = nullptr;
    PCONTROL_DIRECT_INTERFACE Record = nullptr;
    NTSTATUS Status = Adapter->QueryInterface(IID_IAdapterCore, reinterpret_cast<PVOID *>(&AdapterCore));
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "InstallEndpoints: the adapter has no IAdapterCore %X\n", Status);
        return Status;
    }
    Record = WaveExtensionDirectInterface(AdapterCore->GetDeviceObject());

    /* One pass: this device has one endpoint of each kind. The miniports
     * read the index from the extension while they are created. */
    const ULONG EndpointIndex = 0;
    Record->ChildIndex = EndpointIndex;
    Status = NameEndpoint(Pair, EndpointIndex, TopologyFormat, WaveFormat, NameBuffer);
    if (NT_SUCCESS(Status))
        Status = Install(FunctionalDeviceObject, Irp, AdapterCore, Pair, EndpointIndex);
    else
        WDM_TRACE(WDM_TRACE_ERROR, "InstallEndpoints: the endpoint's names do not fit %X\n", Status);

    Record->ChildIndex = 0;
    AdapterCore->Release();
    return Status;
}

NTSTATUS AnswerNotImplemented(PVOID Context, LPCGUID PowerControlCode, PVOID InBuffer, SIZE_T InBufferSize,
                              PVOID OutBuffer, SIZE_T OutBufferSize, PSIZE_T BytesReturned)
{
    return STATUS_NOT_IMPLEMENTED;
}

/* Runtime power control: one request, and a callback registered and taken
 * back again when the port takes requests at all. */
VOID ProbeRuntimePower(PDEVICE_OBJECT FunctionalDeviceObject, PUNKNOWN WavePort)
{
    PPORTCLSRUNTIMEPOWER RuntimePower = nullptr;
    if (!NT_SUCCESS(WavePort->QueryInterface(IID_IPortClsRuntimePower, reinterpret_cast<PVOID *>(&RuntimePower))))
        return;
    GUID ControlCode = {};
    NTSTATUS Status = RuntimePower->SendPowerControl(FunctionalDeviceObject, &ControlCode, nullptr, 0, nullptr, 0,
                                                     nullptr);
    if (NT_SUCCESS(Status) || Status == STATUS_NOT_IMPLEMENTED || Status == STATUS_NOT_SUPPORTED) {
        Status = RuntimePower->RegisterAdapterPowerControlCallback(FunctionalDeviceObject, AnswerNotImplemented,
                                                                   nullptr);
        if (NT_SUCCESS(Status))
            RuntimePower->UnregisterAdapterPowerControlCallback(FunctionalDeviceObject);
    }
    RuntimePower->Release();
}

/* Stream resources: the calling thread added and removed again through
 * both managers. Only the second manager's absence is a failure. */
NTSTATUS ProbeStreamResources(PDEVICE_OBJECT FunctionalDeviceObject, PUNKNOWN WavePort)
{
    PDEVICE_OBJECT PhysicalDeviceObject = nullptr;
    PcGetPhysicalDeviceObject(FunctionalDeviceObject, &PhysicalDeviceObject);
    STREAM_RESOURCE_DESCRIPTOR Descriptor = {};
    Descriptor.Size = sizeof(Descriptor);
    Descriptor.Pdo = PhysicalDeviceObject;
    Descriptor.Type = eStreamResourceType_Thread;
    Descriptor.Resource.Thread = KeGetCurrentThread();
    Descriptor.Flags = 0;
    PCSTREAMRESOURCE Handle = nullptr;

    PPORTCLSSTREAMRESOURCEMANAGER Manager = nullptr;
    if (NT_SUCCESS(WavePort->QueryInterface(IID_IPortClsStreamResourceManager, reinterpret_cast<PVOID *>(&Manager)))) {
        if (NT_SUCCESS(Manager->AddStreamResource(nullptr, &Descriptor, &Handle)))
            Manager->RemoveStreamResource(Handle);
        Manager->Release();
    }

    PPORTCLSSTREAMRESOURCEMANAGER2 Manager2 = nullptr;
    NTSTATUS Status = WavePort->QueryInterface(IID_IPortClsStreamResourceManager2,
                                               reinterpret_cast<PVOID *>(&Manager2));
    if (NT_SUCCESS(Status)) {
        if (NT_SUCCESS(Manager2->AddStreamResource2(PhysicalDeviceObject, nullptr, &Descriptor, &Handle)))
            Manager2->RemoveStreamResource(Handle);
        Manager2->Release();
    } else {
        WDM_TRACE(WDM_TRACE_ERROR, "InstallRenderEndpoint: the wave port has no stream resource manager %X\n",
                  Status);
    }
    return Status;
}

} // namespace

ENDPOINT_PAIR SpeakerEndpointPair = {
    ENDPOINT_DEVICE_TYPE_RENDER,        /* DeviceType */
    L"TopologySpeaker",                 /* TopologyName, set at installation */
    nullptr,                            /* TopologyTemplateName */
    CreateSpeakerTopology,              /* TopologyCreate */
    &SpeakerTopologyPairDescriptor,     /* TopologyDescriptor */
    0, nullptr,                         /* TopologyInterfaceProperties */
    L"WaveSpeaker",                     /* WaveName, set at installation */
    nullptr,                            /* WaveTemplateName */
    CreateWaveRtMiniport,               /* WaveCreate */
    &SpeakerWaveFilterDescriptor,       /* WaveDescriptor */
    0, nullptr,                         /* WaveInterfaceProperties */
    2,                                  /* MaxChannels */
    RenderPinFormats, SIZEOF_ARRAY(RenderPinFormats),           /* PinFormats */
    SpeakerConnections, SIZEOF_ARRAY(SpeakerConnections),       /* PhysicalConnections */
    0,                                  /* EndpointFlags */
};

ENDPOINT_PAIR MicEndpointPair = {
    ENDPOINT_DEVICE_TYPE_CAPTURE,       /* DeviceType */
    L"TopologyMic",                     /* TopologyName, set at installation */
    nullptr,                            /* TopologyTemplateName */
    CreateMicTopology,                  /* TopologyCreate */
    &MicTopologyPairDescriptor,         /* TopologyDescriptor */
    0, nullptr,                         /* TopologyInterfaceProperties */
    L"WaveMic",                         /* WaveName, set at installation */
    nullptr,                            /* WaveTemplateName */
    CreateWaveRtMiniport,               /* WaveCreate */
    &MicWaveFilterDescriptor,           /* WaveDescriptor */
    0, nullptr,                         /* WaveInterfaceProperties */
    2,                                  /* MaxChannels */
    CapturePinFormats, SIZEOF_ARRAY(CapturePinFormats),         /* PinFormats */
    MicConnections, SIZEOF_ARRAY(MicConnections),               /* PhysicalConnections */
    0,                                  /* EndpointFlags */
};

const PENDPOINT_PAIR EndpointPairs[EndpointKindCount] = {&SpeakerEndpointPair, &MicEndpointPair};

NTSTATUS InstallMicEndpoints(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PUNKNOWN Adapter)
{
    return InstallEndpointsOfKind(FunctionalDeviceObject, Irp, Adapter, EndpointPairs[EndpointCapture],
                                  L"TopologyMic%d", L"WaveMic%d", MicEndpointNames, InstallCaptureEndpoint);
}

NTSTATUS InstallSpeakerEndpoints(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PUNKNOWN Adapter)
{
    return InstallEndpointsOfKind(FunctionalDeviceObject, Irp, Adapter, EndpointPairs[EndpointRender],
                                  L"TopologySpeaker%d", L"WaveSpeaker%d", SpeakerEndpointNames,
                                  InstallRenderEndpoint);
}

static NTSTATUS RemoveEndpointsOfKind(PUNKNOWN Adapter, PENDPOINT_PAIR Pair)
{
    PAGED_CODE();

    PADAPTERCORE AdapterCore = nullptr;
    NTSTATUS Status = Adapter->QueryInterface(IID_IAdapterCore, reinterpret_cast<PVOID *>(&AdapterCore));
    if (!NT_SUCCESS(Status))
        return Status;
    Status = AdapterCore->RemoveEndpointByName(Pair);
    AdapterCore->Release();
    return Status;
}

NTSTATUS RemoveMicEndpoints(PUNKNOWN Adapter)
{
    return RemoveEndpointsOfKind(Adapter, EndpointPairs[EndpointCapture]);
}

NTSTATUS RemoveSpeakerEndpoints(PUNKNOWN Adapter)
{
    return RemoveEndpointsOfKind(Adapter, EndpointPairs[EndpointRender]);
}

NTSTATUS InstallCaptureEndpoint(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PADAPTERCORE Adapter,
                                PENDPOINT_PAIR Pair, ULONG EndpointIndex)
{
    PAGED_CODE();
    return Adapter->InstallEndpoint(Irp, Pair, EndpointIndex, nullptr, nullptr, nullptr, nullptr, nullptr);
}

NTSTATUS InstallRenderEndpoint(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PADAPTERCORE Adapter,
                               PENDPOINT_PAIR Pair, ULONG EndpointIndex)
{
    PAGED_CODE();

    PUNKNOWN TopologyPort = nullptr, WavePort = nullptr;
    PPORTCLSETWHELPER EtwHelper = nullptr;
    NTSTATUS Status = Adapter->InstallEndpoint(Irp, Pair, EndpointIndex, nullptr, &TopologyPort, &WavePort, nullptr,
                                               nullptr);
    if (WavePort == nullptr)
        goto Exit;

    /* The helper stays with the adapter for the streams' engine events. */
    if (NT_SUCCESS(WavePort->QueryInterface(IID_IPortClsEtwHelper, reinterpret_cast<PVOID *>(&EtwHelper)))) {
        Adapter->AttachEtwHelper(EtwHelper);
        EtwHelper->Release();
    }
    ProbeRuntimePower(FunctionalDeviceObject, WavePort);
    Status = ProbeStreamResources(FunctionalDeviceObject, WavePort);

Exit:
    if (TopologyPort != nullptr)
        TopologyPort->Release();
    if (WavePort != nullptr)
        WavePort->Release();
    return Status;
}
