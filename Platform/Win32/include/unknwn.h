/*
 * unknwn.h - the COM basics of the user-mode stand-in: interface ids,
 * IUnknown and IClassFactory, laid out as their x64 vtables are (the
 * methods in slot order, no virtual destructor), so an in-process server
 * and its host meet through plain virtual calls. User mode; needs
 * <windows.h> first.
 */
#pragma once

#include <windef.h>

typedef GUID IID;
typedef GUID CLSID;
typedef IID *LPIID;
typedef CLSID *LPCLSID;
#define REFIID const IID &
#define REFCLSID const CLSID &
#define REFGUID const GUID &

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI WIN32_EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) WIN32_EXTERN_C type STDAPICALLTYPE
#define PURE = 0

/* {00000000-0000-0000-C000-000000000046} */
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
/* {00000001-0000-0000-C000-000000000046} */
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
/* {00020400-0000-0000-C000-000000000046} */
DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void **ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown *LPUNKNOWN;

struct IClassFactory : public IUnknown {
    STDMETHOD(CreateInstance)(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) PURE;
    STDMETHOD(LockServer)(BOOL fLock) PURE;
};
typedef IClassFactory *LPCLASSFACTORY;

/* The signatures of an in-process server's exports, as a host finds them
   with GetProcAddress. */
typedef HRESULT(STDAPICALLTYPE *LPFNGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID *ppv);
typedef HRESULT(STDAPICALLTYPE *LPFNCANUNLOADNOW)(void);
