/*
 * usbd.cpp - the usbd library: descriptor parsing and the select-configuration
 * request builder that USB client drivers call.
 *
 * Kernel mode (libusbd, linked against the stand-in kernel); runs in the
 * caller's thread. Descriptors come from the device and may be malformed, so
 * every walk stays inside the length the caller vouches for (TotalLength or
 * wTotalLength) and stops at a descriptor whose bLength is below 2 or runs
 * past the end, where a naive walk would loop forever or read beyond the copy.
 */
#include <usbdlib.h>

namespace {

/* The descriptor at Position if its header and its whole bLength lie inside
 * [Begin, End); NULL otherwise. */
PUSB_COMMON_DESCRIPTOR DescriptorAt(PUCHAR Begin, PUCHAR End, PUCHAR Position)
{
    if ((ULONG_PTR)Position < (ULONG_PTR)Begin || (ULONG_PTR)Position >= (ULONG_PTR)End ||
        End - Position < (LONG_PTR)sizeof(USB_COMMON_DESCRIPTOR)) {
        return NULL;
    }
    PUSB_COMMON_DESCRIPTOR common = (PUSB_COMMON_DESCRIPTOR)Position;
    if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || common->bLength > End - Position) {
        return NULL;
    }
    return common;
}

BOOLEAN Matches(LONG Wanted, UCHAR Actual)
{
    return Wanted == -1 || Wanted == (LONG)Actual;
}

} // namespace

USBD_API PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                      PVOID StartPosition, LONG DescriptorType)
{
    if (DescriptorBuffer == NULL || StartPosition == NULL) {
        return NULL;
    }
    PUCHAR begin = (PUCHAR)DescriptorBuffer;
    PUCHAR end = begin + TotalLength;
    for (PUSB_COMMON_DESCRIPTOR common = DescriptorAt(begin, end, (PUCHAR)StartPosition);
         common != NULL;
         common = DescriptorAt(begin, end, (PUCHAR)common + common->bLength)) {
        if (common->bDescriptorType == DescriptorType) {
            return common;
        }
    }
    return NULL;
}

USBD_API PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass,
    LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == NULL) {
        return NULL;
    }
    const ULONG totalLength = ConfigurationDescriptor->wTotalLength;
    PVOID position = StartPosition;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR common = USBD_ParseDescriptors(ConfigurationDescriptor, totalLength,
                                                              position, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (common == NULL) {
            return NULL;
        }
        /* A truncated interface descriptor has no fields to compare: skip it. */
        if (common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            PUSB_INTERFACE_DESCRIPTOR candidate = (PUSB_INTERFACE_DESCRIPTOR)common;
            if (Matches(InterfaceNumber, candidate->bInterfaceNumber) &&
                Matches(AlternateSetting, candidate->bAlternateSetting) &&
                Matches(InterfaceClass, candidate->bInterfaceClass) &&
                Matches(InterfaceSubClass, candidate->bInterfaceSubClass) &&
                Matches(InterfaceProtocol, candidate->bInterfaceProtocol)) {
                return candidate;
            }
        }
        position = (PUCHAR)common + common->bLength;
    }
}

USBD_API PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (ConfigurationDescriptor == NULL || InterfaceList == NULL) {
        return NULL;
    }

    SIZE_T interfaces = 0;
    SIZE_T pipes = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != NULL; ++entry) {
        ++interfaces;
        pipes += entry->InterfaceDescriptor->bNumEndpoints;
    }
    /* The URB's Length field is 16 bits: a list that does not fit gets no URB
     * rather than one whose header understates its size. */
    const SIZE_T urbBytes = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
                            interfaces * offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                            pipes * sizeof(USBD_PIPE_INFORMATION);
    if (interfaces == 0 || urbBytes > 0xFFFF) {
        return NULL;
    }

    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, urbBytes, USBD_POOL_TAG);
    if (urb == NULL) {
        return NULL;
    }
    RtlZeroMemory(urb, urbBytes);

    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != NULL; ++entry) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        info->Length = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG pipe = 0; pipe < info->NumberOfPipes; ++pipe) {
            info->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[pipe].PipeFlags = 0;
        }
        entry->Interface = info;
        info = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)info + info->Length);
    }

    UsbBuildSelectConfigurationRequest(urb, (USHORT)urbBytes, ConfigurationDescriptor);
    return urb;
}
