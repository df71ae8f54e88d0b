/*
 * AdapterCore.cpp - CAdapterCore: the adapter object of a started device,
 * its subdevice cache, the installation of one subdevice and of one
 * endpoint (topology filter, WaveRT filter and their physical connection),
 * the format-change notice to every subdevice, and device power.
 *
 * Kernel mode. See AdapterCore.h for the threads each part runs in. The
 * adapter takes no lock: the cache changes only in the PnP thread, and the
 * driver keeps CleanupAdapter from running while NotifyFormatChange walks
 * it (Driver.cpp).
 */
#include "AdapterCore.h"

#include <ntstrsafe.h>

namespace {

/* {47BA0351-BC4B-4869-8134-B74FE17852D8}: a port's usage interface; the
 * third operation after the IUnknown ones tells the port whether the
 * endpoint is in use. The ports of this system do not offer it. */
DEFINE_GUID(IID_IPortEndpointUsage, 0x47BA0351, 0xBC4B, 0x4869, 0x81, 0x34, 0xB7, 0x4F, 0xE1, 0x78, 0x52, 0xD8);

// Calls through this interface go by vtable slot, so the two placeholder operations must stay
// declared first and in this order. Without them, SetEndpointUsage would land in a different slot
// and call another operation of the port.
DECLARE_INTERFACE_(IPortEndpointUsage, IUnknown)
{
    STDMETHOD(ReservedOperation1)(THIS) PURE;
    STDMETHOD(ReservedOperation2)(THIS) PURE;
    // SetEndpointInUse passes Released as 0 when the adapter's first use begins and as 1 when its
    // last use ends.
    STDMETHOD(SetEndpointUsage)(PDEVICE_OBJECT DeviceObject, ULONG Released) PURE;
};

/* {B7902FE9-FB0A-11D1-81B0-0060083316C1}, {D3F0CE1C-FFFC-11D1-81B0-0060083316C1},
 * {C096DF9C-FB09-11D1-81B0-0060083316C1}: the MIDI port, miniport and port
 * interface a MIDI subdevice would be built from. */
DEFINE_GUID(CLSID_MidiPortClass, 0xB7902FE9, 0xFB0A, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
DEFINE_GUID(CLSID_MidiMiniportClass, 0xD3F0CE1C, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
DEFINE_GUID(IID_MidiPortInterface, 0xC096DF9C, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);

/* What a MIDI subdevice would be installed from: a name and a create
 * routine. No endpoint of this driver has one. */
typedef struct _MIDI_SUBDEVICE_DESCRIPTION {
    // Used both as the interface reference string and as the PortCls subdevice name;
    // InstallMidiSubdevice refuses a description whose Name is null.
    PCWSTR Name;
    // May be null, in which case no template's registry settings are copied into the new
    // interface.
    PCWSTR TemplateName;
    // When null, AddSubdevice builds the miniport with PcNewMiniport from the miniport class id
    // instead.
    PFNCREATEMINIPORT MiniportCreate;
} MIDI_SUBDEVICE_DESCRIPTION, *PMIDI_SUBDEVICE_DESCRIPTION;

/* Exact wide-character comparison of NUL-terminated names. */
BOOLEAN SameName(PCWSTR A, PCWSTR B)
{
    // The mismatch test comes before the terminator test, so a prefix never matches: "Wave"
    // against "WaveA" stops where 0 meets 'A'. The comparison is case-sensitive and both pointers
    // must be non-null.
    for (;; ++A, ++B) {
        if (*A != *B)
            return FALSE;
        if (*A == 0)
            return TRUE;
    }
}

// Takes the pointer by reference so the caller's variable is nulled, which makes a second call on
// the same variable a no-op; every release path in this file relies on that.
template <class INTERFACE>
VOID ReleaseAndClear(INTERFACE *&Interface)
{
    if (Interface != nullptr) {
        Interface->Release();
        Interface = nullptr;
    }
}

/* A physical connection in the orientation its direction gives; other
 * directions are not connections. */
BOOLEAN ConnectionEnds(const ENDPOINT_CONNECTION &Connection, PUNKNOWN TopologyPort, PUNKNOWN WavePort,
                       PUNKNOWN *From, ULONG *FromPin, PUNKNOWN *To, ULONG *ToPin)
{
    // From and To follow the direction of data flow, which is the order
    // PcRegisterPhysicalConnection and UnregisterPhysicalConnection take their ends in.
    switch (Connection.Direction) {
    case ENDPOINT_CONNECTION_TOPOLOGY_TO_WAVE:
        *From = TopologyPort;
        *FromPin = Connection.TopologyPin;
        *To = WavePort;
        *ToPin = Connection.WavePin;
        return TRUE;
    case ENDPOINT_CONNECTION_WAVE_TO_TOPOLOGY:
        *From = WavePort;
        *FromPin = Connection.WavePin;
        *To = TopologyPort;
        *ToPin = Connection.TopologyPin;
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

/* ---- object ----------------------------------------------------------------- */

NTSTATUS NewAdapter(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    *Unknown = nullptr;
    // Allocated from the caller's pool with the adapter tag; on failure *Unknown is left null.
    CAdapterCore *Adapter = new (PoolType, POOL_TAG_ADAPTER) CAdapterCore(UnknownOuter);
    if (Adapter == nullptr) {
        WDM_TRACE(WDM_TRACE_ERROR, "NewAdapter: no memory for the adapter\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = static_cast<PUNKNOWN>(static_cast<PADAPTERCORE>(Adapter));
    (*Unknown)->AddRef();
    // The single AddRef taken through the IAdapterCore-based IUnknown is the reference the caller
    // owns and later releases.
    return STATUS_SUCCESS;
}

// Every interface pointer starts null so the destructor, InitAdapter and the setters can release
// unconditionally through ReleaseAndClear.
CAdapterCore::CAdapterCore(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter), m_HeldInterface(nullptr), m_DeviceObject(nullptr), m_PhysicalDeviceObject(nullptr),
      m_WdfDevice(nullptr), m_DevicePowerState(PowerDeviceUnspecified), m_NodeControls(nullptr),
      m_EtwHelper(nullptr), m_EndpointUseCount(0)
{
    // The list head must be valid before any walk of the cache: FindCacheEntry,
    // NotifyFormatChange, the power routines and CleanupAdapter all treat the head linking to
    // itself as empty.
    InitializeListHead(&m_SubdeviceCache);
}

/* The cache is emptied by CleanupAdapter before the last reference goes. */
CAdapterCore::~CAdapterCore()
{
    // The node-control block is owned by the adapter and freed with the adapter's pool tag.
    if (m_NodeControls != nullptr) {
        ExFreePoolWithTag(m_NodeControls, POOL_TAG_ADAPTER);
        m_NodeControls = nullptr;
    }
    ReleaseAndClear(m_EtwHelper);
    ReleaseAndClear(m_HeldInterface);
    if (m_WdfDevice != nullptr) {
        // The WDF device created over the FDO in InitAdapter is deleted with the adapter.
        WdfObjectDelete(m_WdfDevice);
        m_WdfDevice = nullptr;
    }
}

// IUnknown and IAdapterCore share the same cast, so both return the same pointer. Any other IID
// yields STATUS_INVALID_PARAMETER with *Interface null.
STDMETHODIMP CAdapterCore::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown || InterfaceId == IID_IAdapterCore) {
        *Interface = static_cast<PADAPTERCORE>(this);
    } else if (InterfaceId == IID_IAdapterPowerManagement) {
        *Interface = static_cast<PADAPTERPOWERMANAGEMENT>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken through the returned pointer and belongs to the caller.
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// Resets every held object before recording the FDO, marking the device D0 and emptying the cache,
// so calling it on a used adapter does not leak what that adapter held.
STDMETHODIMP CAdapterCore::InitAdapter(PDEVICE_OBJECT FunctionalDeviceObject)
{
    PAGED_CODE();

    /* A fresh adapter has none of these; nothing held is dropped unreleased. */
    ReleaseAndClear(m_HeldInterface);
    ReleaseAndClear(m_EtwHelper);
    if (m_WdfDevice != nullptr)
        WdfObjectDelete(m_WdfDevice);
    m_WdfDevice = nullptr;
    m_PhysicalDeviceObject = nullptr;
    m_DeviceObject = FunctionalDeviceObject;
    m_DevicePowerState = PowerDeviceD0;
    // Releases every cache entry's interfaces; on a fresh adapter the list is already empty and
    // nothing happens.
    CleanupAdapter();

    // The PDO is what RegisterSubdeviceInterface and CopyInterfaceTemplate register
    // KSCATEGORY_AUDIO interfaces on, so it must be known before any subdevice is added.
    NTSTATUS Status = PcGetPhysicalDeviceObject(FunctionalDeviceObject, &m_PhysicalDeviceObject);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "InitAdapter: PcGetPhysicalDeviceObject failed %X\n", Status);
        return Status;
    }
    // The WDF miniport device is layered over the FDO; it is deleted by the destructor or by the
    // next InitAdapter.
    Status = WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, FunctionalDeviceObject, nullptr,
                                     nullptr, &m_WdfDevice);
    if (!NT_SUCCESS(Status))
        WDM_TRACE(WDM_TRACE_ERROR, "InitAdapter: WdfDeviceMiniportCreate failed %X\n", Status);
    return Status;
}

STDMETHODIMP_(PDEVICE_OBJECT) CAdapterCore::GetDeviceObject()
{
    return m_DeviceObject;
}

STDMETHODIMP_(PDEVICE_OBJECT) CAdapterCore::GetPhysicalDeviceObject()
{
    return m_PhysicalDeviceObject;
}

STDMETHODIMP_(WDFDEVICE) CAdapterCore::GetWdfDevice()
{
    return m_WdfDevice;
}

// Releases any previously held interface first, then takes its own reference on the new one;
// passing null only drops the current one.
STDMETHODIMP_(VOID) CAdapterCore::SetHeldInterface(PUNKNOWN Unknown)
{
    ReleaseAndClear(m_HeldInterface);
    if (Unknown != nullptr) {
        Unknown->AddRef();
        m_HeldInterface = Unknown;
    }
}

/* ---- node controls -------------------------------------------------------------
 * The block is never allocated here: every get reads 0 and every set is
 * dropped, as for a node index out of range. */

STDMETHODIMP_(BOOL) CAdapterCore::GetMixerDeviceSpecificBool()
{
    return m_NodeControls != nullptr ? m_NodeControls->DeviceSpecificBool : FALSE;
}

STDMETHODIMP_(VOID) CAdapterCore::SetMixerDeviceSpecificBool(BOOL Value)
{
    if (m_NodeControls != nullptr)
        m_NodeControls->DeviceSpecificBool = Value;
}

STDMETHODIMP_(LONG) CAdapterCore::GetMixerDeviceSpecificSigned()
{
    return m_NodeControls != nullptr ? m_NodeControls->DeviceSpecificSigned : 0;
}

STDMETHODIMP_(VOID) CAdapterCore::SetMixerDeviceSpecificSigned(LONG Value)
{
    if (m_NodeControls != nullptr)
        m_NodeControls->DeviceSpecificSigned = Value;
}

STDMETHODIMP_(ULONG) CAdapterCore::GetMixerDeviceSpecificUnsigned()
{
    return m_NodeControls != nullptr ? m_NodeControls->DeviceSpecificUnsigned : 0;
}

STDMETHODIMP_(VOID) CAdapterCore::SetMixerDeviceSpecificUnsigned(ULONG Value)
{
    if (m_NodeControls != nullptr)
        m_NodeControls->DeviceSpecificUnsigned = Value;
}

// Node must be below ADAPTER_NODE_COUNT; for example Node equal to ADAPTER_NODE_COUNT reads FALSE,
// as a missing block does.
STDMETHODIMP_(BOOL) CAdapterCore::GetMixerMute(ULONG Node)
{
    return m_NodeControls != nullptr && Node < ADAPTER_NODE_COUNT ? m_NodeControls->Mute[Node] : FALSE;
}

STDMETHODIMP_(VOID) CAdapterCore::SetMixerMute(ULONG Node, BOOL Mute)
{
    if (m_NodeControls != nullptr && Node < ADAPTER_NODE_COUNT)
        m_NodeControls->Mute[Node] = Mute;
}

STDMETHODIMP_(ULONG) CAdapterCore::GetMixerMux()
{
    return m_NodeControls != nullptr ? m_NodeControls->MuxSource : 0;
}

STDMETHODIMP_(VOID) CAdapterCore::SetMixerMux(ULONG Source)
{
    if (m_NodeControls != nullptr)
        m_NodeControls->MuxSource = Source;
}

STDMETHODIMP_(LONG) CAdapterCore::GetMixerVolume(ULONG Node)
{
    return m_NodeControls != nullptr && Node < ADAPTER_NODE_COUNT ? m_NodeControls->Volume[Node] : 0;
}

STDMETHODIMP_(VOID) CAdapterCore::SetMixerVolume(ULONG Node, LONG Volume)
{
    if (m_NodeControls != nullptr && Node < ADAPTER_NODE_COUNT)
        m_NodeControls->Volume[Node] = Volume;
}

// There is no setter for the peak meter here; only MixerReset changes it, by zeroing it.
STDMETHODIMP_(LONG) CAdapterCore::GetMixerPeakMeter(ULONG Node)
{
    return m_NodeControls != nullptr && Node < ADAPTER_NODE_COUNT ? m_NodeControls->PeakMeter[Node] : 0;
}

// Zeroes the whole block at once: mutes, volumes, peak meters, mux source and the device-specific
// values.
STDMETHODIMP_(VOID) CAdapterCore::MixerReset()
{
    if (m_NodeControls != nullptr)
        RtlZeroMemory(m_NodeControls, sizeof(*m_NodeControls));
}

/* ---- engine events ------------------------------------------------------------- */

/* Any IRQL: the helper is attached before any stream exists and never
 * changed afterwards. */
STDMETHODIMP CAdapterCore::TraceEngineEvent(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                            ULONGLONG Data4)
{
    // The member is read once into a local so the null test and the call use the same pointer.
    PPORTCLSETWHELPER EtwHelper = m_EtwHelper;
    if (EtwHelper == nullptr)
        return STATUS_SUCCESS;
    // The helper's status is passed back; with no helper attached the event is dropped and success
    // is returned, so callers need not check whether tracing is available.
    return EtwHelper->MiniportWriteEtwEvent(static_cast<EPcMiniportEngineEvent>(EventType), Data1, Data2, Data3,
                                            Data4);
}

// Same reference discipline as SetHeldInterface: the old helper is released and the adapter
// AddRefs the new one.
STDMETHODIMP_(VOID) CAdapterCore::AttachEtwHelper(PPORTCLSETWHELPER EtwHelper)
{
    ReleaseAndClear(m_EtwHelper);
    if (EtwHelper != nullptr) {
        EtwHelper->AddRef();
        m_EtwHelper = EtwHelper;
    }
}

/* ---- subdevices ------------------------------------------------------------------ */

STDMETHODIMP CAdapterCore::AddSubdevice(PIRP Irp, PCWSTR Name, ULONG EndpointIndex, PCWSTR TemplateName,
                                        REFCLSID PortClassId, REFCLSID MiniportClassId,
                                        PFNCREATEMINIPORT MiniportCreate, ULONG PropertyCount,
                                        PENDPOINT_INTERFACE_PROPERTY Properties, PVOID DeviceContext,
                                        PENDPOINT_PAIR Pair, PRESOURCELIST ResourceList, REFGUID PortInterfaceId,
                                        PVOID *OutPortInterface, PUNKNOWN *OutPortUnknown,
                                        PUNKNOWN *OutMiniportUnknown)
{
    PAGED_CODE();

    // All three start empty so the shared Exit path can release them after a failure at any step.
    PPORT Port = nullptr;
    PUNKNOWN Miniport = nullptr;
    UNICODE_STRING SymbolicLink = {};

    // Registers a KSCATEGORY_AUDIO interface named by Name, copies TemplateName's settings into it
    // if given, and writes the interface properties; only a successful call leaves SymbolicLink
    // allocated.
    NTSTATUS Status = RegisterSubdeviceInterface(Name, TemplateName, PropertyCount, Properties, &SymbolicLink);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "AddSubdevice: RegisterSubdeviceInterface failed %X\n", Status);
        goto Exit;
    }
    /* PortCls enables the subdevice's interfaces when it registers it. */
    RtlFreeUnicodeString(&SymbolicLink);

    Status = PcNewPort(&Port, PortClassId);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "AddSubdevice: PcNewPort failed %X\n", Status);
        goto Exit;
    }
    // A create routine receives the adapter's IUnknown, the device context and the endpoint pair;
    // without one, PcNewMiniport builds the miniport from MiniportClassId alone.
    if (MiniportCreate != nullptr)
        Status = MiniportCreate(&Miniport, MiniportClassId, nullptr, NonPagedPool,
                                static_cast<PUNKNOWN>(static_cast<PADAPTERCORE>(this)), DeviceContext, Pair);
    else
        Status = PcNewMiniport(reinterpret_cast<PMINIPORT *>(&Miniport), MiniportClassId);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "AddSubdevice: miniport creation failed %X\n", Status);
        goto Exit;
    }
    // The adapter is passed to the port as its adapter IUnknown, together with the caller's IRP
    // and resource list.
    Status = Port->Init(m_DeviceObject, Irp, Miniport, static_cast<PUNKNOWN>(static_cast<PADAPTERCORE>(this)),
                        ResourceList);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "AddSubdevice: port Init failed %X\n", Status);
        goto Exit;
    }
    // PcRegisterSubdevice takes a non-const name, hence the cast; the name is not modified here.
    Status = PcRegisterSubdevice(m_DeviceObject, const_cast<PWSTR>(Name), Port);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "AddSubdevice: PcRegisterSubdevice failed %X\n", Status);
        goto Exit;
    }

    // Each requested query overwrites Status, so the result is that of the last query made. Each
    // output filled holds its own reference, released by the caller.
    if (OutPortUnknown != nullptr)
        Status = Port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(OutPortUnknown));
    if (OutPortInterface != nullptr)
        Status = Port->QueryInterface(PortInterfaceId, OutPortInterface);
    if (OutMiniportUnknown != nullptr)
        Status = Miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(OutMiniportUnknown));

