/*
 * SystemPrivate.h - declarations shared by the stand-in kernel's system
 * services: object handles and processes, user memory, the registry, the
 * PnP and power managers, device interfaces and the user I/O path. Host
 * code; not visible to drivers.
 */
#pragma once

#include "KernelPrivate.h"

#include <KernelPnp.h>
#include <KernelProcess.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

/* Pool tags of the objects these services allocate. */
#define KH_TAG_PROCESS  'corP' /* Proc: process object */
#define KH_TAG_EVENT    'tnvE' /* Evnt: event object created by a process */
#define KH_TAG_FILE     'eliF' /* File: file object and its name */
#define KH_TAG_KEY      ' yeK' /* Key : registry key object */
#define KH_TAG_ROOT     'tooR' /* Root: answers of the root enumerator */
#define KH_TAG_POWER    'qRoP' /* PoRq: PoRequestPowerIrp context */
#define KH_TAG_NOTIFY   'NpnP' /* PnpN: IoRegisterPlugPlayNotification entry */
#define KH_TAG_USER_MAP 'paMU' /* UMap: fault-injection tag of user mappings */

/* Windows bug check codes of these services. */
#define KH_BUGCHECK_PNP_DETECTED_FATAL_ERROR 0xCA
#define KH_BUGCHECK_PROCESS_HAS_LOCKED_PAGES 0x76

/* ---- objects and handles --------------------------------------------- */

/*
 * An object type of the object manager. The object table (Object.cpp) knows
 * bodies by their KH_OBJECT_TYPE, which is the first member, so a body's
 * type is found from the table without a header in front of the body.
 */
typedef struct _OBJECT_TYPE {
    KH_OBJECT_TYPE Host;
    /* Runs when the last handle to an object is closed, in the context of
       the closing process (a file sends IRP_MJ_CLEANUP). */
    void (*LastHandleClosed)(PVOID Object);
} OBJECT_TYPE;

extern OBJECT_TYPE ObpProcessType;
extern OBJECT_TYPE ObpEventType;
extern OBJECT_TYPE ObpFileType;
extern OBJECT_TYPE ObpKeyType;

/* The object-manager type of a body, or NULL when it has none of ours. */
POBJECT_TYPE ObpTypeOf(PVOID Object);

/* Kernel handles have the top bit set, as on Windows x64. */
#define KH_KERNEL_HANDLE_BIT ((ULONG_PTR)0xFFFFFFFF80000000ULL)
inline BOOLEAN ObpIsKernelHandle(HANDLE Handle)
{
    return ((ULONG_PTR)Handle & KH_KERNEL_HANDLE_BIT) == KH_KERNEL_HANDLE_BIT;
}

/* Inserts Object into the kernel table (Process NULL) or a process's table;
   the table takes over one reference of the caller on success. */
NTSTATUS ObpInsertHandle(PEPROCESS Process, PVOID Object, ACCESS_MASK Access, HANDLE *Handle);
/* References the object behind a handle of the kernel table or of Process.
   Type NULL accepts any type. */
NTSTATUS ObpReferenceHandle(PEPROCESS Process, HANDLE Handle, POBJECT_TYPE Type, PVOID *Object,
                            ACCESS_MASK *GrantedAccess);
NTSTATUS ObpCloseHandle(PEPROCESS Process, HANDLE Handle);
/* Table for a Zw routine of the current thread: the kernel table for
   OBJ_KERNEL_HANDLE or the System process, else the current process. */
PEPROCESS ObpHandleOwnerForCreate(ULONG Attributes);

/* ---- processes and user memory ---------------------------------------- */

/* The process the calling thread runs in; never NULL (the System process). */
PEPROCESS PspCurrentProcess();
BOOLEAN PspIsSystemProcess(PEPROCESS Process);
/* Address space of a live user process; NULL for System or an exited one. */
KH_USER_ADDRESS_SPACE *PspAddressSpace(PEPROCESS Process);
/* A user request (create or device control) of a process enters the I/O
   manager, resp. leaves it. FALSE once the process is exiting: the request
   is not sent. Irp may be NULL until the request has one. */
