/*
 * AdapterCore.h - CAdapterCore, the adapter object of a started TavikWDM
 * device: IAdapterCore (subdevice installation and the endpoint routines),
 * IAdapterPowerManagement, and the cache of the subdevices it installed.
 *
 * Kernel mode. Installation, InitAdapter and CleanupAdapter run in the PnP
 * thread at PASSIVE_LEVEL; NotifyFormatChange also in a device-control
 * caller's thread (Driver.cpp keeps it apart from CleanupAdapter);
 * TraceEngineEvent in the audio engine's threads.
 */
#pragma once

#include <stdunk.h>

#include "WaveCommon.h"

/* Subdevice names are at most this many characters, NUL included. */
#define SUBDEVICE_NAME_CHARS 260u

/* One installed subdevice: its port and miniport, with the interfaces the
 * adapter passes power changes and format-change events to. */
typedef struct _SUBDEVICE_CACHE_ENTRY {
    LIST_ENTRY Link;
    WCHAR Name[SUBDEVICE_NAME_CHARS];
    PUNKNOWN Port;                           /* referenced */
    PUNKNOWN Miniport;                       /* referenced */
    PADAPTERPOWERMANAGEMENT PowerManagement; /* the miniport's, referenced, or NULL */
    PPORTEVENTS PortEvents;                  /* the port's, referenced, or NULL */
} SUBDEVICE_CACHE_ENTRY, *PSUBDEVICE_CACHE_ENTRY;

/* The node controls a topology with nodes would keep; no filter of this
 * driver has nodes, so the block is never allocated. */
typedef struct _NODE_CONTROL_BLOCK {
    BOOL DeviceSpecificBool;
    LONG DeviceSpecificSigned;
    ULONG DeviceSpecificUnsigned;
    ULONG MuxSource;
    BOOL Mute[ADAPTER_NODE_COUNT];
    LONG Volume[ADAPTER_NODE_COUNT];
    LONG PeakMeter[ADAPTER_NODE_COUNT];
} NODE_CONTROL_BLOCK, *PNODE_CONTROL_BLOCK;

