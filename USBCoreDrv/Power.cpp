/*
 * Power.cpp - TavikDRV's power handling: for the FDO a table-driven state
 * machine that passes system and device power requests down the USB stack,
 * turns each system request into a device request for its own stack and
 * keeps the FDO's current system and device power states; the return of
 * the engine when the device is back in D0; and the child PDO's immediate
 * answers.
 *
 * Kernel mode. Power requests reach the FDO at PASSIVE_LEVEL
 * (DO_POWER_PAGABLE); the machine's later steps run in completion routines
 * and in the power manager's callback, which may run at DISPATCH_LEVEL. One
 * context per request in flight holds the machine's state; the recorded
 * power states are plain 32-bit fields that only the machine writes. A
 * request in flight holds a REMOVE_GUARD acquisition of its own, so the
 * FDO is not removed under it. Nothing is stopped on the way down: the
 * isochronous requests fail once the device has lost power and the streams
 * end by themselves.
 */
#include "Driver.h"

#include "PoolTags.h"
#include "Trace.h"

namespace {

/* Machine states; 7 and 8 are not entered. */
enum FDO_POWER_STATE : LONG {
    PowerStateNew = 0,
    PowerStateSystemUpPassedDown = 1,
    PowerStateDeviceAfterSystemUp = 2,    /* waiting for the device request */
    PowerStateDeviceBeforeSystemDown = 3, /* waiting for the device request */
    PowerStateSystemDownPassedDown = 4,
    PowerStateDeviceUpPassedDown = 5,
    PowerStateDeviceDownPassedDown = 6,
    PowerStateReserved7 = 7,
    PowerStateReserved8 = 8,
    PowerStateQueryUpPassedDown = 9,
    PowerStateQueryDownPassedDown = 10,
    PowerStateDeviceDispatch = 11,
    PowerStateFinished = 12,
    PowerStateCount
};

/* What entered the machine. */
enum FDO_POWER_EVENT : ULONG {
    PowerEventArrival = 0,             /* FdoDispatchPower */
    PowerEventPassedDownCompleted = 1, /* FdoPowerPassDownCompletion */
    PowerEventDeviceIrpCompleted = 2,  /* FdoPowerDeviceIrpCompletion */
    PowerEventCount
};

enum FDO_POWER_ACTION {
    NoAction,
    A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12, A13, A14, A15, A16, A17, A18,
};

typedef struct _FDO_POWER_CONTEXT {
    PCONTROL_DEVICE_EXTENSION Extension;
    PIRP Request;
    LONG State;
    NTSTATUS Status;   /* of the last completed step */
    ULONG DeviceState; /* asked of the own stack for a system request */
    UCHAR Minor;       /* of that device request */
    BOOLEAN GuardHeld; /* the request's own REMOVE_GUARD acquisition */
} FDO_POWER_CONTEXT, *PFDO_POWER_CONTEXT;

/* The first action of each (state, event) pair; NoAction marks a pair that
 * does not occur. */
const FDO_POWER_ACTION FirstAction[PowerStateCount][PowerEventCount] = {
    /*                                   arrival   passed down  device IRP */
    /*  0 new request                */ {A1,       NoAction,    NoAction},
    /*  1 system up passed down      */ {NoAction, A4,          NoAction},
    /*  2 device after system up     */ {NoAction, NoAction,    A10},
    /*  3 device before system down  */ {NoAction, NoAction,    A11},
    /*  4 system down passed down    */ {NoAction, A5,          NoAction},
    /*  5 device up passed down      */ {NoAction, A12,         NoAction},
    /*  6 device down passed down    */ {NoAction, A8,          NoAction},
    /*  7 reserved                   */ {NoAction, NoAction,    NoAction},
    /*  8 reserved                   */ {NoAction, NoAction,    NoAction},
    /*  9 query up passed down       */ {NoAction, A16,         NoAction},
    /* 10 query down passed down     */ {NoAction, A18,         NoAction},
    /* 11 device request dispatch    */ {NoAction, NoAction,    NoAction},
    /* 12 finished                   */ {NoAction, NoAction,    NoAction},
};

/* A result no action has chosen yet. */
constexpr NTSTATUS ResultUnset = static_cast<NTSTATUS>(0xFFFFFFFF);

NTSTATUS FdoPowerStateMachine(PFDO_POWER_CONTEXT Context, ULONG Event);

NTSTATUS FdoPowerPassDownCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PFDO_POWER_CONTEXT PowerContext = static_cast<PFDO_POWER_CONTEXT>(Context);
    PowerContext->Status = Irp->IoStatus.Status;
    return FdoPowerStateMachine(PowerContext, PowerEventPassedDownCompleted);
}

VOID FdoPowerDeviceIrpCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PFDO_POWER_CONTEXT PowerContext = static_cast<PFDO_POWER_CONTEXT>(Context);
    PowerContext->Status = IoStatus->Status;
    FdoPowerStateMachine(PowerContext, PowerEventDeviceIrpCompleted);
}

VOID RecordDevicePowerState(PCONTROL_DEVICE_EXTENSION Extension, DEVICE_POWER_STATE State)
{
    POWER_STATE PowerState;
    PowerState.DeviceState = State;
    Extension->DevicePowerState = State;
    if (Extension->Core != nullptr) {
        /* A rate asked for meanwhile waits for the resume. */
        CoreSetDeviceAsleep(Extension->Core, State != PowerDeviceD0);
    }
    PoSetPowerState(Extension->FunctionalDeviceObject, DevicePowerState, PowerState);
}

/* Every sleeping or off state maps to D3, whatever the bus allows. */
DEVICE_POWER_STATE DeviceStateFor(PCONTROL_DEVICE_EXTENSION Extension, SYSTEM_POWER_STATE SystemState)
{
    if (SystemState == PowerSystemWorking) {
        return PowerDeviceD0;
    }
    DEVICE_POWER_STATE Mapped =
        SystemState < POWER_SYSTEM_MAXIMUM ? Extension->Capabilities.DeviceState[SystemState] : PowerDeviceD3;
    return Mapped > PowerDeviceD3 ? Mapped : PowerDeviceD3;
}

/*
 * The engine comes back in a device that runs: started, or with a stop or
 * a removal only asked for (they may still be cancelled). A device that is
 * stopped is brought up by its next START; one that is gone needs nothing.
 */
BOOLEAN EngineShouldResume(PCONTROL_DEVICE_EXTENSION Extension)
{
    ULONG State = ReadULongAcquire(&Extension->PnpState);
    return Extension->Core != nullptr && (State == FDO_STATE_STARTED || State == FDO_STATE_STOP_PENDING ||
                                          State == FDO_STATE_REMOVE_PENDING);
}

VOID RunPowerResume(PCONTROL_DEVICE_EXTENSION Extension)
{
    NTSTATUS Status = CorePowerResume(Extension->Core);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "ResumeEngine: CorePowerResume failed %X\n", Status);
    }
}

/* The resume deferred to a system worker thread; the REMOVE_GUARD taken
 * when it was queued keeps the FDO and its core until it has run. */
VOID ResumeWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PAGED_CODE();

    PCONTROL_DEVICE_EXTENSION Extension = static_cast<PCONTROL_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    if (EngineShouldResume(Extension)) {
        RunPowerResume(Extension);
    }
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(Context));
    RemoveGuardRelease(&Extension->RemoveGuard);
}

/*
 * The resume hook runs once the lower drivers have completed the D0
 * request, so the device is powered when the engine sends its requests and
 * starts its streams. It waits for synchronous USB requests and for the
 * control lock, so it runs here only at PASSIVE_LEVEL; a bus that
 * completes the request at DISPATCH_LEVEL (as hubs often do) gets it from
 * a work item, at PASSIVE_LEVEL, right afterwards.
 */
VOID ResumeEngine(PCONTROL_DEVICE_EXTENSION Extension)
{
    if (!EngineShouldResume(Extension)) {
        return;
    }
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        RunPowerResume(Extension);
        return;
    }
    PIO_WORKITEM Item = IoAllocateWorkItem(Extension->FunctionalDeviceObject);
    if (Item == nullptr || !NT_SUCCESS(RemoveGuardAcquire(&Extension->RemoveGuard))) {
        DRV_TRACE(DRV_TRACE_ERROR, "ResumeEngine: no work item for the resume at IRQL %u; the streams stay down\n",
                  static_cast<ULONG>(KeGetCurrentIrql()));
        if (Item != nullptr) {
            IoFreeWorkItem(Item);
        }
        return;
    }
    IoQueueWorkItem(Item, ResumeWorkItem, DelayedWorkQueue, Item);
}

/*
 * Actions chain until one returns. Once a request has been passed down or a
 * device request asked for (A3, A7), the context may already be finished
 * and freed by the completion that ran inside the call: nothing touches it
 * after those calls.
 */