// Reached on success and on failure alike. The local references are dropped either way; on success
// the outputs keep the references their QueryInterface calls took.
Exit:
    ReleaseAndClear(Miniport);
    ReleaseAndClear(Port);
    return Status;
}

// A null port returns success, so removal paths can pass a half that was never found.
STDMETHODIMP CAdapterCore::RemoveSubdevice(PUNKNOWN PortUnknown)
{
    PAGED_CODE();

    if (PortUnknown == nullptr)
        return STATUS_SUCCESS;
    PUNREGISTERSUBDEVICE Unregister = nullptr;
    // Unregistration goes through the port's IUnregisterSubdevice; if the port does not offer it,
    // that query's status is returned and nothing is unregistered.
    NTSTATUS Status = PortUnknown->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID *>(&Unregister));
    if (!NT_SUCCESS(Status))
        return Status;
    Status = Unregister->UnregisterSubdevice(m_DeviceObject, PortUnknown);
    Unregister->Release();
    return Status;
}

// Registers each connection in list order and stops at the first failure. It then passes every
// listed connection to UnlinkFilters, registered or not, and discards that call's status so the
// registration failure is what is returned.
STDMETHODIMP CAdapterCore::LinkFilters(PUNKNOWN TopologyPort, PUNKNOWN WavePort, PENDPOINT_CONNECTION Connections,
                                       ULONG ConnectionCount)
{
    PAGED_CODE();

    NTSTATUS Status = STATUS_SUCCESS;
    // Connections with a direction other than the two known ones are skipped without changing
    // Status; an empty list returns success.
    for (ULONG I = 0; I < ConnectionCount && NT_SUCCESS(Status); ++I) {
        PUNKNOWN From, To;
        ULONG FromPin, ToPin;
        if (ConnectionEnds(Connections[I], TopologyPort, WavePort, &From, &FromPin, &To, &ToPin))
            Status = PcRegisterPhysicalConnection(m_DeviceObject, From, FromPin, To, ToPin);
    }
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "LinkFilters: PcRegisterPhysicalConnection failed %X\n", Status);
        UnlinkFilters(TopologyPort, WavePort, Connections, ConnectionCount);
    }
    return Status;
}

