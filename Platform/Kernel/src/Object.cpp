/*
 * Object.cpp - reference counting of kernel objects (ObfReferenceObject,
 * ObfDereferenceObject) in the stand-in kernel. Host code.
 *
 * Objects are known by address in a table rather than by a header in front
 * of the body, so referencing something that is not an object (a stack
 * variable, a freed device) is reported instead of corrupting memory. The
 * object manager of a later layer registers its own types (events of user
 * processes, file objects) through KhObjectRegister.
 */
#include "KernelPrivate.h"

#include <mutex>
#include <unordered_map>

namespace {

struct ObjectEntry {
    const KH_OBJECT_TYPE *Type;
    LONG_PTR Count;
};

struct ObjectTable {
    std::mutex Lock;
    std::unordered_map<PVOID, ObjectEntry> Objects;
};

ObjectTable &Table()
{
    static ObjectTable *State = new ObjectTable;
    return *State;
}

} // namespace

void KhObjectRegister(PVOID Body, const KH_OBJECT_TYPE *Type)
{
    ObjectTable &T = Table();
    std::lock_guard<std::mutex> Guard(T.Lock);
    T.Objects[Body] = ObjectEntry{Type, 1};
}

LONG_PTR KhObjectReferenceCount(PVOID Body)
{
    ObjectTable &T = Table();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Objects.find(Body);
    return It == T.Objects.end() ? -1 : It->second.Count;
}

const KH_OBJECT_TYPE *KhObjectType(PVOID Body)
{
    ObjectTable &T = Table();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Objects.find(Body);
    return It == T.Objects.end() ? nullptr : It->second.Type;
}

void ObpReset()
{
    ObjectTable &T = Table();
    std::lock_guard<std::mutex> Guard(T.Lock);
    T.Objects.clear();
}

extern "C" LONG_PTR FASTCALL ObfReferenceObject(PVOID Object)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "ObfReferenceObject", Site);
    ObjectTable &T = Table();
    {
        std::lock_guard<std::mutex> Guard(T.Lock);
        auto It = T.Objects.find(Object);
        if (It != T.Objects.end())
            return ++It->second.Count;
    }
    VfReport(KH_VIOLATION::ObjectMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
             "ObReferenceObject(%p): not a live kernel object", Object);
    return 0;
}

extern "C" LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "ObfDereferenceObject", Site);
    ObjectTable &T = Table();
    const KH_OBJECT_TYPE *Type = nullptr;
    {
        std::lock_guard<std::mutex> Guard(T.Lock);
        auto It = T.Objects.find(Object);
        if (It != T.Objects.end()) {
            LONG_PTR Count = --It->second.Count;
            if (Count > 0)
                return Count;
            Type = It->second.Type;
            T.Objects.erase(It);
        }
    }
    if (Type == nullptr) {
        VfReport(KH_VIOLATION::ObjectMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                 "ObDereferenceObject(%p): not a live kernel object (released too often?)", Object);
        return 0;
    }
    if (Type->Delete != nullptr)
        Type->Delete(Object);
    return 0;
}

extern "C" NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode)
{
    if (KhObjectReferenceCount(Object) <= 0)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(Object);
    return STATUS_SUCCESS;
}

/* The event object type; the object manager of the user-process layer
   points the slot at its type object. */
static POBJECT_TYPE EventObjectTypeSlot = nullptr;
POBJECT_TYPE *ExEventObjectType = &EventObjectTypeSlot;
