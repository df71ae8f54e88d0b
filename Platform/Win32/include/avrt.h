/*
 * avrt.h - the multimedia class scheduler's thread registration (avrt.dll).
 * User mode; needs <windows.h> first. Programs usually reach these through
 * LoadLibraryA("avrt.dll") and GetProcAddress, so the pointer types are
 * given too.
 *
 * The stand-in knows the system's task names ("Audio", "Capture",
 * "Distribution", "Games", "Playback", "Pro Audio", "Window Manager") and
 * records which thread joined which task at which priority; scheduling is
 * left to the host.
 */
#pragma once

#include <windef.h>

#define AVRTAPI WIN32_EXTERN_C WIN32_API_EXPORT

typedef enum _AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW,
    AVRT_PRIORITY_NORMAL,
    AVRT_PRIORITY_HIGH,
    AVRT_PRIORITY_CRITICAL
} AVRT_PRIORITY, *PAVRT_PRIORITY;
static_assert(AVRT_PRIORITY_HIGH == 1 && AVRT_PRIORITY_CRITICAL == 2, "AVRT_PRIORITY values");

/* The calling thread joins the task; *TaskIndex 0 asks for a new index.
   NULL with ERROR_INVALID_TASK_NAME for an unknown task. */
AVRTAPI HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);
AVRTAPI BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
AVRTAPI BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

typedef HANDLE(WINAPI *PAV_SET_MM_THREAD_CHARACTERISTICS_A)(LPCSTR TaskName, LPDWORD TaskIndex);
typedef BOOL(WINAPI *PAV_SET_MM_THREAD_PRIORITY)(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
typedef BOOL(WINAPI *PAV_REVERT_MM_THREAD_CHARACTERISTICS)(HANDLE AvrtHandle);
