/*
 * winerror.h - the Win32 error codes the user-mode stand-in reports through
 * GetLastError, and the HRESULT values of its COM basics. User mode.
 */
#pragma once

/* Win32 codes are the DWORD values GetLastError returns; 0 means success under both names. */
#define ERROR_SUCCESS                0L
#define NO_ERROR                     0L
#define ERROR_INVALID_FUNCTION       1L
#define ERROR_FILE_NOT_FOUND         2L
#define ERROR_PATH_NOT_FOUND         3L
#define ERROR_ACCESS_DENIED          5L
#define ERROR_INVALID_HANDLE         6L
#define ERROR_NOT_ENOUGH_MEMORY      8L
#define ERROR_INVALID_DATA           13L
#define ERROR_OUTOFMEMORY            14L
#define ERROR_NOT_READY              21L
#define ERROR_BAD_COMMAND            22L
#define ERROR_BAD_LENGTH             24L
#define ERROR_GEN_FAILURE            31L
#define ERROR_NOT_SUPPORTED          50L
#define ERROR_DEV_NOT_EXIST          55L
#define ERROR_INVALID_PARAMETER      87L
#define ERROR_CALL_NOT_IMPLEMENTED   120L
#define ERROR_SEM_TIMEOUT            121L
#define ERROR_INSUFFICIENT_BUFFER    122L
#define ERROR_INVALID_NAME           123L
#define ERROR_BUSY                   170L
#define ERROR_MOD_NOT_FOUND          126L
/* ERROR_BROKEN_PIPE, ERROR_PIPE_BUSY, ERROR_NO_DATA and ERROR_PIPE_CONNECTED are results the
   named-pipe calls of winbase.h report, such as a ReadFile after the other end has gone. */
#define ERROR_BROKEN_PIPE            109L
#define ERROR_FILENAME_EXCED_RANGE   206L
#define ERROR_PIPE_BUSY              231L
#define ERROR_NO_DATA                232L
#define ERROR_PIPE_NOT_CONNECTED     233L
#define ERROR_MORE_DATA              234L
#define ERROR_NO_MORE_ITEMS          259L
#define ERROR_MR_MID_NOT_FOUND       317L
#define ERROR_PIPE_CONNECTED         535L
#define ERROR_OPERATION_ABORTED      995L
#define ERROR_IO_PENDING             997L
#define ERROR_NOACCESS               998L
#define ERROR_INVALID_FLAGS          1004L
#define ERROR_DLL_INIT_FAILED        1114L
#define ERROR_SERVICE_NOT_ACTIVE     1062L
#define ERROR_NO_ASSOCIATION         1155L
#define ERROR_DEVICE_NOT_CONNECTED   1167L
#define ERROR_NOT_FOUND              1168L
#define ERROR_UNIDENTIFIED_ERROR     1287L
#define ERROR_INVALID_WINDOW_HANDLE  1400L
#define ERROR_CANNOT_FIND_WND_CLASS  1407L
#define ERROR_CLASS_ALREADY_EXISTS   1410L
#define ERROR_NO_SYSTEM_RESOURCES    1450L
#define ERROR_TIMEOUT                1460L
/* AvSetMmThreadCharacteristicsA fails with this code for a task name it does not know. */
#define ERROR_INVALID_TASK_NAME      1550L
#define ERROR_DEVICE_REMOVED         1617L
#define ERROR_INVALID_USER_BUFFER    1784L

/* HRESULT: bit 31 severity, facility in 16-26, code in 0-15. */
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
/* The test is on the sign of the 32-bit value, so any code with bit 31 set fails and S_FALSE,
   which is 1, still succeeds; a second CoInitialize on a thread returns it. */
#define FAILED(hr)    (((HRESULT)(hr)) < 0)

#define S_OK                      ((HRESULT)0x00000000L)
#define S_FALSE                   ((HRESULT)0x00000001L)
/* The casts to the 32-bit HRESULT make these error values negative: 0x80004001 has bit 31 set,
   facility 0 and code 0x4001. */
#define E_NOTIMPL                 ((HRESULT)0x80004001L)
#define E_NOINTERFACE             ((HRESULT)0x80004002L)
#define E_POINTER                 ((HRESULT)0x80004003L)
#define E_FAIL                    ((HRESULT)0x80004005L)
#define E_UNEXPECTED              ((HRESULT)0x8000FFFFL)
/* Facility 7 carries a Win32 code in the low 16 bits: 0x8007000E holds 14, ERROR_OUTOFMEMORY, and
   0x80070057 holds 87, ERROR_INVALID_PARAMETER. */
#define E_OUTOFMEMORY             ((HRESULT)0x8007000EL)
#define E_INVALIDARG              ((HRESULT)0x80070057L)
/* These three are facility 4 codes, with 0x0110, 0x0111 and 0x0154 in the low 16 bits. */
#define CLASS_E_NOAGGREGATION     ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG       ((HRESULT)0x80040154L)
