/*
 * Power.cpp - the power manager's request routines in the stand-in kernel:
 * PoRequestPowerIrp with its completion callback, PoSetPowerState,
 * PoStartNextPowerIrp, PoCallDriver and the system power IRPs the PnP
 * manager sends. Host code; the exported routines run in the driver's
 * calling thread.
 *
 * A power IRP a driver requests goes to the top of the stack of the device it
 * names. Asked at PASSIVE_LEVEL it is sent at once in the caller's thread, so
 * (as on Windows) the callback may run before PoRequestPowerIrp returns; asked
 * from a completion routine at DISPATCH_LEVEL it is sent at PASSIVE_LEVEL by
 * the power manager's own worker, because power-pageable stacks must see
 * their requests there.
 */
#include "SystemPrivate.h"

namespace {

struct REQUEST_CONTEXT {
    PDEVICE_OBJECT Target;
    UCHAR Minor;
    POWER_STATE State;
    PREQUEST_POWER_COMPLETE Callback;
    PVOID Context;
};

/* DEVOBJ_EXTENSION.PowerFlags: system state in bits 0-3, device state in
   bits 4-7, as the power manager keeps them. */
constexpr ULONG SystemStateMask = 0x0F;
constexpr ULONG DeviceStateShift = 4;

KH_WORKER &PowerWorker()
{
    static KH_WORKER *Worker = new KH_WORKER;
    return *Worker;
}

NTSTATUS RequestedIrpCompleted(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    auto Request = (REQUEST_CONTEXT *)Context;
    if (Request->Callback != nullptr)
        Request->Callback(Request->Target, Request->Minor, Request->State, Request->Context, &Irp->IoStatus);
    PoolFree(Request, KH_TAG_POWER, TRUE, nullptr);
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

POWER_ACTION ActionFor(SYSTEM_POWER_STATE State)
{
    if (State >= PowerSystemSleeping1 && State <= PowerSystemSleeping3)
        return PowerActionSleep;
    if (State == PowerSystemHibernate)
        return PowerActionHibernate;
    if (State == PowerSystemShutdown)
        return PowerActionShutdownOff;
    return PowerActionNone;
}

} // namespace

IO_STATUS_BLOCK PoSendPowerIrp(PDEVICE_OBJECT Pdo, UCHAR Minor, POWER_STATE_TYPE Type, POWER_STATE State,
                               SYSTEM_POWER_STATE CurrentSystemState)
{
    PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Pdo);
    IO_STATUS_BLOCK Io = KhSendIrpSynchronous(Top, [&](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_POWER;
        Stack->MinorFunction = Minor;
        Stack->Parameters.Power.SystemContext = 0;
        if (Type == SystemPowerState) {
            Stack->Parameters.Power.SystemPowerStateContext.TargetSystemState = State.SystemState;
            Stack->Parameters.Power.SystemPowerStateContext.EffectiveSystemState = State.SystemState;
            Stack->Parameters.Power.SystemPowerStateContext.CurrentSystemState = CurrentSystemState;
            Stack->Parameters.Power.ShutdownType = ActionFor(State.SystemState);
        } else {
            Stack->Parameters.Power.ShutdownType = PowerActionNone;
        }
        Stack->Parameters.Power.Type = Type;
        Stack->Parameters.Power.State = State;
    });
    ObfDereferenceObject(Top);
    return Io;
}

void PoReset()
{
    PowerWorker().Stop();
}

DEVICE_POWER_STATE KhPoDevicePowerState(PDEVICE_OBJECT Device)
{
    ULONG Flags = __atomic_load_n(&Device->DeviceObjectExtension->PowerFlags, __ATOMIC_ACQUIRE);
    ULONG State = (Flags >> DeviceStateShift) & 0x0F;
    return State == PowerDeviceUnspecified ? PowerDeviceD0 : (DEVICE_POWER_STATE)State;
}

/* Since Windows Vista these two are what the power manager does anyway:
   power IRPs need no serialising and go down like any other IRP. */
extern "C" VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
}

extern "C" NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}

extern "C" POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    VfCheckIrql(DISPATCH_LEVEL, "PoSetPowerState", KH_CALLER());
    volatile ULONG *Flags = &DeviceObject->DeviceObjectExtension->PowerFlags;
    ULONG Shift = Type == DevicePowerState ? DeviceStateShift : 0;
    ULONG Old = __atomic_load_n(Flags, __ATOMIC_ACQUIRE);
    ULONG New;
    do {
        New = (Old & ~(SystemStateMask << Shift)) | (((ULONG)State.SystemState & SystemStateMask) << Shift);
    } while (!__atomic_compare_exchange_n(Flags, &Old, New, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    POWER_STATE Previous;
    Previous.SystemState = (SYSTEM_POWER_STATE)((Old >> Shift) & SystemStateMask);
    if (Type == DevicePowerState && Previous.DeviceState == PowerDeviceUnspecified)
        Previous.DeviceState = PowerDeviceD0;
    return Previous;
}

extern "C" NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                            PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "PoRequestPowerIrp", Site);
    if (Irp != nullptr)
        *Irp = nullptr;
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP Request = IoAllocateIrp(Top->StackSize, FALSE);
    auto Tracking = (REQUEST_CONTEXT *)PoolAllocate(KH_POOL::NonPaged, sizeof(REQUEST_CONTEXT), KH_TAG_POWER, Site,
                                                    TRUE);
    if (Request == nullptr || Tracking == nullptr) {
        if (Request != nullptr)
            IoFreeIrp(Request);
        if (Tracking != nullptr)
            PoolFree(Tracking, KH_TAG_POWER, TRUE, Site);
        ObfDereferenceObject(Top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Tracking = REQUEST_CONTEXT{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    Request->IoStatus.Status = STATUS_NOT_SUPPORTED;
    Request->RequestorMode = KernelMode;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Request);
    Stack->MajorFunction = IRP_MJ_POWER;
    Stack->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        Stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        Stack->Parameters.Power.Type = DevicePowerState;
        Stack->Parameters.Power.State = PowerState;
        Stack->Parameters.Power.ShutdownType = PowerActionNone;
    }
    IoSetCompletionRoutine(Request, RequestedIrpCompleted, Tracking, TRUE, TRUE, TRUE);
    if (Irp != nullptr)
        *Irp = Request;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        PoCallDriver(Top, Request);
        ObfDereferenceObject(Top);
    } else {
        PowerWorker().Post([Top, Request] {
            PoCallDriver(Top, Request);
            ObfDereferenceObject(Top);
        });
    }
    return STATUS_PENDING;
}