// The unregister interface is taken from the topology port only. If it cannot be obtained, that
// status is returned and no connection is unregistered.
STDMETHODIMP CAdapterCore::UnlinkFilters(PUNKNOWN TopologyPort, PUNKNOWN WavePort, PENDPOINT_CONNECTION Connections,
                                         ULONG ConnectionCount)
{
    PAGED_CODE();

    PUNREGISTERPHYSICALCONNECTION Unregister = nullptr;
    NTSTATUS Status = TopologyPort->QueryInterface(IID_IUnregisterPhysicalConnection,
                                                   reinterpret_cast<PVOID *>(&Unregister));
    if (!NT_SUCCESS(Status))
        return Status;
    // Continues past failures. The result is the last unregister call's status, or the successful
    // query's status when no connection has a known direction.
    for (ULONG I = 0; I < ConnectionCount; ++I) {
        PUNKNOWN From, To;
        ULONG FromPin, ToPin;
        if (ConnectionEnds(Connections[I], TopologyPort, WavePort, &From, &FromPin, &To, &ToPin))
            Status = Unregister->UnregisterPhysicalConnection(m_DeviceObject, From, FromPin, To, ToPin);
    }
    Unregister->Release();
    return Status;
}

/* ---- endpoints ------------------------------------------------------------------- */

