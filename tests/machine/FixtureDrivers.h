/*
 * FixtureDrivers.h - two small WDM drivers that exist only in the machine
 * tests: FixBus, the function driver of a root device and the bus driver of
 * the child PDOs it reports, and FixFunc, the function driver bound to those
 * children. Both write what they see to one log, so a test can check the
 * order in which the PnP, power and I/O managers reach them.
 */
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

/* {5B0D3C3E-6A43-4F2B-9E8A-6F0B1E52C001} device interface of FixFunc (reference string "Ref"). */
DEFINE_GUID(GUID_FIXTURE_INTERFACE, 0x5B0D3C3E, 0x6A43, 0x4F2B, 0x9E, 0x8A, 0x6F, 0x0B, 0x1E, 0x52, 0xC0, 0x01);
/* {5B0D3C3E-6A43-4F2B-9E8A-6F0B1E52C002} direct-call interface a FixBus child answers. */
DEFINE_GUID(GUID_FIXTURE_BUS_INTERFACE, 0x5B0D3C3E, 0x6A43, 0x4F2B, 0x9E, 0x8A, 0x6F, 0x0B, 0x1E, 0x52, 0xC0, 0x02);

typedef ULONG FIXTURE_CHILD_INDEX(PVOID Context);

typedef struct _FIXTURE_BUS_INTERFACE {
    INTERFACE Header;
    FIXTURE_CHILD_INDEX *ChildIndex;
} FIXTURE_BUS_INTERFACE, *PFIXTURE_BUS_INTERFACE;

#define FIXTURE_BUS_HARDWARE_ID u"ROOT\\FIXBUS"
#define FIXTURE_CHILD_COMPATIBLE_ID u"FIXBUS\\Child" /* children: hardware ID FIXBUS\Child_NN */

/* Device controls of FixFunc. */
#define IOCTL_FIX_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Output = the input reversed; Information = the input length. */
#define IOCTL_FIX_FAIL CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Fills the whole output with 0xEE, then STATUS_INVALID_PARAMETER with Information = output length. */
#define IOCTL_FIX_PEND CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Pends; completed with STATUS_DELETE_PENDING at surprise removal. */
#define IOCTL_FIX_MAP CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* In: ULONG bytes. Allocates that much nonpaged pool and maps it into the
   caller. Out: FIXTURE_MAPPING. */
#define IOCTL_FIX_UNMAP CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Unmaps in the caller's context and frees the block. */
#define IOCTL_FIX_FILL CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* In: one byte; the kernel fills the mapped block with it. Out: the block's first byte. */
#define IOCTL_FIX_REFERENCE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* In: FIXTURE_REFERENCE. ObReferenceObjectByHandle(UserMode); an event
   asked for with its type is set. Returns the reference's status. */

typedef struct _FIXTURE_MAPPING {
    ULONG64 UserAddress;
    ULONG64 KernelAddress;
} FIXTURE_MAPPING;

typedef struct _FIXTURE_REFERENCE {
    ULONG64 Handle;
    ULONG AsEvent; /* 1: ask for *ExEventObjectType; 0: any type */
    ULONG Reserved;
} FIXTURE_REFERENCE;

/* What a test asks of the fixtures (0: nobody). */
struct FIXTURE_CONFIG {
    ULONG Children = 2;             /* PDOs FixBus reports at its start */
    ULONG FailStartChild = 0;       /* FixFunc fails IRP_MN_START_DEVICE of this child */
    ULONG VetoQueryStopChild = 0;   /* FixFunc fails IRP_MN_QUERY_STOP_DEVICE */
    ULONG VetoQueryRemoveChild = 0; /* FixFunc fails IRP_MN_QUERY_REMOVE_DEVICE */
    ULONG VetoQueryPowerChild = 0;  /* the child PDO fails a system IRP_MN_QUERY_POWER */
};

extern FIXTURE_CONFIG FixtureConfig;

DRIVER_INITIALIZE FixBusDriverEntry;
DRIVER_INITIALIZE FixFuncDriverEntry;

/* Clears the log and the configuration. */
void FixtureReset();
void FixtureLog(const char *Format, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> FixtureLogLines();
/* The lines that start with Prefix, in order. */
std::vector<std::string> FixtureLogFor(const std::string &Prefix);
const char *FixtureMinorName(UCHAR MinorFunction);
/* Text of a power IRP: "SET_POWER S3", "QUERY_POWER D0" ... */
std::string FixturePowerText(PIO_STACK_LOCATION Stack);

/* FixBus stops reporting a child and asks the PnP manager to enumerate. */
void FixBusUnplugChild(ULONG Index);
/* StartCount FixFunc read from and wrote to its driver key at its last start. */
ULONG FixFuncStartCount(ULONG Index);
