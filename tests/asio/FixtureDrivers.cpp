/*
 * FixtureDrivers.cpp - TavikWDM's notice stand-in and the kernel checks of
 * TavikAsio's machine tests (see FixtureDrivers.h).
 * Kernel-mode test code on the stand-in kernel.
 */
#include "FixtureDrivers.h"

#include <KernelHost.h>

#include <PassDriver.h>

#include <TavikWaveRt.h>

#include <string.h>

WAVERT_NOTICE_RECORDER WaveRtNoticeRecorder = nullptr;

namespace {

/* TavikWDM's private interface: every request is recorded and succeeds with
   the block going back as it came, as TavikWDM answers. */
NTSTATUS DispatchWaveRtNotice(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_WAVERT_CONTROL_REQUEST ||
        Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(CONTROL_REQUEST)) {
        return PassComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    const auto *Block = static_cast<const UCHAR *>(Irp->AssociatedIrp.SystemBuffer);
    CONTROL_REQUEST Request;
    memcpy(&Request, Block, sizeof(Request));
    ULONG Rates[2];
    memcpy(Rates, Block + WAVERT_CONTROL_NEW_RATE_OFFSET, sizeof(Rates));
    if (WaveRtNoticeRecorder != nullptr) {
        WaveRtNoticeRecorder(Request.Category, Request.Command, Rates[0], Rates[1]);
    }
    return PassComplete(Irp, STATUS_SUCCESS, Stack->Parameters.DeviceIoControl.OutputBufferLength);
}

/* TavikWDM's reference string, whose L"..." is 32-bit in this unit (a test
   unit keeps the C library's wchar_t; WCHAR is char16_t here). */
template <size_t N> struct HOST_WIDE_TEXT {
    WCHAR Text[N];
    constexpr HOST_WIDE_TEXT(const wchar_t (&Literal)[N]) : Text{}
    {
        for (size_t I = 0; I < N; I++)
            Text[I] = static_cast<WCHAR>(Literal[I]);
    }
};
constexpr HOST_WIDE_TEXT kReferenceString(WAVERT_CONTROL_REFERENCE_STRING);

constexpr PASS_DRIVER_OPTIONS kWaveRtNotice = {
    .Flags = DO_BUFFERED_IO,
    .InterfaceClass = &GUID_DEVINTERFACE_WAVERT_CONTROL,
    .ReferenceString = kReferenceString.Text,
    .DeviceControl = DispatchWaveRtNotice,
};

} // namespace

NTSTATUS WaveRtNoticeFixtureDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    return PassDriverInitialize(Driver, &kWaveRtNotice);
}

void StartKernelChecks()
{
    KhReset();
    KhVerifierSetMode(KH_VERIFIER_MODE::Record);
}

std::vector<std::string> FinishKernelChecks(const char *context)
{
    KhPoolCheckLeaks({}, context);
    std::vector<std::string> reports;
    for (const KH_VIOLATION_RECORD &record : KhVerifierViolations())
        reports.push_back(std::string(KhViolationName(record.Kind)) + ": " + record.Report);
    KhReset();
    return reports;
}