STDMETHODIMP CAdapterCore::InstallEndpoint(PIRP Irp, PENDPOINT_PAIR Pair, ULONG EndpointIndex, PVOID DeviceContext,
                                           PUNKNOWN *OutTopologyPort, PUNKNOWN *OutWavePort,
                                           PUNKNOWN *OutTopologyMiniport, PUNKNOWN *OutWaveMiniport)
{
    PAGED_CODE();

    PUNKNOWN TopologyPort = nullptr, TopologyMiniport = nullptr;
    PUNKNOWN WavePort = nullptr, WaveMiniport = nullptr;
    BOOLEAN TopologyCreated = FALSE, WaveCreated = FALSE;
    NTSTATUS Status;

    // Outputs are cleared up front, so on any failure the caller sees nulls rather than stale
    // pointers.
    PUNKNOWN *const Outs[] = {OutTopologyPort, OutWavePort, OutTopologyMiniport, OutWaveMiniport};
    for (PUNKNOWN *Out : Outs)
        if (Out != nullptr)
            *Out = nullptr;

    /* The topology half's status is not the result: without it the wave
     * half is still installed, just not connected. */
    Status = FindCachedSubdevice(Pair->TopologyName, &TopologyPort, &TopologyMiniport);
    // A cache miss, or a cached entry lacking its port or miniport, causes a fresh AddSubdevice.
    // The partial references are dropped first so they are not overwritten and leaked.
    if (!NT_SUCCESS(Status) || TopologyPort == nullptr || TopologyMiniport == nullptr) {
        ReleaseAndClear(TopologyPort);
        ReleaseAndClear(TopologyMiniport);
        TopologyCreated = TRUE;
        // Only the port and miniport IUnknowns are requested, since those are what the cache and
        // the outputs hold.
        Status = AddSubdevice(Irp, Pair->TopologyName, EndpointIndex, Pair->TopologyTemplateName, CLSID_PortTopology,
                              CLSID_PortTopology, Pair->TopologyCreate, Pair->TopologyInterfacePropertyCount,
                              Pair->TopologyInterfaceProperties, DeviceContext, Pair, nullptr, IID_IPortTopology,
                              nullptr, &TopologyPort, &TopologyMiniport);
        // Unlike the wave half, a failure to cache the topology half does not become the result.
        if (NT_SUCCESS(Status))
            CacheSubdevice(Pair->TopologyName, TopologyPort, TopologyMiniport);
    }

    // Overwrites the topology half's status, as the comment above the topology lookup requires.
    Status = FindCachedSubdevice(Pair->WaveName, &WavePort, &WaveMiniport);
    if (!NT_SUCCESS(Status) || WavePort == nullptr || WaveMiniport == nullptr) {
        ReleaseAndClear(WavePort);
        ReleaseAndClear(WaveMiniport);
        WaveCreated = TRUE;
        Status = AddSubdevice(Irp, Pair->WaveName, EndpointIndex, Pair->WaveTemplateName, CLSID_PortWaveRT,
                              CLSID_PortWaveRT, Pair->WaveCreate, Pair->WaveInterfacePropertyCount,
                              Pair->WaveInterfaceProperties, DeviceContext, Pair, nullptr, IID_IPortWaveRT, nullptr,
                              &WavePort, &WaveMiniport);
        if (NT_SUCCESS(Status))
            Status = CacheSubdevice(Pair->WaveName, WavePort, WaveMiniport);
    }

    /* A wave half that failed is the result; linking must not hide it. */
    if (NT_SUCCESS(Status) && TopologyPort != nullptr && WavePort != nullptr)
        Status = LinkFilters(TopologyPort, WavePort, Pair->PhysicalConnections, Pair->PhysicalConnectionCount);

    // Each output gets its own reference; the locals are still released at the end, so the caller
    // owns exactly the references handed out.
    if (NT_SUCCESS(Status)) {
        const struct {
            PUNKNOWN *Out;
            PUNKNOWN Object;
        } Outputs[] = {{OutTopologyPort, TopologyPort},
                       {OutWavePort, WavePort},
                       {OutTopologyMiniport, TopologyMiniport},
                       {OutWaveMiniport, WaveMiniport}};
        for (const auto &Output : Outputs) {
            if (Output.Out != nullptr && Output.Object != nullptr) {
                Output.Object->AddRef();
                *Output.Out = Output.Object;
            }
        }
    } else {
        WDM_TRACE(WDM_TRACE_ERROR, "InstallEndpoint: endpoint %u failed %X\n", EndpointIndex, Status);
        // Only halves this call created are unregistered and uncached. For example, when the
        // topology half came from the cache and the wave half fails to link, only the wave half is
        // removed and the cached topology half stays for other endpoints.
        if (TopologyCreated && TopologyPort != nullptr) {
            RemoveSubdevice(TopologyPort);
            RemoveCachedSubdevice(Pair->TopologyName);
        }
        if (WaveCreated && WavePort != nullptr) {
            RemoveSubdevice(WavePort);
            RemoveCachedSubdevice(Pair->WaveName);
        }
    }

    // Runs on both paths and drops the references the lookups and AddSubdevice calls gave this
    // routine.
    ReleaseAndClear(TopologyPort);
    ReleaseAndClear(TopologyMiniport);
    ReleaseAndClear(WavePort);
    ReleaseAndClear(WaveMiniport);
    return Status;
}

