/*
 * FixtureDrivers.h - the kernel side that TavikAsio's machine tests share:
 * the FDO of a fixture function driver on a root device (attach, register
 * and enable one device interface, pass PnP and power down), the stand-in
 * for TavikWDM's private control interface that records the notices it
 * receives, and the kernel checks at the start and end of a test machine.
 *
 * Kernel-mode test code (wdm.h), linked into the test programs.
 */
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

/* The start of every fixture FDO's extension. */
struct FIXTURE_FDO {
    PDEVICE_OBJECT Lower;
    UNICODE_STRING InterfaceLink;
    int Index; /* the fixture's devices, in the order they were added */
};

FIXTURE_FDO *FixtureFdo(PDEVICE_OBJECT Device);
NTSTATUS FixtureComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
/* AddDevice of a fixture: an FDO with ExtensionBytes (at least a
   FIXTURE_FDO) over the PDO, registering the interface class. */
NTSTATUS FixtureAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo, const GUID *InterfaceClass,
                          PUNICODE_STRING Reference, ULONG ExtensionBytes, int Index);
/* The dispatch routines all fixtures share (PnP, power, create, close and
   cleanup succeeding); a driver then sets its own device control. */
void FixtureSetDispatch(PDRIVER_OBJECT Driver);

/* Called in the sender's thread for every request TavikWDM's stand-in
   receives: category, command and the two rate fields (+0x44 new, +0x48
   old). */
typedef void (*WAVERT_NOTICE_RECORDER)(ULONG Category, ULONG Command, ULONG NewRate, ULONG OldRate);
extern WAVERT_NOTICE_RECORDER WaveRtNoticeRecorder;
DRIVER_INITIALIZE WaveRtNoticeFixtureDriverEntry;
inline constexpr const char16_t *kWaveRtNoticeFixtureId = u"ROOT\\TAVIKWRTFIX";

/* The kernel reset with the verifier recording, and at the end the leak
   check and the verifier's reports (then the kernel is reset again). */
void StartKernelChecks();
std::vector<std::string> FinishKernelChecks(const char *context);
