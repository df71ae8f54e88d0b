/*
 * TavikPanelCommand.h - the PanelCommand: TavikPan's notice to TavikAsio
 * that the sample rate or the buffer size changed, one per connection to
 * TavikAsio's named pipe, no reply.
 *
 * Contract header: include <windows.h> first. A command is exactly 20
 * bytes: the text (two command letters and a decimal value, or "END"), its
 * NUL, then zero bytes. TavikAsio serves the pipe with one instance and
 * acts only on messages of exactly 20 bytes.
 */
#pragma once

#define PANEL_COMMAND_PIPE_NAME "\\\\.\\rbrj\\BpabfDptz005"

#define PANEL_COMMAND_BYTES 20u
#define PANEL_COMMAND_MAX_TEXT (PANEL_COMMAND_BYTES - 1u)

/* Command letters at bytes 0-1 (0-2 for END); the value follows at byte 2. */
#define PANEL_COMMAND_SAMPLE_RATE "sr" /* sr48000: the device now runs at 48000 Hz */
#define PANEL_COMMAND_LATENCY     "lc" /* lc256: the device's period is now 256 frames */
#define PANEL_COMMAND_END         "END" /* the pipe server ends */

typedef struct _PANEL_COMMAND {
    CHAR Text[PANEL_COMMAND_BYTES];
} PANEL_COMMAND, *PPANEL_COMMAND;

static_assert(sizeof(PANEL_COMMAND) == 20, "PanelCommand is 20 bytes");
