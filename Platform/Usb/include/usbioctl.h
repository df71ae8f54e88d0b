/*
 * usbioctl.h - internal device-control codes of the stand-in USB stack.
 *
 * Kernel-mode header. A client driver sends these in an
 * IRP_MJ_INTERNAL_DEVICE_CONTROL request to the device below it, with the URB
 * in Parameters.Others.Argument1.
 */
#pragma once

#include <usb.h>

#define USB_SUBMIT_URB 0

#define IOCTL_INTERNAL_USB_SUBMIT_URB \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003, "submit-URB control code");
