/*
 * StatusMap.cpp - the Win32 error that a failing kernel status becomes, as
 * the system's status-to-error mapping gives it for the statuses the
 * machine's I/O manager and drivers report. Host code of the user-mode
 * stand-in.
 */
#include "Win32Private.h"

namespace tavik::win32 {

namespace {

struct STATUS_ERROR {
    uint32_t status;
    DWORD error;
};

constexpr STATUS_ERROR kStatusErrors[] = {
    {0x00000000, ERROR_SUCCESS},                /* STATUS_SUCCESS */
    {0x00000102, ERROR_TIMEOUT},                /* STATUS_TIMEOUT */
    {0x00000103, ERROR_IO_PENDING},             /* STATUS_PENDING */
    {0x80000005, ERROR_MORE_DATA},              /* STATUS_BUFFER_OVERFLOW */
    {0x80000011, ERROR_BUSY},                   /* STATUS_DEVICE_BUSY */
    {0xC0000001, ERROR_GEN_FAILURE},            /* STATUS_UNSUCCESSFUL */
    {0xC0000002, ERROR_INVALID_FUNCTION},       /* STATUS_NOT_IMPLEMENTED */
    {0xC0000004, ERROR_BAD_LENGTH},             /* STATUS_INFO_LENGTH_MISMATCH */
    {0xC0000005, ERROR_NOACCESS},               /* STATUS_ACCESS_VIOLATION */
    {0xC0000008, ERROR_INVALID_HANDLE},         /* STATUS_INVALID_HANDLE */
    {0xC000000D, ERROR_INVALID_PARAMETER},      /* STATUS_INVALID_PARAMETER */
    {0xC000000E, ERROR_FILE_NOT_FOUND},         /* STATUS_NO_SUCH_DEVICE */
    {0xC000000F, ERROR_FILE_NOT_FOUND},         /* STATUS_NO_SUCH_FILE */
    {0xC0000010, ERROR_INVALID_FUNCTION},       /* STATUS_INVALID_DEVICE_REQUEST */
    {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},      /* STATUS_NO_MEMORY */
    {0xC0000022, ERROR_ACCESS_DENIED},          /* STATUS_ACCESS_DENIED */
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER},    /* STATUS_BUFFER_TOO_SMALL */
    {0xC0000024, ERROR_INVALID_HANDLE},         /* STATUS_OBJECT_TYPE_MISMATCH */
    {0xC0000033, ERROR_INVALID_NAME},           /* STATUS_OBJECT_NAME_INVALID */
    {0xC0000034, ERROR_FILE_NOT_FOUND},         /* STATUS_OBJECT_NAME_NOT_FOUND */
    {0xC000003A, ERROR_PATH_NOT_FOUND},         /* STATUS_OBJECT_PATH_NOT_FOUND */
    {0xC0000056, ERROR_ACCESS_DENIED},          /* STATUS_DELETE_PENDING */
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},    /* STATUS_INSUFFICIENT_RESOURCES */
    {0xC000009D, ERROR_DEVICE_NOT_CONNECTED},   /* STATUS_DEVICE_NOT_CONNECTED */
    {0xC00000A3, ERROR_NOT_READY},              /* STATUS_DEVICE_NOT_READY */
    {0xC00000B5, ERROR_SEM_TIMEOUT},            /* STATUS_IO_TIMEOUT */
    {0xC00000BB, ERROR_NOT_SUPPORTED},          /* STATUS_NOT_SUPPORTED */
    {0xC00000C0, ERROR_DEV_NOT_EXIST},          /* STATUS_DEVICE_DOES_NOT_EXIST */
    {0xC000010A, ERROR_ACCESS_DENIED},          /* STATUS_PROCESS_IS_TERMINATING */
    {0xC0000120, ERROR_OPERATION_ABORTED},      /* STATUS_CANCELLED */
    {0xC0000184, ERROR_BAD_COMMAND},            /* STATUS_INVALID_DEVICE_STATE */
    {0xC0000206, ERROR_INVALID_USER_BUFFER},    /* STATUS_INVALID_BUFFER_SIZE */
    {0xC0000225, ERROR_NOT_FOUND},              /* STATUS_NOT_FOUND */
    {0xC00002B6, ERROR_DEVICE_REMOVED},         /* STATUS_DEVICE_REMOVED */
};

} // namespace

DWORD DosErrorFromStatus(int32_t status)
{
    for (const STATUS_ERROR &entry : kStatusErrors)
        if (entry.status == static_cast<uint32_t>(status))
            return entry.error;
    /* What the system answers for a status it has no error for. */
    return ERROR_MR_MID_NOT_FOUND;
}

void SetLastStatus(int32_t status)
{
    SetLastError(DosErrorFromStatus(status));
}

} // namespace tavik::win32