NTSTATUS FdoPowerStateMachine(PFDO_POWER_CONTEXT Context, ULONG Event)
{
    if (Context->State < 0 || Context->State >= PowerStateCount || Event >= PowerEventCount ||
        FirstAction[Context->State][Event] == NoAction) {
        DRV_TRACE(DRV_TRACE_ERROR, "FdoPowerStateMachine: no action for state %d, event %u\n", Context->State, Event);
        return STATUS_UNSUCCESSFUL;
    }

    PCONTROL_DEVICE_EXTENSION Extension = Context->Extension;
    PIRP Irp = Context->Request;
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR Minor = Stack->MinorFunction;
    SYSTEM_POWER_STATE SystemState = Stack->Parameters.Power.State.SystemState;
    DEVICE_POWER_STATE DeviceState = Stack->Parameters.Power.State.DeviceState;
    NTSTATUS Result = ResultUnset;
    FDO_POWER_ACTION Action = FirstAction[Context->State][Event];

    for (;;) {
        switch (Action) {
        case A1: /* a new request */
            IoMarkIrpPending(Irp);
            Result = STATUS_PENDING;
            Context->GuardHeld = NT_SUCCESS(RemoveGuardAcquire(&Extension->RemoveGuard));
            if (!Context->GuardHeld) {
                Context->Status = STATUS_DELETE_PENDING;
                Action = A8;
            } else if (Stack->Parameters.Power.Type == SystemPowerState) {
                if (static_cast<ULONG>(SystemState) < Extension->SystemPowerState) {
                    Context->State = PowerStateSystemUpPassedDown;
                    Action = A3;
                } else {
                    Context->State = PowerStateDeviceBeforeSystemDown;
                    Action = A6;
                }
            } else {
                Context->State = PowerStateDeviceDispatch;
                Action = A2;
            }
            break;

        case A2: /* a device request */
            if (Minor == IRP_MN_SET_POWER) {
                if (static_cast<ULONG>(DeviceState) < Extension->DevicePowerState) {
                    Context->State = PowerStateDeviceUpPassedDown;
                    Action = A3;
                } else {
                    Action = A13;
                }
            } else if (static_cast<ULONG>(DeviceState) < Extension->DevicePowerState) {
                Context->State = PowerStateQueryUpPassedDown;
                Action = A3;
            } else {
                Action = A17;
            }
            break;

        case A3: /* pass down */
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, FdoPowerPassDownCompletion, Context, TRUE, TRUE, TRUE);
            PoCallDriver(Extension->LowerDeviceObject, Irp);
            return Result;

        case A4: /* system power-up completed below */
            if (!NT_SUCCESS(Context->Status)) {
                Action = A8;
                break;
            }
            if (Minor == IRP_MN_SET_POWER) {
                Extension->SystemPowerState = SystemState;
            }
            Context->State = PowerStateDeviceAfterSystemUp;
            Result = STATUS_MORE_PROCESSING_REQUIRED;
            Action = A6;
            break;

        case A5: /* system power-down completed below */
            if (Minor == IRP_MN_SET_POWER && NT_SUCCESS(Context->Status)) {
                Extension->SystemPowerState = SystemState;
            }
            Action = A8;
            break;

        case A6: /* the device state for the system state */
            Context->DeviceState = DeviceStateFor(Extension, SystemState);
            Context->Minor = Minor;
            Action = A7;
            break;

        case A7: { /* ask the own stack for the device request */
            POWER_STATE PowerState;
            PowerState.DeviceState = static_cast<DEVICE_POWER_STATE>(Context->DeviceState);
            NTSTATUS Status = PoRequestPowerIrp(Extension->PhysicalDeviceObject, Context->Minor, PowerState,
                                                FdoPowerDeviceIrpCompletion, Context, nullptr);
            if (NT_SUCCESS(Status)) {
                /* The system request stays pending, or held by the
                 * completion routine's result, until the callback. */
                return Result;
            }
            DRV_TRACE(DRV_TRACE_ERROR, "FdoPowerStateMachine: PoRequestPowerIrp failed %X\n", Status);
            Context->Status = Status;
            Action = A8;
            break;
        }

        case A8: /* finish */
            PoStartNextPowerIrp(Irp);
            if (Event == PowerEventPassedDownCompleted) {
                /* The completion routine's result lets the request go on up. */
                Result = Context->Status;
            } else {
                Irp->IoStatus.Status = Context->Status;
                IoCompleteRequest(Irp, IO_NO_INCREMENT);
            }
            if (Context->GuardHeld) {
                RemoveGuardRelease(&Extension->RemoveGuard);
            }
            Action = A9;
            break;

        case A9:
            Context->State = PowerStateFinished;
            ExFreePoolWithTag(Context, POOL_TAG_RELATIONS);
            return Result;

        case A10: /* the device request after a system power-up is done */
            if (Result == ResultUnset) {
                Result = STATUS_SUCCESS;
            }
            Action = A8;
            break;

        case A11: /* the device request before a system power-down is done */
            if (Result == ResultUnset) {
                Result = STATUS_SUCCESS;
            }
            if (!NT_SUCCESS(Context->Status)) {
                Action = A8;
            } else {
                Context->State = PowerStateSystemDownPassedDown;
                Action = A3;
            }
            break;

        case A12: /* device power-up completed below */
            if (!NT_SUCCESS(Context->Status) || Minor != IRP_MN_SET_POWER) {
                Action = A8;
                break;
            }
            RecordDevicePowerState(Extension, DeviceState);
            Result = STATUS_MORE_PROCESSING_REQUIRED;
            if (DeviceState == PowerDeviceD0) {
                ResumeEngine(Extension);
            }
            Action = A15;
            break;

        case A13:
            Action = A14;
            break;

        case A14: /* device SET_POWER to the same or a lower-power state */
            Context->State = PowerStateDeviceDownPassedDown;
            if (Event == PowerEventDeviceIrpCompleted) {
                Result = STATUS_SUCCESS;
            }
            /* Recorded before the request goes down: the device may be off
             * by the time it comes back. */
            if (static_cast<ULONG>(DeviceState) > Extension->DevicePowerState) {
                RecordDevicePowerState(Extension, DeviceState);
            }
            Action = A3;
            break;

        case A15:
            if (Event == PowerEventDeviceIrpCompleted) {
                Result = STATUS_SUCCESS;
            }
            Action = A8;
            break;

        case A16:
        case A18:
            Action = A8;
            break;

        case A17: /* device QUERY_POWER to the same or a lower-power state */
            Context->State = PowerStateQueryDownPassedDown;
            Action = A3;
            break;

        case NoAction:
        default:
            return STATUS_UNSUCCESSFUL;
        }
    }
}

