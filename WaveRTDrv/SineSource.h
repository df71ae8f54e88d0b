/*
 * SineSource.h - CSineSource, the test-tone generator a WaveRT stream
 * carries. A capture stream prepares it at creation (silent: frequency,
 * amplitude and phase 0, one frame of scratch memory) and frees it at
 * destruction; no path of the driver asks it for samples.
 *
 * Kernel mode, PASSIVE_LEVEL (creation and destruction of a stream).
 */
#pragma once

#include <wdm.h>

class CSineSource {
public:
    /* Keeps the tone's parameters and takes FrameBytes of scratch memory
     * (nonpaged, tag TNew); STATUS_INSUFFICIENT_RESOURCES without it. A
     * prepared source is freed first. */
    NTSTATUS Prepare(ULONG FrequencyHz, ULONG Amplitude, ULONG Phase, ULONG FrameBytes);
    /* Gives the scratch memory back; a source never prepared is left alone. */
    VOID Free();

private:
    ULONG m_FrequencyHz;
    ULONG m_Amplitude;
    ULONG m_Phase;
    ULONG m_FrameBytes;
    PVOID m_Scratch; /* one frame */
};