// MidiDescription is untyped and read as a MIDI_SUBDEVICE_DESCRIPTION. The subdevice gets endpoint
// index 0, no interface properties, no pair and no resource list, and no interfaces are returned.
STDMETHODIMP CAdapterCore::InstallMidiSubdevice(PIRP Irp, PVOID MidiDescription, PVOID DeviceContext)
{
    PAGED_CODE();

    auto Midi = static_cast<PMIDI_SUBDEVICE_DESCRIPTION>(MidiDescription);
    if (Midi == nullptr || Midi->Name == nullptr)
        return STATUS_INVALID_PARAMETER;
    return AddSubdevice(Irp, Midi->Name, 0, Midi->TemplateName, CLSID_MidiPortClass, CLSID_MidiMiniportClass,
                        Midi->MiniportCreate, 0, nullptr, DeviceContext, nullptr, nullptr, IID_MidiPortInterface,
                        nullptr, nullptr, nullptr);
}

// The caller keeps its own references to both ports. Connections are unlinked only when both ports
// are given, and before either subdevice goes; the wave half is removed before the topology half.
// Each status is ignored.
STDMETHODIMP_(VOID) CAdapterCore::RemoveEndpointByPorts(PENDPOINT_PAIR Pair, PUNKNOWN TopologyPort,
                                                         PUNKNOWN WavePort)
{
    PAGED_CODE();

    if (TopologyPort != nullptr && WavePort != nullptr)
        UnlinkFilters(TopologyPort, WavePort, Pair->PhysicalConnections, Pair->PhysicalConnectionCount);
    RemoveSubdevice(WavePort);
    RemoveCachedSubdevice(Pair->WaveName);
    RemoveSubdevice(TopologyPort);
    RemoveCachedSubdevice(Pair->TopologyName);
}

// Looks both ports up by name, asking for no miniports. The result is only the wave half's
// unregister status; a wave name missing from the cache gives a null port and thus success.
STDMETHODIMP CAdapterCore::RemoveEndpointByName(PENDPOINT_PAIR Pair)
{
    PAGED_CODE();

    PUNKNOWN TopologyPort = nullptr, WavePort = nullptr;
    FindCachedSubdevice(Pair->TopologyName, &TopologyPort, nullptr);
    FindCachedSubdevice(Pair->WaveName, &WavePort, nullptr);
    if (TopologyPort != nullptr && WavePort != nullptr)
        UnlinkFilters(TopologyPort, WavePort, Pair->PhysicalConnections, Pair->PhysicalConnectionCount);
    NTSTATUS Status = RemoveSubdevice(WavePort);
    RemoveCachedSubdevice(Pair->WaveName);
    RemoveSubdevice(TopologyPort);
    RemoveCachedSubdevice(Pair->TopologyName);
    // The references taken by the two lookups are released whether or not removal worked.
    ReleaseAndClear(TopologyPort);
    ReleaseAndClear(WavePort);
    return Status;
}

/* Every subdevice is told; only the wave filters enable the event, so only
 * their listeners are signalled and ask for the pin formats again. */
STDMETHODIMP_(VOID) CAdapterCore::NotifyFormatChange()
{
    // Held in a local because GenerateEventList takes a pointer to the event set GUID.
    GUID EventSet = KSEVENTSETID_PinCapsChange;
    for (PLIST_ENTRY Link = m_SubdeviceCache.Flink; Link != &m_SubdeviceCache; Link = Link->Flink) {
        PSUBDEVICE_CACHE_ENTRY Entry = CONTAINING_RECORD(Link, SUBDEVICE_CACHE_ENTRY, Link);
        if (Entry->PortEvents == nullptr)
            continue;
        // Signals pins 0 and 1 of every entry that has a port event interface.
        for (ULONG Pin = 0; Pin < 2; ++Pin)
            Entry->PortEvents->GenerateEventList(&EventSet, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, Pin, FALSE,
                                                 KSFILTER_NODE);
    }
}

