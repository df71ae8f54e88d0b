/*
 * PcTopology.cpp - the topology port: a filter whose pins are bridges to
 * the hardware and whose nodes are controls. Its miniport answers property
 * requests through the handlers in its descriptor; the port offers no pins
 * to instantiate.
 *
 * Kernel mode, PASSIVE_LEVEL.
 */
#include "PcPrivate.h"

namespace {

class CPortTopology final : public IPortTopology, public CPcPort {
public:
    DECLARE_STD_UNKNOWN();
    explicit CPortTopology(PUNKNOWN UnknownOuter) : CPcPort(UnknownOuter, PC_PORT_KIND::Topology) {}

    STDMETHODIMP Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList) override
    {
        return InitPort(DeviceObject, Irp, UnknownMiniport, UnknownAdapter, ResourceList);
    }

protected:
    NTSTATUS InitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          PMINIPORT *Miniport) override
    {
        PMINIPORTTOPOLOGY TopologyMiniport = nullptr;
        NTSTATUS Status = UnknownMiniport->QueryInterface(IID_IMiniportTopology, (PVOID *)&TopologyMiniport);
        if (!NT_SUCCESS(Status))
            return Status;
        Status = TopologyMiniport->Init(UnknownAdapter, ResourceList, (PPORTTOPOLOGY)this);
        if (!NT_SUCCESS(Status)) {
            TopologyMiniport->Release();
            return Status;
        }
        *Miniport = TopologyMiniport;
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP CPortTopology::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown)
        *Interface = (PUNKNOWN)(PPORTTOPOLOGY)this;
    else if (InterfaceId == IID_IPort || InterfaceId == IID_IPortTopology)
        *Interface = (PPORTTOPOLOGY)this;
    else
        return QueryCommonInterface(InterfaceId, Interface);
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS PcCreateTopologyPort(PUNKNOWN *Unknown)
{
    return PcNewPortObject<CPortTopology, IPortTopology>(Unknown);
}
