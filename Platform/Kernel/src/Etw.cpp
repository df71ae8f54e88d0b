/*
 * Etw.cpp - structured events: EtwRegister, EtwWrite and their consumer on
 * the host side (KhEtwSetObserver, KhEtwEvents). Host code.
 *
 * A driver writes an event with its descriptor and its fields; the kernel
 * copies the fields as written, keeps the newest events for tests and shows
 * each to the observer (the machine's break journal) in the writing thread,
 * as the debug log does with its lines. Nothing is parsed: a consumer reads
 * the provider, the event id and the fields, so the driver's debug texts may
 * change freely.
 */
#include "KernelPrivate.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

constexpr size_t MaxCapturedEvents = 4096;
/* A field larger than this is no field of an event but a buffer. */
constexpr ULONG MaxFieldBytes = 64 * 1024;

struct EtwState {
    std::mutex Lock;
    std::unordered_map<REGHANDLE, GUID> Providers;
    REGHANDLE NextHandle = 1;
    std::deque<KH_ETW_EVENT> Events;
    KH_ETW_OBSERVER Observer = nullptr;
    void *ObserverContext = nullptr;
};

EtwState &Etw()
{
    static EtwState *State = new EtwState; /* outlives static destructors */
    return *State;
}

} // namespace

void EtwReset()
{
    EtwState &E = Etw();
    std::lock_guard<std::mutex> Guard(E.Lock);
    E.Providers.clear();
    E.Events.clear();
}

extern "C" NTSTATUS NTAPI EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                                      PREGHANDLE RegHandle)
{
    VfCheckIrql(PASSIVE_LEVEL, "EtwRegister", KH_CALLER());
    (void)EnableCallback;
    (void)CallbackContext;
    if (ProviderId == nullptr || RegHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    EtwState &E = Etw();
    std::lock_guard<std::mutex> Guard(E.Lock);
    const REGHANDLE Handle = E.NextHandle++;
    E.Providers.emplace(Handle, *ProviderId);
    *RegHandle = Handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI EtwUnregister(REGHANDLE RegHandle)
{
    VfCheckIrql(PASSIVE_LEVEL, "EtwUnregister", KH_CALLER());
    EtwState &E = Etw();
    std::lock_guard<std::mutex> Guard(E.Lock);
    return E.Providers.erase(RegHandle) == 1 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

extern "C" BOOLEAN NTAPI EtwEventEnabled(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor)
{
    (void)EventDescriptor;
    EtwState &E = Etw();
    std::lock_guard<std::mutex> Guard(E.Lock);
    return E.Providers.count(RegHandle) != 0;
}

extern "C" NTSTATUS NTAPI EtwWrite(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID ActivityId,
                                   ULONG UserDataCount, PEVENT_DATA_DESCRIPTOR UserData)
{
    (void)ActivityId;
    if (EventDescriptor == nullptr || (UserDataCount != 0 && UserData == nullptr))
        return STATUS_INVALID_PARAMETER;
    KH_ETW_EVENT Event;
    Event.Descriptor = *EventDescriptor;
    Event.Fields.resize(UserDataCount);
    for (ULONG I = 0; I < UserDataCount; ++I) {
        if (UserData[I].Size > MaxFieldBytes || (UserData[I].Size != 0 && UserData[I].Ptr == 0))
            return STATUS_INVALID_PARAMETER;
        const UCHAR *Bytes = reinterpret_cast<const UCHAR *>(static_cast<ULONG_PTR>(UserData[I].Ptr));
        Event.Fields[I].assign(Bytes, Bytes + UserData[I].Size);
    }
    EtwState &E = Etw();
    std::lock_guard<std::mutex> Guard(E.Lock);
    auto Provider = E.Providers.find(RegHandle);
    if (Provider == E.Providers.end())
        return STATUS_INVALID_HANDLE;
    Event.Provider = Provider->second;
    if (E.Events.size() >= MaxCapturedEvents)
        E.Events.pop_front();
    E.Events.push_back(std::move(Event));
    if (E.Observer != nullptr)
        E.Observer(E.Events.back(), E.ObserverContext);
    return STATUS_SUCCESS;
}

void KhEtwSetObserver(KH_ETW_OBSERVER Observer, void *Context)
{
    EtwState &E = Etw();
    std::lock_guard<std::mutex> Guard(E.Lock);
    E.Observer = Observer;
    E.ObserverContext = Context;
}

std::vector<KH_ETW_EVENT> KhEtwEvents()
{
    EtwState &E = Etw();
    std::lock_guard<std::mutex> Guard(E.Lock);
    return std::vector<KH_ETW_EVENT>(E.Events.begin(), E.Events.end());
}

bool KhEtwField(const KH_ETW_EVENT &Event, size_t Index, ULONG *Value)
{
    if (Index >= Event.Fields.size() || Event.Fields[Index].size() != sizeof(ULONG))
        return false;
    memcpy(Value, Event.Fields[Index].data(), sizeof(ULONG));
    return true;
}