// Both lookups always run, so the wave outputs are filled even when the topology name is missing.
// A topology failure is the result if there is one, otherwise the wave lookup's status. Filled
// outputs hold references the caller releases.
STDMETHODIMP CAdapterCore::FindEndpointInterfaces(PENDPOINT_PAIR Pair, PUNKNOWN *OutTopologyPort,
                                                  PUNKNOWN *OutWavePort, PUNKNOWN *OutTopologyMiniport,
                                                  PUNKNOWN *OutWaveMiniport)
{
    NTSTATUS Status = FindCachedSubdevice(Pair->TopologyName, OutTopologyPort, OutTopologyMiniport);
    NTSTATUS WaveStatus = FindCachedSubdevice(Pair->WaveName, OutWavePort, OutWaveMiniport);
    return NT_SUCCESS(Status) ? WaveStatus : Status;
}

// The count covers all endpoints of the adapter. Acquires take it 0→1 (sends 0) and 1→2 (no call);
// releases take it 2→1 (no call) and 1→0 (sends 1). A release at 0 does nothing. If the port lacks
// the usage interface, the count is not touched and that query's status is returned.
STDMETHODIMP CAdapterCore::SetEndpointInUse(PENDPOINT_PAIR Pair, BOOL Release)
{
    PAGED_CODE();

    PUNKNOWN WavePort = nullptr;
    IPortEndpointUsage *Usage = nullptr;
    NTSTATUS Status = FindEndpointInterfaces(Pair, nullptr, &WavePort, nullptr, nullptr);
    if (NT_SUCCESS(Status) && WavePort == nullptr)
        Status = STATUS_OBJECT_NAME_NOT_FOUND;
    if (NT_SUCCESS(Status))
        Status = WavePort->QueryInterface(IID_IPortEndpointUsage, reinterpret_cast<PVOID *>(&Usage));
    if (NT_SUCCESS(Status)) {
        if (!Release) {
            // The count is raised before the call and stays raised whatever the call returns.
            if (m_EndpointUseCount++ == 0)
                Status = Usage->SetEndpointUsage(m_DeviceObject, 0);
        } else if (m_EndpointUseCount != 0 && --m_EndpointUseCount == 0) {
            Status = Usage->SetEndpointUsage(m_DeviceObject, 1);
        }
    }
    ReleaseAndClear(Usage);
    ReleaseAndClear(WavePort);
    return Status;
}

/* The subdevices and their connections stay registered with PortCls, which
 * unregisters them when the device stops or goes. */
STDMETHODIMP_(VOID) CAdapterCore::CleanupAdapter()
{
    PAGED_CODE();

    // Pops the head each time, so the loop ends exactly when the list is empty; each entry's four
    // interfaces are released and its memory freed.
    while (!IsListEmpty(&m_SubdeviceCache)) {
        PSUBDEVICE_CACHE_ENTRY Entry = CONTAINING_RECORD(RemoveHeadList(&m_SubdeviceCache), SUBDEVICE_CACHE_ENTRY,
                                                         Link);
        FreeCacheEntry(Entry);
    }
}

/* ---- device power -------------------------------------------------------------------- */

STDMETHODIMP_(void) CAdapterCore::PowerChangeState(POWER_STATE NewState)
{
    // Every cached miniport with a power interface is told before the adapter records the new
    // state.
    for (PLIST_ENTRY Link = m_SubdeviceCache.Flink; Link != &m_SubdeviceCache; Link = Link->Flink) {
        PSUBDEVICE_CACHE_ENTRY Entry = CONTAINING_RECORD(Link, SUBDEVICE_CACHE_ENTRY, Link);
        if (Entry->PowerManagement != nullptr)
            Entry->PowerManagement->PowerChangeState(NewState);
    }
    // Only states from D0 to D3 are recorded; PowerDeviceUnspecified or values beyond D3 leave the
    // stored state as it was.
    if (NewState.DeviceState != m_DevicePowerState && NewState.DeviceState >= PowerDeviceD0 &&
        NewState.DeviceState <= PowerDeviceD3)
        m_DevicePowerState = NewState.DeviceState;
}

STDMETHODIMP CAdapterCore::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    // The first miniport to refuse decides the answer and the rest are not asked; an empty cache,
    // or no miniport with power management, accepts.
    for (PLIST_ENTRY Link = m_SubdeviceCache.Flink; Link != &m_SubdeviceCache; Link = Link->Flink) {
        PSUBDEVICE_CACHE_ENTRY Entry = CONTAINING_RECORD(Link, SUBDEVICE_CACHE_ENTRY, Link);
        if (Entry->PowerManagement == nullptr)
            continue;
        NTSTATUS Status = Entry->PowerManagement->QueryPowerChangeState(NewStateQuery);
        if (!NT_SUCCESS(Status))
            return Status;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP CAdapterCore::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    // The capabilities are returned unchanged.
    return STATUS_SUCCESS;
}

/* ---- cache --------------------------------------------------------------------------- */

PSUBDEVICE_CACHE_ENTRY CAdapterCore::FindCacheEntry(PCWSTR Name)
{
    // Linear search returning the first entry with an exact, case-sensitive name match;
    // CacheSubdevice does not check for duplicates, so an earlier entry with the same name shadows
    // later ones.
    for (PLIST_ENTRY Link = m_SubdeviceCache.Flink; Link != &m_SubdeviceCache; Link = Link->Flink) {
        PSUBDEVICE_CACHE_ENTRY Entry = CONTAINING_RECORD(Link, SUBDEVICE_CACHE_ENTRY, Link);
        if (SameName(Entry->Name, Name))
            return Entry;
    }
    return nullptr;
}

// Does not unlink the entry; callers must take it off the list first, as CleanupAdapter and
// RemoveCachedSubdevice do.
VOID CAdapterCore::FreeCacheEntry(PSUBDEVICE_CACHE_ENTRY Entry)
{
    ReleaseAndClear(Entry->Port);
    ReleaseAndClear(Entry->Miniport);
    ReleaseAndClear(Entry->PowerManagement);
    ReleaseAndClear(Entry->PortEvents);
    RtlZeroMemory(Entry->Name, sizeof(Entry->Name));
    ExFreePoolWithTag(Entry, POOL_TAG_CACHE_ENTRY);
}

