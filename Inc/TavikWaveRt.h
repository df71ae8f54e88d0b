/*
 * TavikWaveRt.h - TavikWDM's private control contract: the device interface
 * GUID_DEVINTERFACE_WAVERT_CONTROL and IOCTL_WAVERT_CONTROL_REQUEST, through
 * which TavikAsio and TavikPan announce a sample-rate change.
 *
 * Contract header: include <wdm.h> (kernel mode) or <windows.h> (user mode)
 * first. The buffer is a 128-byte ControlRequest (TavikControl.h), sent as
 * input and output. TavikWDM reads only Category and Command; every request
 * completes with success and nothing copied back, so the block returns to
 * the sender as it was sent. A block shorter than Command's end is refused
 * with STATUS_INVALID_PARAMETER.
 */
#pragma once

#include "TavikControl.h"

/* {9393B07E-5A66-43D2-BECE-5A0F33F197B9}: registered on TavikWDM's physical
 * device object with the reference string below. */
DEFINE_GUID(GUID_DEVINTERFACE_WAVERT_CONTROL, 0x9393B07E, 0x5A66, 0x43D2, 0xBE, 0xCE, 0x5A, 0x0F, 0x33, 0xF1, 0x97,
            0xB9);

/* Opening the interface's path arrives as a create for "\" + this name. */
#define WAVERT_CONTROL_REFERENCE_STRING L"TavikZELPortClassRefName"

#define IOCTL_WAVERT_CONTROL_REQUEST CTL_CODE(FILE_DEVICE_TAVIK_CONTROL, 0xEEA, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_WAVERT_CONTROL_REQUEST == 0x002A3BA8, "the one control code TavikWDM serves itself");

/* Category (+0x00) and commands (+0x08). */
#define WAVERT_CONTROL_CATEGORY      1u
#define WAVERT_CONTROL_RATE_CHANGING 15u /* before the rate request; no effect */
#define WAVERT_CONTROL_RATE_CHANGED  16u /* after it; the wave filters' formats are announced as changed */

/* Fields the senders fill; TavikWDM does not read them (it asks TavikDRV for
 * the rate itself). */
#define WAVERT_CONTROL_NEW_RATE_OFFSET 0x44u /* u32 Hz */
#define WAVERT_CONTROL_OLD_RATE_OFFSET 0x48u /* u32 Hz; 0 with RATE_CHANGED */

/* The bytes of the block the server reads: Category and Command. */
#define WAVERT_CONTROL_MINIMUM_BYTES (FIELD_OFFSET(CONTROL_REQUEST, Command) + sizeof(ULONG))
static_assert(WAVERT_CONTROL_MINIMUM_BYTES == 12, "Category and Command end at byte 12");
