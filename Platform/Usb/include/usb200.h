/*
 * usb200.h - USB 2.0 wire structures: standard descriptors, the setup packet
 * and the standard request codes.
 *
 * Kernel-mode header of the stand-in USB stack. Everything here is the byte
 * layout the device puts on the wire, so every structure is packed and its
 * size is checked below; drivers overlay these structures on descriptor
 * copies they read from the device.
 */
#pragma once

#include <ntdef.h>

/* Descriptor types (wValue high byte of GET_DESCRIPTOR). */
#define USB_DEVICE_DESCRIPTOR_TYPE           0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE    0x02
#define USB_STRING_DESCRIPTOR_TYPE           0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE        0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE         0x05

#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

/* Standard requests (bRequest). */
#define USB_REQUEST_GET_STATUS         0x00
#define USB_REQUEST_CLEAR_FEATURE      0x01
#define USB_REQUEST_SET_FEATURE        0x03
#define USB_REQUEST_SET_ADDRESS        0x05
#define USB_REQUEST_GET_DESCRIPTOR     0x06
#define USB_REQUEST_SET_DESCRIPTOR     0x07
#define USB_REQUEST_GET_CONFIGURATION  0x08
#define USB_REQUEST_SET_CONFIGURATION  0x09
#define USB_REQUEST_GET_INTERFACE      0x0A
#define USB_REQUEST_SET_INTERFACE      0x0B

#define USB_FEATURE_ENDPOINT_STALL     0x0000

/* bmAttributes of an endpoint descriptor, bits 1..0. */
#define USB_ENDPOINT_TYPE_MASK         0x03
#define USB_ENDPOINT_TYPE_CONTROL      0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS  0x01
#define USB_ENDPOINT_TYPE_BULK         0x02
#define USB_ENDPOINT_TYPE_INTERRUPT    0x03

#define USB_ENDPOINT_DIRECTION_MASK    0x80
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr)  ((addr) & USB_ENDPOINT_DIRECTION_MASK)
#define USB_ENDPOINT_ADDRESS_MASK      0x0F

/* Device class codes carried in interface descriptors. */
#define USB_DEVICE_CLASS_AUDIO         0x01

#pragma pack(push, 1)

typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;      /* this descriptor and everything that follows it */
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;           /* units of 2 mA */
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

/* Audio-class endpoints append bRefresh and bSynchAddress (bLength 9); the
 * common part below is what every endpoint descriptor starts with. */
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];         /* UTF-16LE, not terminated; bLength - 2 bytes */
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

/* The eight bytes of a SETUP transaction. */
typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;

#pragma pack(pop)

static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2, "common descriptor header");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor is 18 bytes");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8, "idVendor at 8");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iManufacturer) == 14, "iManufacturer at 14");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iProduct) == 15, "iProduct at 15");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor is 9 bytes");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2, "wTotalLength at 2");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces) == 4, "bNumInterfaces at 4");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor is 9 bytes");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4, "bNumEndpoints at 4");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor is 7 bytes");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4, "wMaxPacketSize at 4");
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4, "string descriptor header + one unit");
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8, "setup packet is 8 bytes");
