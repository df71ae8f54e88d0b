/*
 * ComServer.cpp - CUnknown, the class factory, the module's class table and
 * its exports (see ComServer.h). User mode: the host's threads, and the
 * loader's for DllMain.
 */
#include "ComServer.h"

#include "AsioDirectSound.h"
#include "AsioPanel.h"
#include "AsioStream.h"

#include <new>

LONG volatile liveObjectCount = 0;
LONG serverLockCount = 0;

namespace {

const FactoryTemplate kTemplates[] = {
    {TAVIK_ASIO_TEMPLATE_NAME, &CLSID_TavikAsio, createAsioInstance, nullptr},
};

void RunInitRoutines(BOOL loading)
{
    for (const FactoryTemplate &entry : kTemplates)
        if (entry.init != nullptr)
            entry.init(loading, entry.clsid);
}

} // namespace

// ---- CUnknown --------------------------------------------------------------------------

CUnknown::CUnknown(IUnknown *outerUnknown) : outer(outerUnknown != nullptr ? outerUnknown : &self)
{
    InterlockedIncrement(&liveObjectCount);
}

CUnknown::~CUnknown()
{
    InterlockedDecrement(&liveObjectCount);
}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (riid == IID_IUnknown) {
        /* The non-delegating part, as an IUnknown an aggregator can call. */
        *ppv = static_cast<IUnknown *>(&self);
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    const LONG count = InterlockedIncrement(&refCount);
    return ULONG(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) {
        /* Nothing that runs during destruction deletes the object again. */
        refCount = 1;
        delete this;
        return 0;
    }
    return ULONG(count > 1 ? count : 1);
}

HRESULT GetInterface(IUnknown *object, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = object;
    object->AddRef();
    return S_OK;
}

// ---- CClassFactory --------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory *>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef()
{
    return ULONG(++refCount);
}

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
    if (--refCount == 0) {
        delete this;
        return 0;
    }
    return ULONG(refCount);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown *outerUnknown, REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    /* An aggregating object may only ask for the inner IUnknown. */
    if (outerUnknown != nullptr && riid != IID_IUnknown)
        return E_NOINTERFACE;
    HRESULT hr = S_OK;
    CUnknown *object = classTemplate->create(outerUnknown, &hr);
    if (object == nullptr)
        return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    /* The reference taken here holds the object while it is asked for the
       interface; the interface handed out keeps it alive afterwards. */
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock)
{
    serverLockCount += lock ? 1 : -1;
    return S_OK;
}

// ---- exports ----------------------------------------------------------------------------------

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
        return E_NOINTERFACE;
    for (const FactoryTemplate &entry : kTemplates) {
        if (rclsid != *entry.clsid)
            continue;
        auto *factory = new (std::nothrow) CClassFactory(&entry);
        *ppv = factory;
        if (factory == nullptr)
            return E_OUTOFMEMORY;
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow(void)
{
    if (serverLockCount > 0 || liveObjectCount != 0)
        return S_FALSE;
    /* A streaming thread that stop gave up on (a host callback that does
       not return) still runs this module's code when it comes back. */
    DriverLockGuard guard;
    return reapStreamThreads() ? S_OK : S_FALSE;
}

extern "C" __declspec(dllexport) BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(module);
        RunInitRoutines(TRUE);
        break;
    case DLL_PROCESS_DETACH:
        endPipeServer();
        reapStreamThreads();
        RunInitRoutines(FALSE);
        break;
    default:
        break;
    }
    return TRUE;
}