NTSTATUS CAdapterCore::CacheSubdevice(PCWSTR Name, PUNKNOWN Port, PUNKNOWN Miniport)
{
    PAGED_CODE();

    // The entry is zeroed before it is filled, so optional interfaces the objects do not offer
    // stay null for the walks to skip.
    auto Entry = static_cast<PSUBDEVICE_CACHE_ENTRY>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SUBDEVICE_CACHE_ENTRY), POOL_TAG_CACHE_ENTRY));
    if (Entry == nullptr) {
        WDM_TRACE(WDM_TRACE_ERROR, "CacheSubdevice: no memory for a cache entry\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Entry, sizeof(*Entry));
    // A name that does not fit in SUBDEVICE_NAME_CHARS including its terminator fails the copy,
    // and nothing is cached.
    NTSTATUS Status = RtlStringCchCopyW(Entry->Name, SUBDEVICE_NAME_CHARS, Name);
    if (!NT_SUCCESS(Status)) {
        ExFreePoolWithTag(Entry, POOL_TAG_CACHE_ENTRY);
        return Status;
    }
    // The cache takes its own references, independent of the caller's.
    Port->AddRef();
    Entry->Port = Port;
    Miniport->AddRef();
    Entry->Miniport = Miniport;
    // The query's status is ignored; a miniport without IAdapterPowerManagement leaves
    // PowerManagement null, and the power walks skip that entry.
    Miniport->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID *>(&Entry->PowerManagement));
    /* The miniport is asked too, but the port's event list is the one the
     * filters' listeners are on. */
    PPORTEVENTS MiniportEvents = nullptr;
    // The miniport's event interface is released at once; only the port's interface is kept.
    Miniport->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID *>(&MiniportEvents));
    ReleaseAndClear(MiniportEvents);
    // A null PortEvents makes NotifyFormatChange skip this entry.
    Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID *>(&Entry->PortEvents));
    InsertTailList(&m_SubdeviceCache, &Entry->Link);
    return STATUS_SUCCESS;
}

// Outputs are nulled first. A found entry returns success even if its port or miniport is null,
// which is why InstallEndpoint checks the pointers as well as the status.
NTSTATUS CAdapterCore::FindCachedSubdevice(PCWSTR Name, PUNKNOWN *OutPort, PUNKNOWN *OutMiniport)
{
    if (OutPort != nullptr)
        *OutPort = nullptr;
    if (OutMiniport != nullptr)
        *OutMiniport = nullptr;
    PSUBDEVICE_CACHE_ENTRY Entry = FindCacheEntry(Name);
    if (Entry == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (OutPort != nullptr && Entry->Port != nullptr) {
        Entry->Port->AddRef();
        *OutPort = Entry->Port;
    }
    if (OutMiniport != nullptr && Entry->Miniport != nullptr) {
        Entry->Miniport->AddRef();
        *OutMiniport = Entry->Miniport;
    }
    return STATUS_SUCCESS;
}

// Removes only the first entry with that name.
NTSTATUS CAdapterCore::RemoveCachedSubdevice(PCWSTR Name)
{
    PAGED_CODE();

    PSUBDEVICE_CACHE_ENTRY Entry = FindCacheEntry(Name);
    if (Entry == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    RemoveEntryList(&Entry->Link);
    FreeCacheEntry(Entry);
    return STATUS_SUCCESS;
}

/* ---- subdevice interfaces --------------------------------------------------------- */

NTSTATUS CAdapterCore::RegisterSubdeviceInterface(PCWSTR Name, PCWSTR TemplateName, ULONG PropertyCount,
                                                  PENDPOINT_INTERFACE_PROPERTY Properties,
                                                  PUNICODE_STRING SymbolicLink)
{
    PAGED_CODE();

    UNICODE_STRING ReferenceString;
    // The reference string points into Name without copying, so Name must stay valid for the
    // registration call.
    RtlInitUnicodeString(&ReferenceString, Name);
    // The link is the interface of the device's PDO in KSCATEGORY_AUDIO with Name as reference
    // string.
    NTSTATUS Status = IoRegisterDeviceInterface(GetPhysicalDeviceObject(), &KSCATEGORY_AUDIO, &ReferenceString,
                                                SymbolicLink);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "RegisterSubdeviceInterface: IoRegisterDeviceInterface failed %X\n", Status);
        return Status;
    }
    if (TemplateName != nullptr)
        Status = CopyInterfaceTemplate(TemplateName, SymbolicLink);
    if (NT_SUCCESS(Status))
        Status = SetInterfaceProperties(SymbolicLink, PropertyCount, Properties);
    // Frees the link on any later failure, so the caller must free it only after success, as
    // AddSubdevice does.
    if (!NT_SUCCESS(Status))
        RtlFreeUnicodeString(SymbolicLink);
    return Status;
}

NTSTATUS CAdapterCore::SetInterfaceProperties(PUNICODE_STRING SymbolicLink, ULONG PropertyCount,
                                              PENDPOINT_INTERFACE_PROPERTY Properties)
{
    PAGED_CODE();

    NTSTATUS Status = STATUS_SUCCESS;
    // Writes each property persistently and stops at the first failure; with PropertyCount 0
    // nothing is written and success is returned.
    for (ULONG I = 0; I < PropertyCount && NT_SUCCESS(Status); ++I)
        Status = IoSetDeviceInterfacePropertyData(SymbolicLink, Properties[I].PropertyKey, 0,
                                                  PLUGPLAY_PROPERTY_PERSISTENT, Properties[I].Type,
                                                  Properties[I].Bytes, Properties[I].Data);
    if (!NT_SUCCESS(Status))
        WDM_TRACE(WDM_TRACE_ERROR, "SetInterfaceProperties: IoSetDeviceInterfacePropertyData failed %X\n", Status);
    return Status;
}

/* ---- interface templates ---------------------------------------------------------------
 * A template is another KSCATEGORY_AUDIO interface of the device whose
 * registry subkeys (not its own values) seed the new interface's key. */

