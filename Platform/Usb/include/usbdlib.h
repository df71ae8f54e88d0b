/*
 * usbdlib.h - URB size macros, URB build helpers and the descriptor parsing
 * and configuration-request routines of the usbd library.
 *
 * Kernel-mode header of the stand-in USB stack. The routines run at
 * PASSIVE_LEVEL in the caller's thread; the URB that
 * USBD_CreateConfigurationRequestEx returns comes from nonpaged pool with the
 * library's own tag and is released with ExFreePool.
 */
#pragma once

#include <usbdi.h>

/* Routines exported by the usbd library; drivers are built with hidden
 * visibility, so the import must say where the symbol lives. */
#define USBD_API extern "C" __attribute__((visibility("default")))

/* Pool tag of blocks the library allocates for its callers ("USBD"). */
#define USBD_POOL_TAG 'DBSU'

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor; /* NULL ends the list */
    PUSBD_INTERFACE_INFORMATION Interface;         /* set to the entry in the URB */
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16, "interface list entry is 16 bytes");

/* ---- Sizes of variable-length structures --------------------------------
 * Written in closed form so that zero counts do not wrap. */
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
    ((USHORT)(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + \
              (numEndpoints) * sizeof(USBD_PIPE_INFORMATION)))

#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    ((USHORT)(offsetof(struct _URB_SELECT_INTERFACE, Interface) + \
              GET_USBD_INTERFACE_SIZE(totalPipes)))

#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes) \
    ((USHORT)(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + \
              (totalInterfaces) * offsetof(USBD_INTERFACE_INFORMATION, Pipes) + \
              (totalPipes) * sizeof(USBD_PIPE_INFORMATION)))

/* Room for one descriptor more than asked for, as the stack has always sized it. */
#define GET_ISO_URB_SIZE(packets) \
    ((USHORT)(sizeof(struct _URB_ISOCH_TRANSFER) + \
              (packets) * sizeof(USBD_ISO_PACKET_DESCRIPTOR)))

static_assert(GET_USBD_INTERFACE_SIZE(2) == 24 + 24 * 2, "interface information size");
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(1) == 56 + 24, "select interface size");
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(1) == sizeof(struct _URB_SELECT_INTERFACE), "select interface, one pipe");
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(0, 0) == 40, "deconfigure request size");
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1) == sizeof(struct _URB_SELECT_CONFIGURATION), "select configuration size");
static_assert(GET_ISO_URB_SIZE(8) == 248, "iso URB of 8 packets is 152 + 12 x 8 bytes");

/* ---- URB build helpers -------------------------------------------------- */
FORCEINLINE VOID UsbBuildGetDescriptorRequest(PURB Urb, USHORT Length, UCHAR DescriptorType,
                                              UCHAR DescriptorIndex, USHORT LanguageId,
                                              PVOID TransferBuffer, PMDL TransferBufferMDL,
                                              ULONG TransferBufferLength, PURB Link)
{
    Urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    Urb->UrbHeader.Length = Length;
    Urb->UrbControlDescriptorRequest.TransferBufferLength = TransferBufferLength;
    Urb->UrbControlDescriptorRequest.TransferBufferMDL = TransferBufferMDL;
    Urb->UrbControlDescriptorRequest.TransferBuffer = TransferBuffer;
    Urb->UrbControlDescriptorRequest.DescriptorType = DescriptorType;
    Urb->UrbControlDescriptorRequest.Index = DescriptorIndex;
    Urb->UrbControlDescriptorRequest.LanguageId = LanguageId;
    Urb->UrbControlDescriptorRequest.UrbLink = Link;
}

FORCEINLINE VOID UsbBuildVendorRequest(PURB Urb, USHORT Function, USHORT Length,
                                       ULONG TransferFlags, UCHAR ReservedBits, UCHAR Request,
                                       USHORT Value, USHORT Index, PVOID TransferBuffer,
                                       PMDL TransferBufferMDL, ULONG TransferBufferLength,
                                       PURB Link)
{
    Urb->UrbHeader.Function = Function;
    Urb->UrbHeader.Length = Length;
    Urb->UrbControlVendorClassRequest.TransferBufferLength = TransferBufferLength;
    Urb->UrbControlVendorClassRequest.TransferBufferMDL = TransferBufferMDL;
    Urb->UrbControlVendorClassRequest.TransferBuffer = TransferBuffer;
    Urb->UrbControlVendorClassRequest.RequestTypeReservedBits = ReservedBits;
    Urb->UrbControlVendorClassRequest.Request = Request;
    Urb->UrbControlVendorClassRequest.Value = Value;
    Urb->UrbControlVendorClassRequest.Index = Index;
    Urb->UrbControlVendorClassRequest.TransferFlags = TransferFlags;
    Urb->UrbControlVendorClassRequest.UrbLink = Link;
}

FORCEINLINE VOID UsbBuildSelectConfigurationRequest(PURB Urb, USHORT Length,
                                                    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor)
{
    Urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    Urb->UrbHeader.Length = Length;
    Urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
}

FORCEINLINE VOID UsbBuildSelectInterfaceRequest(PURB Urb, USHORT Length,
                                                USBD_CONFIGURATION_HANDLE ConfigurationHandle,
                                                UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    Urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    Urb->UrbHeader.Length = Length;
    Urb->UrbSelectInterface.Interface.AlternateSetting = AlternateSetting;
    Urb->UrbSelectInterface.Interface.InterfaceNumber = InterfaceNumber;
    Urb->UrbSelectInterface.Interface.Length =
        (USHORT)(Length - offsetof(struct _URB_SELECT_INTERFACE, Interface));
    Urb->UrbSelectInterface.ConfigurationHandle = ConfigurationHandle;
}

/* ---- usbd library routines ----------------------------------------------
 * All three only read within wTotalLength (TotalLength) bytes of the given
 * descriptor and skip or stop at descriptors whose bLength is malformed. */

/* First interface descriptor at or after StartPosition that matches every
 * criterion that is not -1; NULL when none does. */
USBD_API PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass,
    LONG InterfaceSubClass, LONG InterfaceProtocol);

/* First descriptor of DescriptorType at or after StartPosition, within
 * TotalLength bytes of DescriptorBuffer; NULL when none. */
USBD_API PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(
    PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition, LONG DescriptorType);

/* Select-configuration URB for the interfaces of InterfaceList (ended by an
 * entry with a NULL InterfaceDescriptor); sets each entry's Interface to its
 * USBD_INTERFACE_INFORMATION inside the URB, with pipe MaximumTransferSize
 * USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE. NULL when the pool is exhausted or the
 * list is empty or too large for one URB. Free with ExFreePool. */
USBD_API PURB USBD_CreateConfigurationRequestEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
    PUSBD_INTERFACE_LIST_ENTRY InterfaceList);
