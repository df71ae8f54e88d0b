/*
 * AsioPanel.h - TavikAsio's ties to TavikPan: the named-pipe server that
 * takes the panel's PanelCommand notices (sample rate, buffer size) and asks
 * the host to reset, the hidden window that hears of device removal, and
 * the control-panel request that raises or starts the panel.
 *
 * User mode. The pipe server runs on a thread of its own at
 * THREAD_PRIORITY_LOWEST and acts on NotifiedDriver() (stop, the hardware
 * layer) under the driver lock, then calls the host's callbacks after it
 * has released it. The listener window belongs to the thread that called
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

/* CreateThread with a 4096-byte stack at THREAD_PRIORITY_LOWEST. */
HANDLE startWorkerThread(LPTHREAD_START_ROUTINE procedure, LPVOID parameter);
/* Starts the pipe server; FALSE when its thread could not be made. */
BOOL startPipeServer();
DWORD WINAPI pipeServerThreadProc(LPVOID parameter);
/* Acts on one message of the pipe; FALSE when it was "END". */
BOOL handlePanelCommand(const char *message, DWORD bytes);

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
