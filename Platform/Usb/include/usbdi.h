/*
 * usbdi.h - the USB driver interface a client driver compiles against: the
 * URB layouts (usb.h) and the internal control codes (usbioctl.h).
 *
 * Kernel-mode header of the stand-in USB stack.
 */
#pragma once

#include <usb.h>
#include <usbioctl.h>
