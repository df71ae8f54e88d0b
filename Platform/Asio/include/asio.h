/*
 * asio.h - the published ASIO driver interface's types, as far as this
 * system uses them: sample positions and time stamps, channel, buffer and
 * clock records, the host's callbacks and the time record they receive,
 * the selectors of asioMessage and the error codes. User mode; needs
 * <windows.h> first.
 *
 * Layouts are those of the x64 Windows build of the interface: 'long' there
 * is 32 bits wide (LONG here, whatever the host's long is), and the
 * records are packed to 4 bytes, so a double after a 32-bit field is not
 * padded to 8. The static_asserts pin what a driver and its host share.
 */
#pragma once

#include <windef.h>

#pragma pack(push, 4)

typedef LONG ASIOBool;
enum {
    ASIOFalse = 0,
    ASIOTrue = 1
};

typedef LONG ASIOError;
/* Results of the driver's operations; the failures count up from -1000. */
enum {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0, /* future(): the selector is served */
    ASE_NotPresent = -1000,   /* no device, or none reachable */
    ASE_HWMalfunction,
    ASE_InvalidParameter,
    ASE_InvalidMode,          /* the request does not fit the state or the settings */
    ASE_SPNotAdvancing,
    ASE_NoClock,              /* a rate or clock that cannot be had */
    ASE_NoMemory
};
static_assert(ASE_InvalidParameter == -998 && ASE_InvalidMode == -997 && ASE_NoClock == -995 && ASE_NoMemory == -994,
              "published ASIO error codes");

typedef double ASIOSampleRate;

/* 64-bit counts split into two 32-bit halves. */
typedef struct ASIOSamples {
    ULONG hi;
    ULONG lo;
} ASIOSamples;

typedef struct ASIOTimeStamp {
    ULONG hi;
    ULONG lo;
} ASIOTimeStamp;

typedef LONG ASIOSampleType;
enum {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18, /* 32-bit little-endian integer samples */
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20
};

typedef struct ASIODriverInfo {
    LONG asioVersion;       /* in: the host's ASIO version */
    LONG driverVersion;     /* out */
    char name[32];          /* out */
    char errorMessage[124]; /* out: getErrorMessage's text when init failed */
    void *sysRef;           /* in: the host's main window */
} ASIODriverInfo;

typedef struct ASIOClockSource {
    LONG index;             /* passed to setClockSource */
    LONG associatedChannel; /* first channel of an associated group, -1 for none */
    LONG associatedGroup;   /* -1 for none */
    ASIOBool isCurrentSource;
    char name[32];
} ASIOClockSource;

typedef struct ASIOChannelInfo {
    LONG channel;           /* in: the channel index */
    ASIOBool isInput;       /* in */
    ASIOBool isActive;      /* out */
    LONG channelGroup;      /* out */
    ASIOSampleType type;    /* out */
    char name[32];          /* out */
} ASIOChannelInfo;

typedef struct ASIOBufferInfo {
    ASIOBool isInput;       /* in */
    LONG channelNum;        /* in: channel index of that direction */
    void *buffers[2];       /* out: the two halves the buffer switches hand over */
} ASIOBufferInfo;

/* AsioTimeInfo.flags */
enum AsioTimeInfoFlags {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5
};

typedef struct AsioTimeInfo {
    double speed;                 /* 1.0 = nominal */
    ASIOTimeStamp systemTime;     /* nanoseconds of the system clock at the switch */
    ASIOSamples samplePosition;   /* frames since start */
    ASIOSampleRate sampleRate;
    ULONG flags;                  /* AsioTimeInfoFlags */
    char reserved[12];
} AsioTimeInfo;

/* ASIOTimeCode.flags */
enum ASIOTimeCodeFlags {
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    kTcSpeedValid = 1 << 8
};

typedef struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags;                  /* ASIOTimeCodeFlags */
    char future[64];
} ASIOTimeCode;

typedef struct ASIOTime {
    LONG reserved[4];
    struct AsioTimeInfo timeInfo;
    struct ASIOTimeCode timeCode;
} ASIOTime;

/* The host's side, handed to createBuffers. */
typedef struct ASIOCallbacks {
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    LONG (*asioMessage)(LONG selector, LONG value, void *message, double *opt);
    ASIOTime *(*bufferSwitchTimeInfo)(ASIOTime *params, LONG doubleBufferIndex, ASIOBool directProcess);
} ASIOCallbacks;

/* Selectors of asioMessage, in their published order from 1. */
enum {
    kAsioSelectorSupported = 1, /* value: another selector; 1 back when the host knows it */
    kAsioEngineVersion,
    kAsioResetRequest,          /* the host is to tear its buffers down and make them anew */
    kAsioBufferSizeChange,      /* value: the device's new period in frames */
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,      /* 1 back: the host wants bufferSwitchTimeInfo */
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor
};
static_assert(kAsioResetRequest == 3 && kAsioBufferSizeChange == 4 && kAsioSupportsTimeInfo == 7,
              "published asioMessage selectors");

#pragma pack(pop)

static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8, "x64 ASIOSamples, ASIOTimeStamp");
static_assert(sizeof(ASIODriverInfo) == 172 && offsetof(ASIODriverInfo, errorMessage) == 40 &&
                  offsetof(ASIODriverInfo, sysRef) == 164,
              "x64 ASIODriverInfo");
static_assert(sizeof(ASIOClockSource) == 48, "x64 ASIOClockSource");
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, name) == 20, "x64 ASIOChannelInfo");
static_assert(sizeof(ASIOBufferInfo) == 24 && offsetof(ASIOBufferInfo, buffers) == 8, "x64 ASIOBufferInfo");
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, flags) == 32, "x64 AsioTimeInfo");
static_assert(sizeof(ASIOTimeCode) == 84 && offsetof(ASIOTimeCode, flags) == 16, "x64 ASIOTimeCode");
static_assert(sizeof(ASIOTime) == 148 && offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64,
              "x64 ASIOTime");
static_assert(sizeof(ASIOCallbacks) == 32, "x64 ASIOCallbacks");