/* ---- the child's power answers ------------------------------------------ */

typedef NTSTATUS PDO_POWER_HANDLER(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS PdoWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    return CompleteRequest(Irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS PdoCarriedStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS Status = Irp->IoStatus.Status;
    PoStartNextPowerIrp(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PdoSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PoStartNextPowerIrp(Irp);
    if (Stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(DeviceObject, DevicePowerState, Stack->Parameters.Power.State);
    }
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

NTSTATUS PdoQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

PDO_POWER_HANDLER *const PdoPowerTable[] = {
    PdoWaitWake,      /* 0x00 IRP_MN_WAIT_WAKE */
    PdoCarriedStatus, /* 0x01 IRP_MN_POWER_SEQUENCE */
    PdoSetPower,      /* 0x02 IRP_MN_SET_POWER */
    PdoQueryPower,    /* 0x03 IRP_MN_QUERY_POWER */
};
static_assert(RTL_NUMBER_OF(PdoPowerTable) == IRP_MN_QUERY_POWER + 1, "one handler per power minor");

} // namespace

NTSTATUS FdoDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCONTROL_DEVICE_EXTENSION Extension = static_cast<PCONTROL_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    UCHAR Minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;

    NTSTATUS Status = RemoveGuardAcquire(&Extension->RemoveGuard);
    if (!NT_SUCCESS(Status)) {
        PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, Status);
    }
    if (Minor == IRP_MN_SET_POWER || Minor == IRP_MN_QUERY_POWER) {
        PFDO_POWER_CONTEXT Context = static_cast<PFDO_POWER_CONTEXT>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FDO_POWER_CONTEXT), POOL_TAG_RELATIONS));
        if (Context == nullptr) {
            PoStartNextPowerIrp(Irp);
            Status = CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
        } else {
            Context->Extension = Extension;
            Context->Request = Irp;
            Status = FdoPowerStateMachine(Context, PowerEventArrival);
        }
    } else {
        /* WAIT_WAKE, POWER_SEQUENCE and the rest belong to the bus. */
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        Status = PoCallDriver(Extension->LowerDeviceObject, Irp);
    }
    RemoveGuardRelease(&Extension->RemoveGuard);
    return Status;
}

NTSTATUS PdoDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UCHAR Minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (Minor >= RTL_NUMBER_OF(PdoPowerTable)) {
        return PdoCarriedStatus(DeviceObject, Irp);
    }
    return PdoPowerTable[Minor](DeviceObject, Irp);
}
