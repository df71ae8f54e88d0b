/*
 * unknown.h - the kernel-mode COM basics of the stand-in platform: IUnknown
 * with NTSTATUS results, the non-delegating IUnknown that aggregatable
 * objects implement, and the declaration macros PortCls drivers write their
 * interfaces with.
 *
 * Interfaces are C++ abstract classes. Their slot order is the order of
 * declaration, which is what crosses between a driver and PortCls here;
 * nothing outside this system reads a function table.
 */
#pragma once

#include <wdm.h>

#define STDMETHODCALLTYPE
#define STDMETHOD(Method) virtual NTSTATUS STDMETHODCALLTYPE Method
#define STDMETHOD_(Type, Method) virtual Type STDMETHODCALLTYPE Method
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(Type) Type STDMETHODCALLTYPE
#define PURE = 0
#define THIS void
#define THIS_
#define DECLARE_INTERFACE(Interface) struct Interface
#define DECLARE_INTERFACE_(Interface, Base) struct Interface : public Base

/* {00000000-0000-0000-C000-000000000046} */
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

DECLARE_INTERFACE(IUnknown)
{
    STDMETHOD(QueryInterface)(REFIID InterfaceId, PVOID *Interface) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;
};
typedef IUnknown *PUNKNOWN;

/* The reference count and interface table of an object that may be
   aggregated: its IUnknown methods forward to the outer IUnknown, these do
   the work. */
DECLARE_INTERFACE(INonDelegatingUnknown)
{
    STDMETHOD(NonDelegatingQueryInterface)(REFIID InterfaceId, PVOID *Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;
};
typedef INonDelegatingUnknown *PNONDELEGATINGUNKNOWN;

/* Creates an object of a class; PcNewPort and PcNewMiniport look these up
   by class id. */
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);
