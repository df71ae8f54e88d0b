/*
 * Text.cpp - user32's wsprintfA and kernel32's FormatMessageA in the
 * user-mode stand-in. Host code; any thread.
 */
#include "Win32Private.h"

#include <stdio.h>
#include <string.h>

using namespace tavik::win32;

namespace {

/* wsprintf never writes more than this, plus the NUL. */
constexpr size_t kWsprintfLimit = 1024;

// Pairs an error code with the sentence FormatMessageA gives for it.
struct SYSTEM_TEXT {
    DWORD code;
    const char *text;
};

/* The stand-in's own wording of the errors it reports most. */
constexpr SYSTEM_TEXT kSystemTexts[] = {
    {ERROR_SUCCESS, "Done."},
    {ERROR_FILE_NOT_FOUND, "No such file."},
    {ERROR_ACCESS_DENIED, "Access refused."},
    {ERROR_INVALID_HANDLE, "Not a valid handle."},
    {ERROR_NOT_ENOUGH_MEMORY, "Out of memory."},
    {ERROR_INVALID_PARAMETER, "A parameter is wrong."},
    {ERROR_MOD_NOT_FOUND, "No such module."},
    {ERROR_PIPE_BUSY, "The pipe is busy."},
    {ERROR_INVALID_TASK_NAME, "No multimedia task of that name."},
};

} // namespace

// Formats with the host's vsnprintf into a buffer the caller must size for 1025 bytes; longer
// output is cut, so a 1500-character result leaves 1024 characters plus the NUL and returns 1024.
WINUSERAPI int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...)
{
    if (lpOut == nullptr || lpFmt == nullptr)
        return 0;
    va_list arguments;
    va_start(arguments, lpFmt);
    const int length = vsnprintf(lpOut, kWsprintfLimit + 1, lpFmt, arguments);
    va_end(arguments);
    // An encoding error leaves an empty string and a count of zero.
    if (length < 0) {
        *lpOut = '\0';
        return 0;
    }
    return static_cast<int>(std::min<size_t>(size_t(length), kWsprintfLimit));
}

WINBASEAPI DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
    // Only system messages are served; lpSource, dwLanguageId and Arguments are never read.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char unknown[64];
    const char *text = nullptr;
    for (const SYSTEM_TEXT &entry : kSystemTexts)
        if (entry.code == dwMessageId)
            text = entry.text;
    // An unlisted code is written as its number, so 1234 becomes "Error 1234." before the line end
    // is added.
    if (text == nullptr) {
        snprintf(unknown, sizeof(unknown), "Error %lu.", static_cast<unsigned long>(dwMessageId));
        text = unknown;
    }
    const std::string message = std::string(text) + "\r\n";
    char *out = lpBuffer;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is taken as a pointer to an LPSTR and receives
    // a LocalAlloc block of at least nSize bytes; otherwise nSize must hold the text and its NUL,
    // so "Done.\r\n" needs 8 bytes.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        out = static_cast<char *>(LocalAlloc(LMEM_FIXED, std::max<size_t>(message.size() + 1, nSize)));
        if (out == nullptr)
            return 0;
        *reinterpret_cast<LPSTR *>(lpBuffer) = out;
    } else if (message.size() + 1 > nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, message.c_str(), message.size() + 1);
    // The count leaves out the NUL: 7 for "Done.\r\n".
    return static_cast<DWORD>(message.size());
}
