/*
 * SineSource.cpp - the test-tone generator of a WaveRT stream (SineSource.h).
 *
 * Kernel mode, PASSIVE_LEVEL.
 */
#include "SineSource.h"

#include "WaveCommon.h"

NTSTATUS CSineSource::Prepare(ULONG FrequencyHz, ULONG Amplitude, ULONG Phase, ULONG FrameBytes)
{
    PAGED_CODE();
    // Releases any scratch memory from an earlier Prepare, so preparing twice never holds two
    // blocks.
    Free();
    // A FrameBytes of 0 still takes and zeroes one byte, so success always leaves m_Scratch
    // non-null while m_FrameBytes keeps the 0.
    m_Scratch = ExAllocatePoolWithTag(NonPagedPoolNx, FrameBytes != 0 ? FrameBytes : 1, POOL_TAG_SINE_SOURCE);
    if (m_Scratch == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_Scratch, FrameBytes != 0 ? FrameBytes : 1);
    m_FrequencyHz = FrequencyHz;
    m_Amplitude = Amplitude;
    m_Phase = Phase;
    m_FrameBytes = FrameBytes;
    return STATUS_SUCCESS;
}

VOID CSineSource::Free()
{
    if (m_Scratch != nullptr) {
        ExFreePoolWithTag(m_Scratch, POOL_TAG_SINE_SOURCE);
        m_Scratch = nullptr;
    }
    m_FrequencyHz = m_Amplitude = m_Phase = m_FrameBytes = 0;
}
