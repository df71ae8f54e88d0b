/*
 * PcHost.cpp - the host API of libportcls (PcHost.h): snapshots of the
 * devices, subdevices and physical connections PortCls keeps, and the
 * recorder of miniports' ETW engine events.
 *
 * Host code. Snapshots take the host's device list lock and then each
 * device's mutex, the order PortCls itself never inverts. The recorder may
 * be written at DISPATCH_LEVEL by a miniport; it is plain host memory.
 */
#include "PcPrivate.h"

#include <PcHost.h>

#include <deque>
#include <mutex>

namespace {

// Caps the retained events. Once 4096 are held, each new event drops the oldest, so a host that
// never takes events keeps only the latest 4096.
constexpr size_t MaxEtwEvents = 4096;

std::mutex EtwLock;
std::deque<PC_HOST_ETW_EVENT> &EtwEvents()
{
    // Never deleted, so the buffer stays usable during static destruction.
    static auto *Events = new std::deque<PC_HOST_ETW_EVENT>;
    return *Events;
}

std::u16string Text(const UNICODE_STRING &String)
{
    // Length counts bytes, so it is halved to get UTF-16 units, and the buffer need not be
    // null-terminated. For example, a Length of 10 gives 5 characters.
    return std::u16string(String.Buffer, String.Length / sizeof(WCHAR));
}

// The lambda captures nothing, so it converts to the function pointer that PcForEachDevice takes,
// and Visit travels as Context. Each device's mutex is held across Visit, inside the host list
// lock.
template <typename Function>
void ForEachLockedDevice(Function Visit)
{
    PcForEachDevice(
        [](PC_DEVICE *Device, void *Context) {
            PcMutexAcquire(&Device->Lock);
            (*(Function *)Context)(Device);
            PcMutexRelease(&Device->Lock);
        },
        &Visit);
}

} // namespace

void PcRecordEtwEvent(CPcPort *Port, ULONG Type, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3, ULONGLONG Data4)
{
    std::lock_guard<std::mutex> Guard(EtwLock);
    std::deque<PC_HOST_ETW_EVENT> &Events = EtwEvents();
    // Popping before the push keeps the size at no more than MaxEtwEvents.
    if (Events.size() == MaxEtwEvents)
        Events.pop_front();
    Events.push_back(PC_HOST_ETW_EVENT{Port->NameText(), Type, {Data1, Data2, Data3, Data4}});
}

std::vector<PC_HOST_ETW_EVENT> PcHostTakeEtwEvents()
{
    std::lock_guard<std::mutex> Guard(EtwLock);
    // Copies and clears under one hold of the lock, so each event is returned by exactly one call
    // and none is lost in between.
    std::vector<PC_HOST_ETW_EVENT> Taken(EtwEvents().begin(), EtwEvents().end());
    EtwEvents().clear();
    return Taken;
}

std::vector<PC_HOST_DEVICE> PcHostDevices()
{
    std::vector<PC_HOST_DEVICE> Out;
    ForEachLockedDevice([&](PC_DEVICE *Device) {
        // Started is true only in the Started PnP state. Stopped, surprise-removed and
        // never-started devices all read false.
        Out.push_back(PC_HOST_DEVICE{Device->Fdo, Device->Pdo, Device->PnpState == PC_PNP_STATE::Started,
                                     Device->DevicePowerState, Device->ObjectCount,
                                     Device->PowerManagement != nullptr, Device->PowerControlCallback != nullptr});
    });
    return Out;
}

std::vector<PC_HOST_SUBDEVICE> PcHostSubdevices()
{
    std::vector<PC_HOST_SUBDEVICE> Out;
    ForEachLockedDevice([&](PC_DEVICE *Device) {
        for (PLIST_ENTRY Link = Device->Subdevices.Flink; Link != &Device->Subdevices; Link = Link->Flink) {
            auto Subdevice = CONTAINING_RECORD(Link, PC_SUBDEVICE, Link);
            PC_HOST_SUBDEVICE Record{Device->Fdo, Text(Subdevice->Name), Subdevice->Port->Kind() == PC_PORT_KIND::WaveRT,
                                     Subdevice->Port->Descriptor()->PinCount, {}, {}};
            for (ULONG I = 0; I < Subdevice->InterfaceCount; ++I) {
                Record.Categories.push_back(Subdevice->Categories[I]);
                Record.SymbolicLinks.push_back(Text(Subdevice->Interfaces[I]));
            }
            Out.push_back(Record);
        }
    });
    return Out;
}

std::vector<PC_HOST_CONNECTION> PcHostPhysicalConnections()
{
    std::vector<PC_HOST_CONNECTION> Out;
    ForEachLockedDevice([&](PC_DEVICE *Device) {
        for (PLIST_ENTRY Link = Device->Connections.Flink; Link != &Device->Connections; Link = Link->Flink) {
            auto Connection = CONTAINING_RECORD(Link, PC_CONNECTION, Link);
            // Endpoints are looked up with the device mutex already held. A port with no
            // registered subdevice gives an empty name.
            PC_SUBDEVICE *From = PcFindSubdeviceByPortLocked(Device, Connection->From);
            PC_SUBDEVICE *To = PcFindSubdeviceByPortLocked(Device, Connection->To);
            Out.push_back(PC_HOST_CONNECTION{Device->Fdo, From != nullptr ? Text(From->Name) : u"",
                                             Connection->FromPin, To != nullptr ? Text(To->Name) : u"",
                                             Connection->ToPin});
        }
    });
    return Out;
}
