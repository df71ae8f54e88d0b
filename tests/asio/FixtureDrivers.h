/*
 * FixtureDrivers.h - the kernel side that TavikAsio's machine tests share:
 * the stand-in for TavikWDM's private control interface that records the
 * notices it receives (the pass-through driver of the tests with a device
 * control of its own), and the kernel checks at the start and end of a
 * test machine.
 *
 * Kernel-mode test code (wdm.h), linked into the test programs.
 */
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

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
