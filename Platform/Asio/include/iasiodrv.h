/*
 * iasiodrv.h - IASIO, the COM interface of an ASIO driver: IUnknown's three
 * methods followed by the driver's in the published slot order. A host
 * creates the driver through the driver module's class factory and asks for
 * the driver's class id as the interface id. User mode; needs <windows.h>
 * and <asio.h> first.
 */
#pragma once

#include <unknwn.h>

#include "asio.h"

struct IASIO : public IUnknown {
    virtual ASIOBool init(void *sysHandle) = 0;
    virtual void getDriverName(char *name) = 0;
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char *string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG *numInputChannels, LONG *numOutputChannels) = 0;
    virtual ASIOError getLatencies(LONG *inputLatency, LONG *outputLatency) = 0;
    virtual ASIOError getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate *sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource *clocks, LONG *numSources) = 0;
    virtual ASIOError setClockSource(LONG reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo *info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks *callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void *opt) = 0;
    virtual ASIOError outputReady() = 0;
};