class CAdapterCore : public IAdapterCore, public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CAdapterCore(PUNKNOWN UnknownOuter);
    ~CAdapterCore() override;

    /* IAdapterCore */
    STDMETHODIMP InitAdapter(PDEVICE_OBJECT FunctionalDeviceObject) override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetPhysicalDeviceObject() override;
    STDMETHODIMP_(WDFDEVICE) GetWdfDevice() override;
    STDMETHODIMP_(VOID) SetHeldInterface(PUNKNOWN Unknown) override;
    STDMETHODIMP_(BOOL) GetMixerDeviceSpecificBool() override;
    STDMETHODIMP_(VOID) SetMixerDeviceSpecificBool(BOOL Value) override;
    STDMETHODIMP_(LONG) GetMixerDeviceSpecificSigned() override;
    STDMETHODIMP_(VOID) SetMixerDeviceSpecificSigned(LONG Value) override;
    STDMETHODIMP_(ULONG) GetMixerDeviceSpecificUnsigned() override;
    STDMETHODIMP_(VOID) SetMixerDeviceSpecificUnsigned(ULONG Value) override;
    STDMETHODIMP_(BOOL) GetMixerMute(ULONG Node) override;
    STDMETHODIMP_(VOID) SetMixerMute(ULONG Node, BOOL Mute) override;
    STDMETHODIMP_(ULONG) GetMixerMux() override;
    STDMETHODIMP_(VOID) SetMixerMux(ULONG Source) override;
    STDMETHODIMP_(LONG) GetMixerVolume(ULONG Node) override;
    STDMETHODIMP_(VOID) SetMixerVolume(ULONG Node, LONG Volume) override;
    STDMETHODIMP_(LONG) GetMixerPeakMeter(ULONG Node) override;
    STDMETHODIMP_(VOID) MixerReset() override;
    STDMETHODIMP TraceEngineEvent(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                  ULONGLONG Data4) override;
    STDMETHODIMP_(VOID) AttachEtwHelper(PPORTCLSETWHELPER EtwHelper) override;
    STDMETHODIMP AddSubdevice(PIRP Irp, PCWSTR Name, ULONG EndpointIndex, PCWSTR TemplateName, REFCLSID PortClassId,
                              REFCLSID MiniportClassId, PFNCREATEMINIPORT MiniportCreate, ULONG PropertyCount,
                              PENDPOINT_INTERFACE_PROPERTY Properties, PVOID DeviceContext, PENDPOINT_PAIR Pair,
                              PRESOURCELIST ResourceList, REFGUID PortInterfaceId, PVOID *OutPortInterface,
                              PUNKNOWN *OutPortUnknown, PUNKNOWN *OutMiniportUnknown) override;
    STDMETHODIMP RemoveSubdevice(PUNKNOWN PortUnknown) override;
    STDMETHODIMP LinkFilters(PUNKNOWN TopologyPort, PUNKNOWN WavePort, PENDPOINT_CONNECTION Connections,
                             ULONG ConnectionCount) override;
    STDMETHODIMP UnlinkFilters(PUNKNOWN TopologyPort, PUNKNOWN WavePort, PENDPOINT_CONNECTION Connections,
                               ULONG ConnectionCount) override;
    STDMETHODIMP InstallEndpoint(PIRP Irp, PENDPOINT_PAIR Pair, ULONG EndpointIndex, PVOID DeviceContext,
                                 PUNKNOWN *OutTopologyPort, PUNKNOWN *OutWavePort, PUNKNOWN *OutTopologyMiniport,
                                 PUNKNOWN *OutWaveMiniport) override;
    STDMETHODIMP InstallMidiSubdevice(PIRP Irp, PVOID MidiDescription, PVOID DeviceContext) override;
    STDMETHODIMP_(VOID) RemoveEndpointByPorts(PENDPOINT_PAIR Pair, PUNKNOWN TopologyPort, PUNKNOWN WavePort) override;
    STDMETHODIMP RemoveEndpointByName(PENDPOINT_PAIR Pair) override;
    STDMETHODIMP_(VOID) NotifyFormatChange() override;
    STDMETHODIMP FindEndpointInterfaces(PENDPOINT_PAIR Pair, PUNKNOWN *OutTopologyPort, PUNKNOWN *OutWavePort,
                                        PUNKNOWN *OutTopologyMiniport, PUNKNOWN *OutWaveMiniport) override;
    STDMETHODIMP SetEndpointInUse(PENDPOINT_PAIR Pair, BOOL Release) override;
    STDMETHODIMP_(VOID) CleanupAdapter() override;

    /* IAdapterPowerManagement */
    IMP_IAdapterPowerManagement;

    /* The subdevice cache. */
    NTSTATUS CacheSubdevice(PCWSTR Name, PUNKNOWN Port, PUNKNOWN Miniport);
    NTSTATUS FindCachedSubdevice(PCWSTR Name, PUNKNOWN *OutPort, PUNKNOWN *OutMiniport);
    NTSTATUS RemoveCachedSubdevice(PCWSTR Name);

    /* A subdevice's KSCATEGORY_AUDIO interface, registered (not enabled)
     * on the physical device object, with a template's subkeys and the
     * given properties; the caller frees the link. */
    NTSTATUS RegisterSubdeviceInterface(PCWSTR Name, PCWSTR TemplateName, ULONG PropertyCount,
                                        PENDPOINT_INTERFACE_PROPERTY Properties, PUNICODE_STRING SymbolicLink);

    /* Host checks. */
    DEVICE_POWER_STATE DevicePowerState() const { return m_DevicePowerState; }
    PLIST_ENTRY SubdeviceCache() { return &m_SubdeviceCache; }

private:
    PSUBDEVICE_CACHE_ENTRY FindCacheEntry(PCWSTR Name);
    static VOID FreeCacheEntry(PSUBDEVICE_CACHE_ENTRY Entry);
    NTSTATUS CopyInterfaceTemplate(PCWSTR TemplateName, PUNICODE_STRING SymbolicLink);
    NTSTATUS SetInterfaceProperties(PUNICODE_STRING SymbolicLink, ULONG PropertyCount,
                                    PENDPOINT_INTERFACE_PROPERTY Properties);

    PUNKNOWN m_HeldInterface;
    PDEVICE_OBJECT m_DeviceObject;
    PDEVICE_OBJECT m_PhysicalDeviceObject;
    WDFDEVICE m_WdfDevice;
    DEVICE_POWER_STATE m_DevicePowerState;
    PNODE_CONTROL_BLOCK m_NodeControls;
    PPORTCLSETWHELPER m_EtwHelper;
    ULONG m_EndpointUseCount;
    LIST_ENTRY m_SubdeviceCache; /* SUBDEVICE_CACHE_ENTRY.Link */
};

/* Creates the adapter with one reference; the class id is not used. */
NTSTATUS NewAdapter(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);
