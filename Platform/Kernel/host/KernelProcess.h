/*
 * KernelProcess.h - user processes of the stand-in kernel as the machine and
 * its user-side transports see them. Host code; never included by drivers.
 *
 * A user process is a kernel object with a handle table and a user address
 * space. A thread that serves a process's request runs in that process's
 * context (IoGetCurrentProcess, ObReferenceObjectByHandle(UserMode),
 * MmMapLockedPagesSpecifyCache(UserMode), MmCopyTo/FromUserAddress all act on
 * it); every other thread runs in the System process.
 *
 * The address space is the seam to the user side. The in-process one is the
 * calling program's own memory: a user mapping is the same shared-memory pool
 * pages mapped again at another address, and copies go through
 * process_vm_readv/writev, so a bad address fails instead of faulting. A
 * transport to a separate Linux process implements the same interface over
 * its connection.
 */
#pragma once

#include <KernelHost.h>

#include <string>
#include <vector>

/* How the kernel reaches the memory of one user process. */
struct KH_USER_ADDRESS_SPACE {
    virtual ~KH_USER_ADDRESS_SPACE() = default;
    /* Maps the given pages of the shared-memory file Fd (byte offsets, each
       page-aligned) read-write and contiguous into the process; returns the
       base address there, or NULL. */
    virtual PVOID MapPages(int Fd, const ULONG64 *FileOffsets, SIZE_T Pages) = 0;
    virtual void UnmapPages(PVOID Base, SIZE_T Pages) = 0;
    /* Copies whole ranges; FALSE when any byte is not accessible. */
    virtual BOOLEAN Read(ULONG_PTR Address, PVOID Buffer, SIZE_T Bytes) = 0;
    virtual BOOLEAN Write(ULONG_PTR Address, const VOID *Buffer, SIZE_T Bytes) = 0;
    /* Whether the whole range is there to read (and, with Write, to write),
       without copying it: the I/O manager's probe before it allocates a
       buffer of the range's size. This one reads a byte of each page (and
       writes it back for Write), as the probe routines of old did. */
    virtual BOOLEAN Probe(ULONG_PTR Address, SIZE_T Bytes, BOOLEAN Write);
    /* The process object is gone (its last reference dropped): the kernel
       makes no call into this space after this one, so its owner may free
       it here. */
    virtual void Released() {}
};

/* The calling program's own address space (the in-process transport). */
KH_USER_ADDRESS_SPACE *KhInProcessAddressSpace();

/* Probe of a range in the Linux process Pid: a short range page by page
   through the space, a long one against the process's memory map. */
BOOLEAN KhProbeProcessRange(KH_USER_ADDRESS_SPACE *Space, int Pid, ULONG_PTR Address, SIZE_T Bytes, BOOLEAN Write);

/* ---- lifetime ---------------------------------------------------------- */

/* Creates a user process (one reference, the caller's). A NULL address
   space means the in-process one. */
PEPROCESS KhProcessCreate(const char *Name, KH_USER_ADDRESS_SPACE *AddressSpace = nullptr);
/* Ends a process as Windows does: no new request is admitted, the pending
   ones of its threads are cancelled and waited for, then its handles are
   closed in its context (file handles send IRP_MJ_CLEANUP and, with the
   last reference, IRP_MJ_CLOSE), its user mappings released and the
   creation reference dropped. */
void KhProcessExit(PEPROCESS Process);
BOOLEAN KhProcessHasExited(PEPROCESS Process);
std::string KhProcessName(PEPROCESS Process);
PEPROCESS KhSystemProcess();

/* Sets the process the calling thread runs in (NULL: System) and returns
   the previous one. */
PEPROCESS KhProcessAttachThread(PEPROCESS Process);

class KhProcessScope {
public:
    explicit KhProcessScope(PEPROCESS Process) : Previous(KhProcessAttachThread(Process)) {}
    ~KhProcessScope() { KhProcessAttachThread(Previous); }
    KhProcessScope(const KhProcessScope &) = delete;
    KhProcessScope &operator=(const KhProcessScope &) = delete;

private:
    PEPROCESS Previous;
};

/* ---- handles ----------------------------------------------------------- */

/* Creates an event object owned by the process (EVENT_ALL_ACCESS handle);
   NULL on failure. */
HANDLE KhProcessCreateEvent(PEPROCESS Process, EVENT_TYPE Type, BOOLEAN InitialState);
/* The event behind a handle of the process (no reference: valid while the
   handle is open), for waiting and setting from the user side; NULL when
   the handle is no event of that process. */
PKEVENT KhProcessEventObject(PEPROCESS Process, HANDLE Handle);
NTSTATUS KhProcessCloseHandle(PEPROCESS Process, HANDLE Handle);
size_t KhProcessHandleCount(PEPROCESS Process);

/* ---- device I/O on behalf of a process ----------------------------------- */

/*
 * Opens a device-interface path ("\??\...", "\\?\..." or "\\.\..." followed
 * by a symbolic link of an enabled interface, optionally followed by more
 * path): a file object whose FileName is "\<reference string>" (empty
 * without one) plus the rest of the path, and IRP_MJ_CREATE to the top of
 * the device's stack, in the process's context, RequestorMode UserMode.
 */
NTSTATUS KhProcessOpenDevice(PEPROCESS Process, const std::u16string &Path, ACCESS_MASK DesiredAccess,
                             HANDLE *FileHandle);
/*
 * IRP_MJ_DEVICE_CONTROL on a file handle, in the process's context,
 * RequestorMode UserMode. The buffers are addresses in the process.
 * METHOD_BUFFERED: one system buffer of max(input, output) bytes holding the
 * input; the Information bytes are copied back for a status that is no error.
 * METHOD_NEITHER: the addresses are passed as they are. The direct methods
 * are not served (STATUS_NOT_SUPPORTED). BytesReturned gets Information.
 */
NTSTATUS KhProcessDeviceIoControl(PEPROCESS Process, HANDLE FileHandle, ULONG IoControlCode, PVOID InputBuffer,
                                  ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                  ULONG *BytesReturned);

/* ---- user mappings -------------------------------------------------------- */

struct KH_USER_MAPPING_INFO {
    PVOID UserAddress; /* as returned to the driver (base + byte offset) */
    SIZE_T Bytes;      /* the MDL's byte count */
    PMDL Mdl;
};
/* The live mappings of a process (MmMapLockedPagesSpecifyCache(UserMode)
   that were not unmapped). An unmap attempted from another process leaves
   the mapping here and is reported to the verifier as MdlMisuse. */
std::vector<KH_USER_MAPPING_INFO> KhProcessMappings(PEPROCESS Process);
