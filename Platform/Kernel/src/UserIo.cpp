/*
 * UserIo.cpp - the I/O manager's side of user requests in the stand-in
 * kernel: opening a device-interface path (file object, IRP_MJ_CREATE),
 * device control on a file handle, and IRP_MJ_CLEANUP and IRP_MJ_CLOSE when
 * the last handle and the last reference go. Host code; requests run in the
 * calling thread, attached to the requesting process, RequestorMode UserMode.
 *
 * A file object is one pool block (tag File) with its name; it holds a
 * reference on the PDO its interface names and counts as an open handle of
 * that device node, which keeps a surprise-removed device's
 * IRP_MN_REMOVE_DEVICE waiting until it is closed, as on Windows.
 */
#include "SystemPrivate.h"

#include <unordered_map>

namespace {

void DeleteFile(PVOID Body);
void FileLastHandleClosed(PVOID Body);

} // namespace

OBJECT_TYPE ObpFileType = {{"File", DeleteFile}, FileLastHandleClosed};

namespace {

struct FILE_STATE {
    bool Opened; /* IRP_MJ_CREATE succeeded: CLEANUP and CLOSE are owed */
};

struct IO_STATE {
    std::mutex Lock;
    std::unordered_map<PFILE_OBJECT, FILE_STATE> Files;
};

IO_STATE &Io()
{
    static IO_STATE *State = new IO_STATE;
    return *State;
}

bool FileOpened(PFILE_OBJECT File)
{
    IO_STATE &S = Io();
    std::lock_guard<std::mutex> Guard(S.Lock);
    auto It = S.Files.find(File);
    return It != S.Files.end() && It->second.Opened;
}

/* CLEANUP and CLOSE are owed whatever the memory situation: the I/O
   manager's own requests cannot fail for lack of an IRP. */
void SendFileRequest(PFILE_OBJECT File, UCHAR Major)
{
    PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(File->DeviceObject);
    KhSendIrpSynchronous(
        Top,
        [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = Major;
            Stack->FileObject = File;
        },
        STATUS_SUCCESS);
    ObfDereferenceObject(Top);
}

void FinalClose(PFILE_OBJECT File)
{
    PDEVICE_OBJECT Pdo = File->DeviceObject;
    bool Opened = FileOpened(File);
    if (Opened)
        SendFileRequest(File, IRP_MJ_CLOSE);
    {
        IO_STATE &S = Io();
        std::lock_guard<std::mutex> Guard(S.Lock);
        S.Files.erase(File);
    }
    if (Opened)
        PnpFileClosed(Pdo);
    ObfDereferenceObject(Pdo);
    PoolFree(File, KH_TAG_FILE, TRUE, nullptr);
}

void DeleteFile(PVOID Body)
{
    /* The last reference may go in a completion routine; the close request
       is then sent from the PnP worker at PASSIVE_LEVEL. */
    auto File = (PFILE_OBJECT)Body;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        FinalClose(File);
    else
        PnpWorker().Post([File] { FinalClose(File); });
}

void FileLastHandleClosed(PVOID Body)
{
    auto File = (PFILE_OBJECT)Body;
    if (FileOpened(File))
        SendFileRequest(File, IRP_MJ_CLEANUP);
}

NTSTATUS SignalWaiter(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends a user request and waits for it in the requester's thread. */
NTSTATUS CallAndWait(PDEVICE_OBJECT Top, PIRP Irp)
{
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, SignalWaiter, &Done, TRUE, TRUE, TRUE);
    if (IofCallDriver(Top, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&Done, UserRequest, UserMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

/* A user request of a process inside the I/O manager, known to the process
   so that its exit can cancel the IRP and wait for the request to end. */
class USER_REQUEST {
public:
    explicit USER_REQUEST(PEPROCESS Process) : Process(Process), Admitted(PspBeginUserRequest(Process) != FALSE) {}
    ~USER_REQUEST()
    {
        if (Admitted)
            PspEndUserRequest(Process);
    }
    USER_REQUEST(const USER_REQUEST &) = delete;
    USER_REQUEST &operator=(const USER_REQUEST &) = delete;

    /* FALSE once the process is exiting. */
    bool Allowed() const { return Admitted; }
    NTSTATUS Send(PDEVICE_OBJECT Top, PIRP Irp)
    {
        PspSetUserRequestIrp(Process, Irp);
        NTSTATUS Status = CallAndWait(Top, Irp);
        PspSetUserRequestIrp(Process, nullptr);
        return Status;
    }

private:
    PEPROCESS Process;
    bool Admitted;
};

PIRP AllocateUserIrp(PDEVICE_OBJECT Top, PFILE_OBJECT File, UCHAR Major)
{
    PIRP Irp = IoAllocateIrp(Top->StackSize, FALSE);
    if (Irp == nullptr)
        return nullptr;
    Irp->RequestorMode = UserMode;
    Irp->Tail.Overlay.OriginalFileObject = File;
    Irp->Tail.Overlay.Thread = (PETHREAD)KeGetCurrentThread();
    Irp->IoStatus.Status = STATUS_SUCCESS;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = Major;
    Stack->FileObject = File;
    return Irp;
}

} // namespace

NTSTATUS KhProcessOpenDevice(PEPROCESS Process, const std::u16string &Path, ACCESS_MASK DesiredAccess,
                             HANDLE *FileHandle)
{
    *FileHandle = nullptr;
    USER_REQUEST Request(Process);
    if (!Request.Allowed())
        return STATUS_PROCESS_IS_TERMINATING;
    PDEVICE_OBJECT Pdo = nullptr;
    std::u16string Name;
    NTSTATUS Status = IopResolveInterfacePath(Path, &Pdo, &Name);
    if (!NT_SUCCESS(Status))
        return Status;
    size_t NameBytes = Name.size() * sizeof(WCHAR);
    auto File = (PFILE_OBJECT)PoolAllocate(KH_POOL::NonPaged, sizeof(FILE_OBJECT) + NameBytes + sizeof(WCHAR),
                                           KH_TAG_FILE, KH_CALLER(), TRUE);
    if (File == nullptr) {
        ObfDereferenceObject(Pdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    File->Type = IO_TYPE_FILE;
    File->Size = sizeof(FILE_OBJECT);
    File->DeviceObject = Pdo; /* holds the reference taken by the resolution */
    File->FileName.Buffer = (PWSTR)(File + 1);
    memcpy(File->FileName.Buffer, Name.data(), NameBytes);
    File->FileName.Length = (USHORT)NameBytes;
    File->FileName.MaximumLength = (USHORT)(NameBytes + sizeof(WCHAR));
    File->ReadAccess = (DesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_ACCESS)) ? TRUE : FALSE;
    File->WriteAccess = (DesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ACCESS)) ? TRUE : FALSE;
    {
        IO_STATE &S = Io();
        std::lock_guard<std::mutex> Guard(S.Lock);
        S.Files[File] = FILE_STATE{false};
    }
    KhObjectRegister(File, &ObpFileType.Host);

    Status = PnpFileOpening(Pdo);
    if (!NT_SUCCESS(Status)) {
        ObfDereferenceObject(File);
        return Status;
    }
    PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Pdo);
    PIRP Irp = AllocateUserIrp(Top, File, IRP_MJ_CREATE);
    if (Irp == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        IO_SECURITY_CONTEXT Security{};
        Security.DesiredAccess = DesiredAccess;
        PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
        Stack->Parameters.Create.SecurityContext = &Security;
        Stack->Parameters.Create.Options = (ULONG)FILE_OPEN << 24;
        Irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        KhProcessScope Scope(Process);
        Status = Request.Send(Top, Irp);
        IoFreeIrp(Irp);
    }
    ObfDereferenceObject(Top);
    if (NT_SUCCESS(Status)) {
        IO_STATE &S = Io();
        std::lock_guard<std::mutex> Guard(S.Lock);
        S.Files[File].Opened = true;
    } else {
        /* No CLEANUP or CLOSE for a create that failed. */
        PnpFileClosed(Pdo);
        ObfDereferenceObject(File);
        return Status;
    }
    Status = ObpInsertHandle(Process, File, DesiredAccess, FileHandle);
    if (!NT_SUCCESS(Status)) {
        KhProcessScope Scope(Process);
        FileLastHandleClosed(File);
        ObfDereferenceObject(File);
    }
    return Status;
}

NTSTATUS KhProcessDeviceIoControl(PEPROCESS Process, HANDLE FileHandle, ULONG IoControlCode, PVOID InputBuffer,
                                  ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                  ULONG *BytesReturned)
{
    if (BytesReturned != nullptr)
        *BytesReturned = 0;
    if (ObpIsKernelHandle(FileHandle))
        return STATUS_INVALID_HANDLE;
    USER_REQUEST Request(Process);
    if (!Request.Allowed())
        return STATUS_INVALID_HANDLE; /* its handles are being closed */
    PVOID Object = nullptr;
    NTSTATUS Status = ObpReferenceHandle(Process, FileHandle, &ObpFileType, &Object, nullptr);
    if (!NT_SUCCESS(Status))
        return Status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_INVALID_HANDLE : Status;
    auto File = (PFILE_OBJECT)Object;
    ULONG Method = METHOD_FROM_CTL_CODE(IoControlCode);
    if (Method == METHOD_IN_DIRECT || Method == METHOD_OUT_DIRECT) {
        ObfDereferenceObject(File);
        return STATUS_NOT_SUPPORTED;
    }
    KhProcessScope Scope(Process);
    /* The caller's buffers are probed before anything is allocated for
       them: lengths the caller does not have cost the kernel nothing. */
    if (Method == METHOD_BUFFERED && (!NT_SUCCESS(MmpProbeUserRange(InputBuffer, InputBufferLength, FALSE)) ||
                                      !NT_SUCCESS(MmpProbeUserRange(OutputBuffer, OutputBufferLength, TRUE)))) {
        ObfDereferenceObject(File);
        return STATUS_ACCESS_VIOLATION;
    }
    ULONG SystemBytes = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
    if (Method == METHOD_BUFFERED && SystemBytes > KH_BUFFERED_IO_MAX_BYTES) {
        ObfDereferenceObject(File);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(File->DeviceObject);
    PIRP Irp = AllocateUserIrp(Top, File, IRP_MJ_DEVICE_CONTROL);
    PVOID System = nullptr;
    if (Irp != nullptr && Method == METHOD_BUFFERED && SystemBytes != 0) {
        /* One system buffer for both directions, as the I/O manager does;
           the input is read from the process like a probed user buffer. A
           buffer the pool cannot give fails the request with
           STATUS_INSUFFICIENT_RESOURCES. */
        System = PoolAllocate(KH_POOL::NonPaged, SystemBytes, KH_TAG_BUFFER, KH_CALLER(), TRUE);
        if (System == nullptr) {
            IoFreeIrp(Irp);
            Irp = nullptr;
        } else if (InputBufferLength != 0 && !NT_SUCCESS(MmCopyFromUserAddress(System, InputBuffer, InputBufferLength))) {
            PoolFree(System, KH_TAG_BUFFER, TRUE, nullptr);
            IoFreeIrp(Irp);
            ObfDereferenceObject(Top);
            ObfDereferenceObject(File);
            return STATUS_ACCESS_VIOLATION;
        }
    }
    if (Irp == nullptr) {
        ObfDereferenceObject(Top);
        ObfDereferenceObject(File);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    Stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    Stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (Method == METHOD_BUFFERED) {
        Irp->AssociatedIrp.SystemBuffer = System;
        if (System != nullptr)
            Irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBufferLength != 0 ? IRP_INPUT_OPERATION : 0);
    } else {
        Stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    }
    Irp->UserBuffer = OutputBuffer;

    Status = Request.Send(Top, Irp);
    ULONG_PTR Information = Irp->IoStatus.Information;
    if (Method == METHOD_BUFFERED && !NT_ERROR(Status) && OutputBufferLength != 0 && Information != 0) {
        if (Information > OutputBufferLength) {
            VfReport(KH_VIOLATION::IrpBadInformation, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, nullptr, 0,
                     "IOCTL 0x%08X completed with Information %lu, larger than its output buffer of %u bytes",
                     IoControlCode, (unsigned long)Information, OutputBufferLength);
            Information = OutputBufferLength;
        }
        if (!NT_SUCCESS(MmCopyToUserAddress(OutputBuffer, System, Information)))
            Status = STATUS_ACCESS_VIOLATION;
    }
    if (BytesReturned != nullptr)
        *BytesReturned = (ULONG)Information;
    IoFreeIrp(Irp);
    ObfDereferenceObject(Top);
    ObfDereferenceObject(File);
    return Status;
}
