/*
 * Trace.h - TavikDRV's one trace macro.
 *
 * Kernel mode, any IRQL. Every line goes through DbgPrintEx under the audio
 * component, so the stand-in routes it to the log and to the capture buffer
 * that tests read. Texts that the driver's design fixes are printed as they
 * stand; the driver's own diagnostics carry the "TavikDRV: " prefix.
 *
 * What a tool counts on (TavikEvents.h) is written as a structured event as
 * well, beside the trace that tells a person the same.
 */
#pragma once

#include <wdm.h>

#include "TavikEvents.h"

#define DRV_TRACE(Level, Format, ...) \
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, (Level), "TavikDRV: " Format __VA_OPT__(, ) __VA_ARGS__)

#define DRV_TRACE_ERROR   DPFLTR_ERROR_LEVEL
#define DRV_TRACE_WARNING DPFLTR_WARNING_LEVEL
#define DRV_TRACE_INFO    DPFLTR_INFO_LEVEL

/* TavikDRV's provider, registered from DriverEntry to unload (0 while it is
 * not). Any IRQL; an event that cannot be written is dropped. */
extern REGHANDLE DrvEventHandle;
VOID DrvWriteEvent(USHORT EventId, UCHAR Level, const ULONG *Fields, ULONG FieldCount);
