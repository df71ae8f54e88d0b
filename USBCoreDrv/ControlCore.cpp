/*
 * ControlCore.cpp - the control core's event slots and period notifications.
 *
 * Kernel mode. The signalling routines run in control paths at
 * PASSIVE_LEVEL and in the isochronous completions at DISPATCH_LEVEL (under
 * the direction's engine spin lock); KeSetEvent is called without boost and
 * without wait so that either is allowed. No lock guards the core: a slot or
 * entry is read once and used as read.
 */
#include "ControlCore.h"

namespace {

template <class T>
inline T *ReadOnce(T *const &Field)
{
    return *static_cast<T *const volatile *>(&Field);
}

/*
 * One signal at most per call, so a backlog of several periods (a URB of
 * many frames against a short period) drains one signal per URB. The sums
 * are unsigned 32-bit, as TavikWDM's period is.
 */
VOID NotifyPeriod(PPERIOD_NOTIFICATION Entry, ULONG Frames)
{
    PKEVENT Event = ReadOnce(Entry->Event);
    if (Event == nullptr) {
        return;
    }
    Entry->FramesAccumulated += Frames;
    ULONG Period = Entry->PeriodFrames;
    if (Entry->FramesAccumulated >= Period) {
        KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
        Entry->FramesAccumulated -= Period;
    }
}

VOID SignalSlot(PCONTROL_CORE Core, ULONG Slot)
{
    if (Core == nullptr) {
        return;
    }
    PKEVENT Event = ReadOnce(Core->EventSlots[Slot]);
    if (Event != nullptr) {
        KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    }
}

} // namespace

VOID CoreSetEventSlot(PCONTROL_CORE Core, ULONG Slot, PKEVENT Event)
{
    if (Core != nullptr && Slot < CONTROL_EVENT_SLOT_COUNT) {
        Core->EventSlots[Slot] = Event;
    }
}

VOID CoreSignalNotifyEvent(PCONTROL_CORE Core)
{
    SignalSlot(Core, CONTROL_EVENT_NOTIFY);
}

VOID CoreSignalAsioEvent(PCONTROL_CORE Core)
{
    SignalSlot(Core, CONTROL_EVENT_BUFFER_SWITCH);
}

VOID CoreRegisterPeriodNotification(PCONTROL_CORE Core, ULONG Direction, ULONG Index, PKEVENT Event,
                                    ULONG PeriodFrames)
{
    if (Core == nullptr || Direction >= ENGINE_DIRECTION_COUNT || Index >= PERIOD_NOTIFICATION_ENTRIES) {
        return;
    }
    PPERIOD_NOTIFICATION Entry = &Core->PeriodNotifications[Direction][Index];
    /* The completions read the event first: clear it before the counts
     * change and publish it after them. */
    Entry->Event = nullptr;
    KeMemoryBarrier();
    Entry->FramesAccumulated = 0;
    Entry->PeriodFrames = PeriodFrames;
    KeMemoryBarrier();
    Entry->Event = Event;
}

VOID CoreNotifyRenderPeriod(PCONTROL_CORE Core, ULONG Frames)
{
    if (Core != nullptr) {
        NotifyPeriod(&Core->PeriodNotifications[ENGINE_DIRECTION_RENDER][0], Frames);
    }
}

VOID CoreNotifyCapturePeriod(PCONTROL_CORE Core, ULONG Frames)
{
    if (Core != nullptr) {
        NotifyPeriod(&Core->PeriodNotifications[ENGINE_DIRECTION_CAPTURE][0], Frames);
    }
}
