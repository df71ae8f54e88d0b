/*
 * UsbRequests.h - TavikDRV's requests on the device's default control pipe:
 * the synchronous URB submission, descriptor reads, configuration and
 * alternate-setting selection, pipe reset and the audio-class SET_CUR
 * requests.
 *
 * Kernel mode, PASSIVE_LEVEL only: every routine blocks until the device
 * answers. Callers are the engine's bring-up, control and stream start and
 * stop paths, which never run these selections while streams are submitted.
 */
#pragma once

#include "Engine.h"

#include <usbdi.h>

/* Recipients of GetDescriptor. */
#define DESCRIPTOR_RECIPIENT_DEVICE    0u
#define DESCRIPTOR_RECIPIENT_INTERFACE 1u
#define DESCRIPTOR_RECIPIENT_ENDPOINT  2u

#define DESCRIPTOR_RETRIES 2u /* three attempts */

/* What the bring-up compares the manufacturer and product strings with. */
#define DEVICE_VENDOR_STRING L"ZEL"

/* Audio-class addressing of the instrument's controls. */
#define AUDIO_REQUEST_SET_CUR          0x01
#define AUDIO_FEATURE_UNIT_INDEX       0x0A01 /* entity 10, interface 1 */
#define AUDIO_EXTENSION_UNIT_INDEX     0x0E01 /* entity 14, interface 1 */
#define AUDIO_MUTE_CONTROL_VALUE       0x0100 /* MUTE_CONTROL, master channel */
#define AUDIO_VOLUME_CONTROL_VALUE     0x0200 /* VOLUME_CONTROL + channel (1 or 2) */
#define AUDIO_UNIT14_CONTROL_VALUE     0x0100 /* control 1, channel 0 */
#define AUDIO_SAMPLING_FREQ_VALUE      0x0100 /* SAMPLING_FREQ_CONTROL */
#define AUDIO_OUT_ENDPOINT             0x03
#define AUDIO_IN_ENDPOINT              0x82
#define AUDIO_INTERFACE_REQUEST_BITS   0x01 /* with URB_FUNCTION_CLASS_INTERFACE: bmRequestType 0x21 */
#define AUDIO_ENDPOINT_REQUEST_BITS    0x00 /* with URB_FUNCTION_CLASS_ENDPOINT: bmRequestType 0x22 */

NTSTATUS SubmitUrbSynchronous(PUSB_AUDIO_ENGINE Engine, PURB Urb, ULONG IoControlCode);

/* On success *Buffer is a Zel5 block of exactly Length bytes that the
 * caller frees; on failure it is null. */
NTSTATUS GetDescriptor(PUSB_AUDIO_ENGINE Engine, UCHAR Recipient, UCHAR DescriptorType, UCHAR DescriptorIndex,
                       USHORT LanguageId, ULONG Retries, ULONG Length, PVOID *Buffer);

/* *Match = 1 when string descriptor Index equals Text ignoring case (whole
 * strings), else 0; unwritten when the string cannot be read. */
NTSTATUS CheckStringDescriptor(PUSB_AUDIO_ENGINE Engine, UCHAR Index, PULONG Match, PCWSTR Text);

NTSTATUS SelectConfiguration(PUSB_AUDIO_ENGINE Engine);
NTSTATUS SelectAlternateSetting(PUSB_AUDIO_ENGINE Engine, UCHAR InterfaceNumber, UCHAR AlternateSetting);
NTSTATUS ResetPipe(PUSB_AUDIO_ENGINE Engine, USBD_PIPE_HANDLE PipeHandle);

/* Puts the device in the unconfigured state (the request's status is
 * ignored) and releases the interface copies and the pipe list. */
VOID DeconfigureDevice(PUSB_AUDIO_ENGINE Engine);

/* Entity selector 0 addresses entity 10, any other entity 14. With the mute
 * flag the value is the mute (non-zero = muted); without it the volume of
 * channel index 0 or 1, sent high-order byte first. */
NTSTATUS SetFeatureUnitControl(PUSB_AUDIO_ENGINE Engine, ULONG EntitySelector, LONG Value, ULONG ChannelIndex,
                               BOOLEAN Mute);
NTSTATUS SetUnit14Request(PUSB_AUDIO_ENGINE Engine, UCHAR Value);
NTSTATUS SetSampleRateRequest(PUSB_AUDIO_ENGINE Engine, ULONG RateHz);

/* The descriptor steps of first bring-up: device descriptor, configuration
 * descriptor, the manufacturer and product string checks, and the
 * configuration selection. Any failing step ends it with that status. */
NTSTATUS EngineConfigureDevice(PUSB_AUDIO_ENGINE Engine);
