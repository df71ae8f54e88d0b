/*
 * usb.h - USB request blocks (URBs) of the stand-in USB stack.
 *
 * Kernel-mode header. A URB is the request a client driver hands the bus with
 * IOCTL_INTERNAL_USB_SUBMIT_URB; drivers allocate URBs by the sizes below and
 * the bus reads and writes their fields, so every structure keeps the x64
 * Windows layout and its size and key offsets are asserted at the end.
 */
#pragma once

#include <wdm.h>
#include <usb200.h>

/* ---- USBD status codes --------------------------------------------------
 * Bits 31..30: 00 success, 01 pending, 1x error. */
typedef LONG USBD_STATUS;

/* The test is signed, so any value with bit 31 clear counts as success, pending included:
   USBD_STATUS_PENDING (0x40000000) is positive as a LONG and passes, while 0xC0000001 is negative
   and fails. */
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
/* The cast to ULONG keeps the shift from sign-extending, leaving just the top two bits; only the
   pattern 01 gives 1. For example 0x40000000 >> 30 is 1, but 0xC0000004 >> 30 is 3. */
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
/* Any value with bit 31 set is an error, whether its top bits are 10 or 11. */
#define USBD_ERROR(Status)   ((USBD_STATUS)(Status) < 0)

#define USBD_STATUS_SUCCESS                  ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING                  ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC                      ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_STALL_PID                ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING       ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_DATA_OVERRUN             ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN            ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN           ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_NOT_ACCESSED             ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_XACT_ERROR               ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_ENDPOINT_HALTED          ((USBD_STATUS)0xC0000030L)
/* These codes begin with 0x8 rather than 0xC; USBD_ERROR and USBD_SUCCESS test only bit 31, so
   they treat both groups alike. */
#define USBD_STATUS_INVALID_URB_FUNCTION     ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER        ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY               ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE      ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH             ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER     ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME          ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED     ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_NOT_SUPPORTED            ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES   ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED        ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL         ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND      ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_TIMEOUT                  ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE              ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED                 ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW   ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR             ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT      ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE    ((USBD_STATUS)0xC0050000L)
/* Short name used by our drivers for a packet the controller never touched. */
#define USBD_STATUS_NOT_ACCESSED_BY_HW       USBD_STATUS_ISO_NOT_ACCESSED_BY_HW

/* ---- URB function codes ------------------------------------------------- */
#define URB_FUNCTION_SELECT_CONFIGURATION            0x0000
#define URB_FUNCTION_SELECT_INTERFACE                0x0001
#define URB_FUNCTION_ABORT_PIPE                      0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER        0x0007
#define URB_FUNCTION_CONTROL_TRANSFER                0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER      0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                  0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      0x000B
#define URB_FUNCTION_VENDOR_DEVICE                   0x0017
#define URB_FUNCTION_VENDOR_INTERFACE                0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT                 0x0019
#define URB_FUNCTION_CLASS_DEVICE                    0x001A
#define URB_FUNCTION_CLASS_INTERFACE                 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                  0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER                     0x001F
#define URB_FUNCTION_VENDOR_OTHER                    0x0020
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT    0x0024
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE   0x0028
/* This is an alias with the same value, 0x001E, so a switch on Hdr.Function can take only one of
   the two names as a case label. */
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

/* ---- TransferFlags ------------------------------------------------------ */
#define USBD_TRANSFER_DIRECTION_OUT   0x00000000
/* Direction is bit 0 alone. OUT is zero, so testing flags against USBD_TRANSFER_DIRECTION_OUT with
   & is always false; compare USBD_TRANSFER_DIRECTION(flags) against it instead. */
#define USBD_TRANSFER_DIRECTION_IN    0x00000001
#define USBD_SHORT_TRANSFER_OK        0x00000002
#define USBD_START_ISO_TRANSFER_ASAP  0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER    0x00000008
/* This masks off every other flag, so the result is only 0 or 1; flags 0x3 (IN plus short OK) give
   1. */
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_IN)

/* One page: what the stack assumes a pipe moves per transfer unless told. */
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096

/* ---- Pipes and interfaces ---------------------------------------------- */
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

/* The values 0 to 3 match USB_ENDPOINT_TYPE_* in bits 1..0 of an endpoint's bmAttributes, in the
   same order. */
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

/* Layout: the USHORT and two UCHARs fill bytes 0..3, and the 4-byte enum fills 4..7. That puts the
   handle at 8 with no padding, MaximumTransferSize at 16 and PipeFlags at 20, for 24 bytes in all. */