namespace {

/* Deep enough for any template's settings, shallow enough for a kernel stack. */
constexpr ULONG TemplateCopyMaxDepth = 8;

// Opens Name relative to the Parent handle as a kernel handle; with Create set, an existing key is
// opened for writing and a missing one is created non-volatile.
NTSTATUS OpenSubkey(HANDLE Parent, PUNICODE_STRING Name, BOOLEAN Create, PHANDLE Key)
{
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Parent, nullptr);
    if (Create)
        return ZwCreateKey(Key, KEY_WRITE, &Attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    return ZwOpenKey(Key, KEY_READ, &Attributes);
}

// Reads each value with a size query, then a sized read, and writes it to Target under the same
// name, type and data; the first failure aborts the copy.
NTSTATUS CopyValues(HANDLE Source, HANDLE Target)
{
    NTSTATUS Status = STATUS_SUCCESS;
    for (ULONG Index = 0;; ++Index) {
        ULONG Bytes = 0;
        Status = ZwEnumerateValueKey(Source, Index, KeyValueFullInformation, nullptr, 0, &Bytes);
        // Running past the last value index is the normal end and counts as success.
        if (Status == STATUS_NO_MORE_ENTRIES)
            return STATUS_SUCCESS;
        // Anything but the two size statuses, including an unexpected success on a zero-length
        // buffer, aborts with that status.
        if (Status != STATUS_BUFFER_TOO_SMALL && Status != STATUS_BUFFER_OVERFLOW)
            return Status;
        auto Value = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, Bytes,
                                                                                    POOL_TAG_ADAPTER));
        if (Value == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        Status = ZwEnumerateValueKey(Source, Index, KeyValueFullInformation, Value, Bytes, &Bytes);
        if (NT_SUCCESS(Status)) {
            UNICODE_STRING Name;
            Name.Buffer = Value->Name;
            // NameLength is in bytes and the name is not NUL-terminated, so the counted string is
            // built from the length alone.
            Name.Length = Name.MaximumLength = static_cast<USHORT>(Value->NameLength);
            // The data lies DataOffset bytes from the start of the record, not right after the
            // name field.
            Status = ZwSetValueKey(Target, &Name, Value->TitleIndex, Value->Type,
                                   reinterpret_cast<PUCHAR>(Value) + Value->DataOffset, Value->DataLength);
        }
        ExFreePoolWithTag(Value, POOL_TAG_ADAPTER);
        if (!NT_SUCCESS(Status))
            return Status;
    }
}

/* Every subkey of Source, with its values and subkeys, into Target. */
NTSTATUS CopySubkeys(HANDLE Source, HANDLE Target, ULONG Depth)
{
    // The root call has Depth 0 and copies the template's direct subkeys. A key eight levels below
    // the template root causes a call with Depth 8, which fails at once even if that key is empty,
    // so the whole copy fails.
    if (Depth >= TemplateCopyMaxDepth)
        return STATUS_INVALID_PARAMETER;
    // Holds names up to 256 characters; a longer subkey name makes ZwEnumerateKey report a
    // non-success status and ends the copy.
    union {
        KEY_BASIC_INFORMATION Info;
        UCHAR Bytes[sizeof(KEY_BASIC_INFORMATION) + 256 * sizeof(WCHAR)];
    } Buffer;
    for (ULONG Index = 0;; ++Index) {
        ULONG Bytes = 0;
        NTSTATUS Status = ZwEnumerateKey(Source, Index, KeyBasicInformation, &Buffer, sizeof(Buffer), &Bytes);
        if (Status == STATUS_NO_MORE_ENTRIES)
            return STATUS_SUCCESS;
        if (!NT_SUCCESS(Status))
            return Status;
        UNICODE_STRING Name;
        Name.Buffer = Buffer.Info.Name;
        Name.Length = Name.MaximumLength = static_cast<USHORT>(Buffer.Info.NameLength);
        HANDLE SourceKey = nullptr, TargetKey = nullptr;
        // The source subkey is opened for reading and the target subkey is opened or created under
        // the same name, so repeated copies merge into existing keys.
        Status = OpenSubkey(Source, &Name, FALSE, &SourceKey);
        if (NT_SUCCESS(Status))
            Status = OpenSubkey(Target, &Name, TRUE, &TargetKey);
        if (NT_SUCCESS(Status))
            Status = CopyValues(SourceKey, TargetKey);
        if (NT_SUCCESS(Status))
            Status = CopySubkeys(SourceKey, TargetKey, Depth + 1);
        if (TargetKey != nullptr)
            ZwClose(TargetKey);
        if (SourceKey != nullptr)
            ZwClose(SourceKey);
        if (!NT_SUCCESS(Status))
            return Status;
    }
}

} // namespace

// Registering the template name on the same PDO and category yields the template interface's link,
// whose registry key is the copy's source.
NTSTATUS CAdapterCore::CopyInterfaceTemplate(PCWSTR TemplateName, PUNICODE_STRING SymbolicLink)
{
    PAGED_CODE();

    UNICODE_STRING ReferenceString, TemplateLink = {};
    HANDLE TemplateKey = nullptr, InterfaceKey = nullptr;
    RtlInitUnicodeString(&ReferenceString, TemplateName);
    NTSTATUS Status = IoRegisterDeviceInterface(GetPhysicalDeviceObject(), &KSCATEGORY_AUDIO, &ReferenceString,
                                                &TemplateLink);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "CopyInterfaceTemplate: IoRegisterDeviceInterface failed %X\n", Status);
        goto Exit;
    }
    Status = IoOpenDeviceInterfaceRegistryKey(&TemplateLink, KEY_READ, &TemplateKey);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "CopyInterfaceTemplate: opening the template's key failed %X\n", Status);
        goto Exit;
    }
    Status = IoOpenDeviceInterfaceRegistryKey(SymbolicLink, KEY_WRITE, &InterfaceKey);
    if (!NT_SUCCESS(Status)) {
        WDM_TRACE(WDM_TRACE_ERROR, "CopyInterfaceTemplate: opening the interface's key failed %X\n", Status);
        goto Exit;
    }
    // Copies only subkeys, starting at depth 0; the template key's own values are not copied.
    Status = CopySubkeys(TemplateKey, InterfaceKey, 0);
    if (!NT_SUCCESS(Status))
        WDM_TRACE(WDM_TRACE_ERROR, "CopyInterfaceTemplate: copying the template failed %X\n", Status);

Exit:
    if (InterfaceKey != nullptr)
        ZwClose(InterfaceKey);
    if (TemplateKey != nullptr)
        ZwClose(TemplateKey);
    // TemplateLink starts empty and is freed on every path, including when its registration
    // failed.
    RtlFreeUnicodeString(&TemplateLink);
    return Status;
}
