// ComServerTests.cpp - TavikAsio as an in-process COM server: the class
// object, aggregation, reference counts and when the module may unload.
#include "AsioTestSupport.h"

#include "ComServer.h"

namespace {

// {00000000-1111-2222-3333-444444444444}: a class this server does not serve.
constexpr CLSID kOtherClass = {0x00000000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};

// An aggregating object: it counts what the inner object delegates to it.
struct OuterObject : IUnknown {
    // Starts at 1 for the test's own hold on this stack object; AddRef and Release only move the
    // count and never delete, so the test can read how many references the driver passes on.
    LONG references = 1;
    // Refuses every interface and clears the out pointer; the tests only look at the reference
    // count.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--references); }
};

class ComServerTest : public ::testing::Test {
protected:
    // Each test starts on its own runtime folder from IsolatedRuntimeFolder.
    void SetUp() override { Win32HostUseRuntimeFolder(IsolatedRuntimeFolder()); }

    // Returns a class object holding one reference that the caller must Release. EXPECT_EQ is used
    // because gtest's ASSERT macros only work in functions returning void, so a failed call is
    // reported and the test carries on with the pointer.
    IClassFactory *Factory()
    {
        IClassFactory *factory = nullptr;
        EXPECT_EQ(DllGetClassObject(CLSID_TavikAsio, IID_IClassFactory, reinterpret_cast<void **>(&factory)), S_OK);
        return factory;
    }
};

TEST_F(ComServerTest, TheClassObjectIsGivenForTheDriversClassOnly)
{
    struct Case {
        const CLSID *clsid;
        const IID *iid;
        HRESULT result;
    };
    // The class object comes as IClassFactory or IUnknown; any other class id gets
    // CLASS_E_CLASSNOTAVAILABLE, and an interface the class object lacks gets E_NOINTERFACE.
    const Case cases[] = {
        {&CLSID_TavikAsio, &IID_IClassFactory, S_OK},
        {&CLSID_TavikAsio, &IID_IUnknown, S_OK},
        {&kOtherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_TavikAsio, &IID_IDispatch, E_NOINTERFACE},
    };
    for (const Case &c : cases) {
        // The sentinel shows whether the call wrote the out pointer at all.
        void *object = reinterpret_cast<void *>(0x1234);
        EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, &object), c.result);
        if (c.result == S_OK) {
            ASSERT_NE(object, nullptr);
            // A result of 0 shows the object came with exactly one reference.
            EXPECT_EQ(static_cast<IClassFactory *>(object)->Release(), 0u);
        } else if (c.result == E_NOINTERFACE) {
            EXPECT_EQ(object, reinterpret_cast<void *>(0x1234)) << "left untouched";
        }
    }
}

TEST_F(ComServerTest, TheDriverIsAskedForByItsClassIdAndLivesUntilItsLastRelease)
{
    IClassFactory *factory = Factory();
    ASSERT_NE(factory, nullptr);
    IUnknown *unknown = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&unknown)), E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_TavikAsio, nullptr), E_POINTER);
    // An instance is built and then dropped when it refuses the interface, which the live count of
    // 0 confirms.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void **>(&unknown)), E_NOINTERFACE);
    EXPECT_EQ(liveObjectCount, 0) << "an instance refused an interface is gone again";

    IASIO *driver = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_TavikAsio, reinterpret_cast<void **>(&driver)), S_OK);
    // currentDriver tracks the one live instance; the static_cast moves from the IASIO pointer to
    // the implementing class.
    EXPECT_EQ(currentDriver, static_cast<AsioDirectSound *>(driver));
    EXPECT_EQ(liveObjectCount, 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // The driver outlives its class object.
    EXPECT_EQ(factory->Release(), 0u);

    IASIO *again = nullptr;
    ASSERT_EQ(driver->QueryInterface(CLSID_TavikAsio, reinterpret_cast<void **>(&again)), S_OK);
    EXPECT_EQ(again, driver);
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)), S_OK);
    // Counts: 1 from CreateInstance, 2 after the first QueryInterface, 3 after the second; this
    // Release brings it back to 2.
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(again->Release(), 1u);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(liveObjectCount, 0);
    // The last Release destroys the driver, clears currentDriver and lets the module unload.
    EXPECT_EQ(currentDriver, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComServerTest, AnAggregatingObjectGetsTheInnerUnknownAndTheDriverDelegatesToIt)
{
    IClassFactory *factory = Factory();
    OuterObject outer;
    IUnknown *inner = nullptr;
    // An aggregated instance may only be asked for IID_IUnknown; any other request fails and
    // leaves no object alive.
    EXPECT_EQ(factory->CreateInstance(&outer, CLSID_TavikAsio, reinterpret_cast<void **>(&inner)), E_NOINTERFACE);
    EXPECT_EQ(liveObjectCount, 0);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void **>(&inner)), S_OK);
    factory->Release();

    // The inner unknown is the non-delegating part: it hands out IASIO,
    // whose own IUnknown methods go to the outer object.
    IASIO *driver = nullptr;
    ASSERT_EQ(inner->QueryInterface(CLSID_TavikAsio, reinterpret_cast<void **>(&driver)), S_OK);
    // The IASIO reference is counted on the outer object, 1 to 2, not on the inner one.
    EXPECT_EQ(outer.references, 2);
    driver->AddRef();
    EXPECT_EQ(outer.references, 3);
    driver->Release();
    // Two Releases undo the AddRef and the QueryInterface: 3 to 1.
    driver->Release();
    EXPECT_EQ(outer.references, 1);
    // Only the inner unknown's own count keeps the driver alive; its Release to 0 destroys it.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(liveObjectCount, 0);
}

TEST_F(ComServerTest, ALockedServerStaysLoaded)
{
    IClassFactory *factory = Factory();
    // LockServer(TRUE) keeps DllCanUnloadNow at S_FALSE with no object alive; LockServer(FALSE),
    // called on a second class object, undoes it.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    factory = Factory();
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