typedef struct _USBD_PIPE_INFORMATION {
    /* Filled by the stack from the endpoint descriptor. */
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    /* Supplied by the client before a selection. */
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

/* Variable length: Length = 24 + 24 x NumberOfPipes (GET_USBD_INTERFACE_SIZE). */
typedef struct _USBD_INTERFACE_INFORMATION {
    /* This counts the 24 fixed bytes plus 24 per pipe, and inside a select-configuration URB it is
       also the step to the next packed entry. */
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    /* Filled by the stack. */
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    /* The handle lands at 8 because the eight one-byte and two-byte fields before it fill exactly
       8 bytes. */
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    /* This one-element array means sizeof includes one pipe (48 bytes). The real count is
       NumberOfPipes, and entries past the first exist only if the allocation covers Length. */
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

/* ---- URB structures ----------------------------------------------------- */
struct _URB;

struct _URB_HEADER {
    /* This covers variable tails too, such as the packed interfaces of a selection or the iso
       packet descriptors. */
    USHORT Length;            /* bytes of the whole URB */
    USHORT Function;          /* URB_FUNCTION_xxx */
    /* Status sits at 4, right after the two USHORTs. The device handle is then at 8 and UsbdFlags
       at 16, with 4 bytes of tail padding making the header 24 bytes. */
    USBD_STATUS Status;       /* set by the stack at completion */
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

/* Host-controller scratch that travels with transfer URBs. */
struct _URB_HCD_AREA {
    /* These are eight pointers, 64 bytes, spanning offsets 64..127 of every transfer URB. */
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    /* When this is NULL the request can stop before Interface:
       GET_SELECT_CONFIGURATION_REQUEST_SIZE(0, 0) is exactly 40, the offset asserted for
       Interface. */
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; /* NULL = unconfigure */
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;        /* returned */
    /* Further interfaces follow directly, each Length bytes after the one before; each adds 24
       bytes plus 24 per pipe to the URB. */
    USBD_INTERFACE_INFORMATION Interface;                 /* first of a packed list */
};

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    /* The size is 24 bytes of header, an 8-byte handle and a 4-byte ULONG, padded to 40 by pointer
       alignment. */
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;   /* in: buffer bytes; out: bytes the device sent */
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    /* Index at 130 and DescriptorType at 131 read together as a little-endian USHORT give
       DescriptorType << 8 | Index. That equals USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX and sits where
       the class request keeps Value. LanguageId at 132 likewise lines up with the class request's
       Index, the wIndex of the setup packet. */
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    /* TransferFlags is at 32, the same offset as in the isochronous transfer; here the descriptor
       request has Reserved0. */
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits; /* ORed into bmRequestType */
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

/* The three 4-byte fields leave no padding, so the descriptor is 12 bytes and entries of IsoPacket
   are 12 bytes apart. */
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;             /* in: byte offset of the packet in TransferBuffer */
    ULONG Length;             /* out: bytes moved (IN); the stack sets it */
    USBD_STATUS Status;       /* out */
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

/* Variable length: GET_ISO_URB_SIZE(packets). */
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    /* The HCD area ends at 128, so StartFrame takes the offset where the control requests keep
       RequestTypeReservedBits and Reserved1. */
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;         /* out: packets that failed */
    /* IsoPacket starts at 140, and the base struct already holds one descriptor, making it 152
       bytes. GET_ISO_URB_SIZE(8) is then 248 bytes, room for nine descriptors. */
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

/* Hdr is the first member of every variant, so UrbHeader.Function can be read before choosing one.
   The union is as large as its biggest member, the 152-byte isochronous base. */
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
} URB, *PURB;

/* ---- Layout checks (x64) ------------------------------------------------ */
static_assert(sizeof(USBD_PIPE_TYPE) == 4, "pipe type is a 32-bit enum");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information is 24 bytes");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4, "PipeType at 4");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8, "PipeHandle at 8");
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16, "MaximumTransferSize at 16");
/* This is the 24 bytes before Pipes plus the single pipe of Pipes[1]. */
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 24 + 24, "interface information: 24 + 24 per pipe");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8, "InterfaceHandle at 8");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16, "NumberOfPipes at 16");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "Pipes at 24");

static_assert(sizeof(struct _URB_HEADER) == 24, "URB header is 24 bytes");
static_assert(offsetof(struct _URB_HEADER, Status) == 4, "Hdr.Status at 4");
static_assert(sizeof(struct _URB_HCD_AREA) == 64, "HCD area is 64 bytes");

/* ConfigurationHandle follows the 24-byte header and the 8-byte descriptor pointer. */
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32, "ConfigurationHandle at 32");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40, "select configuration without interfaces is 40 bytes");
/* The 88 bytes are 40 before Interface plus one interface with one pipe (24 + 24). */
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 40 + 48, "select configuration with one one-pipe interface");
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32, "select interface: Interface at 32");
/* Interface at 32 plus its 24 fixed bytes gives the 56; the extra 24 is the one pipe in Pipes[1]. */
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 56 + 24, "select interface: 56 + 24 per endpoint");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request is 40 bytes");

static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36, "descriptor request length at 36");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == 40, "descriptor request buffer at 40");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130, "descriptor Index at 130");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132, "LanguageId at 132");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request is 136 bytes");

static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32, "class request flags at 32");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == 128, "RequestTypeReservedBits at 128");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130, "Value at 130");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132, "Index at 132");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "class request is 136 bytes");

static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "iso packet descriptor is 12 bytes");
/* PipeHandle at 24 takes the slot the control requests call Reserved. From 32 on, TransferFlags,
   TransferBufferLength, the buffer, the MDL, the link and the HCD area share offsets across the
   transfer URBs. */
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, PipeHandle) == 24, "iso PipeHandle at 24");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, TransferFlags) == 32, "iso TransferFlags at 32");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, StartFrame) == 128, "StartFrame at 128");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, NumberOfPackets) == 132, "NumberOfPackets at 132");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, ErrorCount) == 136, "ErrorCount at 136");
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140, "IsoPacket at 140");
/* 140 bytes up to IsoPacket plus one 12-byte descriptor make 152, already a multiple of the 8-byte
   alignment, so there is no tail padding. */
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152, "iso transfer base is 152 bytes");