BOOLEAN PspBeginUserRequest(PEPROCESS Process);
void PspSetUserRequestIrp(PEPROCESS Process, PIRP Irp);
void PspEndUserRequest(PEPROCESS Process);
/* Installs the kernel's user-mapping provider (idempotent). */
void MmpInstallUserMappingProvider();
/* Releases a process's user mappings at its exit. */
void MmpProcessExited(PEPROCESS Process);
/* The probe of a user range in the current process before a buffer of its
   size is allocated: STATUS_ACCESS_VIOLATION when any of it is missing. */
NTSTATUS MmpProbeUserRange(PVOID UserAddress, SIZE_T Length, BOOLEAN Write);
void MmpReset();
void PspReset();

/* ---- registry ------------------------------------------------------------ */

/* Opens (Create: creating missing keys on the way) a key by absolute path
   and returns a kernel handle; Site is the driver's call, for leak reports. */
NTSTATUS CmOpenKeyPath(const std::u16string &Path, BOOLEAN Create, HANDLE *Handle, PVOID Site);
void CmReset();

std::u16string UpcaseWide(const std::u16string &Text);
std::u16string WideFromUnicodeString(PCUNICODE_STRING String);
/* "{xxxxxxxx-xxxx-...}" in lower case, as symbolic links and class keys write it. */
std::u16string GuidTextLower(const GUID &Guid);

/* ---- workers ------------------------------------------------------------- */

/*
 * A system worker thread with a queue, like the PnP manager's and the power
 * manager's threads on Windows. Work items run at PASSIVE_LEVEL in the System
 * process, one at a time, in order. The thread starts with the first item.
 */
class KH_WORKER {
public:
    ~KH_WORKER() { Stop(); }
    void Post(std::function<void()> Work);
    /* Waits until the queue is empty and no item runs (returns at once on the
       worker itself). */
    void WaitIdle();
    bool OnWorkerThread() const;
    /* Finishes the running item, drops the queued ones and joins. */
    void Stop();

private:
    void Run();

    mutable std::mutex Lock;
    std::condition_variable Wake;
    std::condition_variable Idle;
    std::deque<std::function<void()>> Queue;
    bool Busy = false;
    bool Stopping = false;
    std::thread Thread;
    std::thread::id ThreadId;
};

/* The system worker threads behind IoQueueWorkItem: wait until no queued
   item is left or running; stop them (queued items are dropped). */
void IopWorkItemsWaitIdle();
void IopWorkItemsReset();

/* The PnP manager's worker (PnP requests, notifications, deferred closes). */
KH_WORKER &PnpWorker();
/* Runs Work on the PnP worker and waits for it and for the work it queued. */
void PnpRunSynchronous(const std::function<void()> &Work);

/* ---- PnP manager services for the other units ----------------------------- */

/* Instance path of the device node whose PDO this is; FALSE for a device
   object that is no PnP PDO. */
BOOLEAN PnpInstancePathOf(PDEVICE_OBJECT Pdo, std::u16string *InstancePath);
/* Counting of open file objects per device node, for removal. Opened fails
   with the status to report when the device cannot be opened. */
NTSTATUS PnpFileOpening(PDEVICE_OBJECT Pdo);
void PnpFileClosed(PDEVICE_OBJECT Pdo);
void PnpReset();
void PoReset();
/* Sends a power IRP of the power manager (system or device) to the top of
   the stack of Pdo and waits for it. */
IO_STATUS_BLOCK PoSendPowerIrp(PDEVICE_OBJECT Pdo, UCHAR Minor, POWER_STATE_TYPE Type, POWER_STATE State,
                               SYSTEM_POWER_STATE CurrentSystemState);

/* ---- device interfaces ---------------------------------------------------- */

/* Resolves a device path ("\??\...", "\\?\..." or "\\.\...") to the PDO of an
   enabled interface (referenced) and the FileName of the open. */
NTSTATUS IopResolveInterfacePath(const std::u16string &Path, PDEVICE_OBJECT *Pdo, std::u16string *FileName);
/* Disables the enabled interfaces of a device node (with removal
   notifications); Forget also drops their registrations. */
void IopDisableDeviceInterfaces(PDEVICE_OBJECT Pdo, BOOLEAN Forget);
void IopInterfaceReset();
