/*
 * stdunk.h - CUnknown, the base of PortCls objects: a reference count, the
 * outer IUnknown its interfaces forward to, and allocation from pool.
 *
 * Kernel mode, any IRQL up to DISPATCH_LEVEL for the reference count. An
 * object derives from CUnknown and from its interfaces, writes
 * DECLARE_STD_UNKNOWN() in its class and its own NonDelegatingQueryInterface.
 * Objects are created with new (PoolType, Tag) Class(Outer): the memory comes
 * from ExAllocatePoolWithTag, zero-filled, and goes back with the same tag when
 * the last reference is released; a failed allocation yields NULL and no
 * object. Without an outer IUnknown the object is its own outer.
 */
#pragma once

#include <unknown.h>

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN UnknownOuter);
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() { return m_UnknownOuter; }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    static void *operator new(size_t Bytes, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void *operator new(size_t Bytes, POOL_TYPE PoolType) noexcept;
    static void operator delete(void *Object);
    static void operator delete(void *Object, POOL_TYPE PoolType, ULONG Tag);
    static void operator delete(void *Object, POOL_TYPE PoolType);

private:
    /* The IUnknown that stands for the object when nothing aggregates it;
       it forwards to the non-delegating methods. */
    struct OUTER_SHIM final : public IUnknown {
        CUnknown *Owner;
        STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID *Interface) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
    };

    volatile LONG m_ReferenceCount;
    PUNKNOWN m_UnknownOuter;
    OUTER_SHIM m_Shim;
};

/* The IUnknown methods of every interface of a CUnknown-derived class:
   they forward to the outer IUnknown. */
#define DECLARE_STD_UNKNOWN()                                                        \
    STDMETHODIMP NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface) override; \
    STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID *Interface) override       \
    {                                                                                \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);            \
    }                                                                                \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }   \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    explicit Class(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}
