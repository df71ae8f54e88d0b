/*
 * PcObject.cpp - the object basics of libportcls: pool blocks that carry
 * their tag, CUnknown (the reference-counted base of drivers' and PortCls's
 * objects), and the class factories PcNewPort and PcNewMiniport.
 *
 * Kernel mode. Objects are created and released at any IRQL up to
 * DISPATCH_LEVEL (nonpaged) or PASSIVE_LEVEL (paged).
 */
#include "PcPrivate.h"

namespace {

/* Every object block starts with this header: a C++ delete has no tag, so
   the block remembers the one it was allocated with. */
struct alignas(16) OBJECT_HEADER {
    ULONG Tag;
    ULONG Signature;
};
constexpr ULONG ObjectHeaderSignature = 'HjOP';
static_assert(sizeof(OBJECT_HEADER) == 16, "object header keeps 16-byte alignment");

} // namespace

void *PcAllocateObject(size_t Bytes, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    auto Header = (OBJECT_HEADER *)ExAllocatePoolWithTag(PoolType, sizeof(OBJECT_HEADER) + Bytes, Tag);
    if (Header == nullptr)
        return nullptr;
    RtlZeroMemory(Header, sizeof(OBJECT_HEADER) + Bytes);
    Header->Tag = Tag;
    Header->Signature = ObjectHeaderSignature;
    return Header + 1;
}

void PcFreeObject(void *Object)
{
    if (Object == nullptr)
        return;
    OBJECT_HEADER *Header = (OBJECT_HEADER *)Object - 1;
    if (!PC_VERIFY(Header->Signature == ObjectHeaderSignature, "delete of an object not made by operator new(PoolType, Tag)"))
        return;
    Header->Signature = 0;
    ExFreePoolWithTag(Header, Header->Tag);
}

/* ---- CUnknown ------------------------------------------------------------ */

CUnknown::CUnknown(PUNKNOWN UnknownOuter) : m_ReferenceCount(0)
{
    m_Shim.Owner = this;
    m_UnknownOuter = UnknownOuter != nullptr ? UnknownOuter : &m_Shim;
}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (InterfaceId == IID_IUnknown) {
        *Interface = &m_Shim;
        m_Shim.AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    return (ULONG)InterlockedIncrement(&m_ReferenceCount);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG Count = InterlockedDecrement(&m_ReferenceCount);
    PC_VERIFY(Count >= 0, "Release of an object without references");
    if (Count == 0) {
        /* A destructor that takes and drops a reference must not come back here. */
        m_ReferenceCount = 1;
        delete this;
    }
    return (ULONG)Count;
}

void *CUnknown::operator new(size_t Bytes, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    return PcAllocateObject(Bytes, PoolType, Tag);
}

void *CUnknown::operator new(size_t Bytes, POOL_TYPE PoolType) noexcept
{
    return PcAllocateObject(Bytes, PoolType, 'nUcP');
}

void CUnknown::operator delete(void *Object)
{
    PcFreeObject(Object);
}

void CUnknown::operator delete(void *Object, POOL_TYPE, ULONG)
{
    PcFreeObject(Object);
}

void CUnknown::operator delete(void *Object, POOL_TYPE)
{
    PcFreeObject(Object);
}

STDMETHODIMP CUnknown::OUTER_SHIM::QueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    return Owner->NonDelegatingQueryInterface(InterfaceId, Interface);
}

STDMETHODIMP_(ULONG) CUnknown::OUTER_SHIM::AddRef()
{
    return Owner->NonDelegatingAddRef();
}

STDMETHODIMP_(ULONG) CUnknown::OUTER_SHIM::Release()
{
    return Owner->NonDelegatingRelease();
}

/* ---- class factories ------------------------------------------------------- */

CPcPort *PcPortFromUnknown(PUNKNOWN Unknown)
{
    CPcPort *Port = nullptr;
    if (Unknown == nullptr || !NT_SUCCESS(Unknown->QueryInterface(IID_IPcPortPrivate, (PVOID *)&Port)))
        return nullptr;
    return Port;
}

extern "C" NTSTATUS NTAPI PcNewPort(PPORT *OutPort, REFCLSID ClassId)
{
    PAGED_CODE();
    *OutPort = nullptr;
    PUNKNOWN Unknown = nullptr;
    NTSTATUS Status;
    if (ClassId == CLSID_PortWaveRT)
        Status = PcCreateWaveRTPort(&Unknown);
    else if (ClassId == CLSID_PortTopology)
        Status = PcCreateTopologyPort(&Unknown);
    else
        Status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(Status))
        return Status;
    Status = Unknown->QueryInterface(IID_IPort, (PVOID *)OutPort);
    Unknown->Release();
    return Status;
}

extern "C" NTSTATUS NTAPI PcNewMiniport(PMINIPORT *OutMiniport, REFCLSID ClassId)
{
    PAGED_CODE();
    *OutMiniport = nullptr;
    PC_TRACE(DPFLTR_WARNING_LEVEL, "PcNewMiniport: no built-in miniport of this class\n");
    return STATUS_INVALID_PARAMETER;
}
