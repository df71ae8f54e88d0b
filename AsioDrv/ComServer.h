/*
 * ComServer.h - TavikAsio's in-process COM server: CUnknown, the base of
 * every object with a COM identity here (reference counted, optionally
 * aggregated), the class factory, and the table of the classes the module
 * serves. The exports DllGetClassObject, DllCanUnloadNow and DllMain are in
 * ComServer.cpp.
 *
 * User mode, the host's threads. The reference and live-object counts are
 * interlocked; the factory's count and the server lock count are not.
 */
#pragma once

#include <windows.h>

/* IUnknown's three methods without the delegation to an outer object: the
   identity an aggregating object holds. Same slot layout as IUnknown. */
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

class CBaseObject {
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    /* outer: the aggregating object's IUnknown, or null for this object
       itself. */
    explicit CUnknown(IUnknown *outer);
    virtual ~CUnknown();

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    IUnknown *GetOwner() const { return outer; }

protected:
    /* The non-delegating part as a plain IUnknown: what an aggregating
       object gets for IID_IUnknown, and this object's own "outer" when
       nothing aggregates it (the two tables have the same slots, but C++
       does not let one be called as the other). */
    struct SELF_UNKNOWN final : IUnknown {
        CUnknown *owner;
        explicit SELF_UNKNOWN(CUnknown *self) : owner(self) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
        {
            return owner->NonDelegatingQueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner->NonDelegatingRelease(); }
    };

    SELF_UNKNOWN self{this};
    IUnknown *outer;
    LONG volatile refCount = 0;
};

/* *ppv = object with a reference. */
HRESULT GetInterface(IUnknown *object, void **ppv);

typedef CUnknown *(*LPFNNewCOMObject)(IUnknown *outer, HRESULT *hr);
typedef void (*LPFNInitRoutine)(BOOL loading, const CLSID *clsid);

struct FactoryTemplate {
    const WCHAR *name;
    const CLSID *clsid;
    LPFNNewCOMObject create;
    LPFNInitRoutine init;
};

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const FactoryTemplate *classTemplate) : classTemplate(classTemplate) {}
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outerUnknown, REFIID riid, void **ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    const FactoryTemplate *classTemplate;
    LONG refCount = 0;
};

/* CUnknown objects alive in this module. */
extern LONG volatile liveObjectCount;
/* LockServer's balance. */
extern LONG serverLockCount;

/* The module's exports, as a host calls them. */
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv);
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow(void);
extern "C" __declspec(dllexport) BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
