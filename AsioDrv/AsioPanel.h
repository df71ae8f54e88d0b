/*
 * AsioPanel.h - TavikAsio's ties to TavikPan: the named-pipe server that
 * takes the panel's PanelCommand notices (sample rate, buffer size) and asks
 * the host to reset, the hidden window that hears of device removal, and
 * the control-panel request that raises or starts the panel.
 *
 * Every process that has TavikAsio loaded serves the panel's pipe, each
 * with instances of its own (the name allows any number), and keeps an
 * instance listening while it handles a command, so the panel's one try
 * finds one free. A command must reach the process that streams, wherever
 * the panel's connection lands: that process alone serves a second pipe,
 * STREAM_COMMAND_PIPE_NAME, while its stream runs, and a process that does
 * not stream passes each command on to it before acting on the command
 * itself (its own host, if it has buffers, hears it too).
 *
 * User mode. The pipe servers run on threads of their own at
 * THREAD_PRIORITY_LOWEST and act on NotifiedDriver() (stop, the hardware
 * layer) under the driver lock, then call the host's callbacks after they
 * have released it. The listener window belongs to the thread that called
 * init; its notices arrive while that thread dispatches messages.
 */
#pragma once

#include <windows.h>

#include <dbt.h>

/* The pipe-server thread: set when started, cleared only at process
   detach. */
extern HANDLE volatile pipeServerThread;
/* The pipe instance the server thread serves. */
extern HANDLE volatile pipeHandle;
extern HWND listenerWindow;
extern UINT_PTR listenerTimer;
extern HDEVNOTIFY listenerNotification;

#define LISTENER_WINDOW_CLASS "ZELASIODeviceListener"
#define LISTENER_TIMER_ID 4711
#define LISTENER_TIMER_MS 500
#define PANEL_WINDOW_CLASS "TavikPan Class"
#define PANEL_PROGRAM "TavikPan.exe"
#define PANEL_ARGUMENTS "/TOFRONT"
/* Served by the process that streams, while it streams. */
#define STREAM_COMMAND_PIPE_NAME PANEL_COMMAND_PIPE_NAME "Stream"
/* Where the stream's pipe server waits while its process does not stream,
   followed by the server thread's id: a start wakes it there. */
#define STREAM_IDLE_PIPE_PREFIX PANEL_COMMAND_PIPE_NAME "Idle"

/* CreateThread with a 4096-byte stack at THREAD_PRIORITY_LOWEST. */
HANDLE startWorkerThread(LPTHREAD_START_ROUTINE procedure, LPVOID parameter);
/* Starts the pipe server (and the stream's, which waits for a stream);
   FALSE when its thread could not be made. */
BOOL startPipeServer();
DWORD WINAPI pipeServerThreadProc(LPVOID parameter);
DWORD WINAPI streamPipeThreadProc(LPVOID parameter);
/* Acts on one message of the pipe; FALSE when it was "END". relayed: the
   process that streams took the command and changes the device itself;
   this one only tells its own host. */
BOOL handlePanelCommand(const char *message, DWORD bytes, BOOL relayed = FALSE);
/* Whether this process streams, for the stream's pipe: TRUE once a start
   made its streaming thread, FALSE once a stop or dispose ended it (the
   thread may have ended the stream itself before: the host still has to
   hear the commands). Under the driver lock. */
void announceStreaming(BOOL streaming);

/* The listener window and its device-interface registration, one per
   process, shared by the driver objects that initialised: each object that
   takes it gives it back once (at its destruction), and the last one to
   give it back destroys it. Under the driver lock. */
void createDeviceListener();
void destroyDeviceListener();
LRESULT CALLBACK asioDeviceListenerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/* IASIO::controlPanel: brings TavikPan to the front, starting it when no
   panel window is found. */
void raisePanel();

/* At process detach: the pipe server is ended. */
void endPipeServer();
