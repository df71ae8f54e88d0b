/*
 * Trace.h - TavikDRV's one trace macro.
 *
 * Kernel mode, any IRQL. Every line goes through DbgPrintEx under the audio
 * component, so the stand-in routes it to the log and to the capture buffer
 * that tests read. Texts that the driver's design fixes are printed as they
 * stand; the driver's own diagnostics carry the "TavikDRV: " prefix.
 */
#pragma once

#include <wdm.h>

#define DRV_TRACE(Level, Format, ...) \
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, (Level), "TavikDRV: " Format __VA_OPT__(, ) __VA_ARGS__)

#define DRV_TRACE_ERROR   DPFLTR_ERROR_LEVEL
#define DRV_TRACE_WARNING DPFLTR_WARNING_LEVEL
#define DRV_TRACE_INFO    DPFLTR_INFO_LEVEL
