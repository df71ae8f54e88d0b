/*
 * Shell.cpp - shell32's ShellExecute in the user-mode stand-in: a program
 * named without a folder is started from the machine's program folder (see
 * shellapi.h). Host code; any thread.
 */
#include "Win32Private.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>
#include <strings.h>

#include <thread>

// This is handed to posix_spawn so that started programs inherit this process's environment.
extern char **environ;

namespace tavik::win32 {

namespace {

// The text is split at spaces and tabs, and runs of blanks count as one. Quotes are not
// recognised: `a "b c"` gives `a`, `"b`, `c`. Null gives no words.
std::vector<std::string> SplitAtBlanks(const char *text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

bool IsProgram(const std::string &path)
{
    struct stat status;
    // The path must be a regular file that this process may execute.
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string ProgramFolder()
{
    // A non-empty TAVIK_PROGRAM_FOLDER wins. Otherwise the folder of this program's own path is
    // used, so "/opt/t/bin/app" gives "/opt/t/bin".
    if (const char *folder = getenv("TAVIK_PROGRAM_FOLDER"); folder != nullptr && *folder != '\0')
        return folder;
    const std::string path = ProgramPath();
    if (path.empty())
        return ".";
    return path.substr(0, path.rfind('/'));
}

bool IsWebAddress(const char *file)
{
    // This is a case-insensitive prefix check for http and https only.
    return file != nullptr && (strncasecmp(file, "http:", 5) == 0 || strncasecmp(file, "https:", 6) == 0);
}

/* The desktop's opener with the address, found on the PATH. */
DWORD OpenWebAddress(const std::string &address)
{
    std::string opener = "xdg-open";
    std::string argument = address;
    char *argv[] = {opener.data(), argument.data(), nullptr};
    pid_t child = -1;
    // posix_spawnp searches the PATH. Success means only that the opener started; its exit status
    // is never looked at.
    if (posix_spawnp(&child, opener.c_str(), nullptr, nullptr, argv, environ) != 0)
        return ERROR_NO_ASSOCIATION;
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
    return ERROR_SUCCESS;
}

DWORD StartProgram(const std::string &file, const std::vector<std::string> &arguments)
{
    /* Only a bare name: a path would reach outside the machine. */
    if (file.empty() || file.find_first_of("/\\") != std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    std::string path = ProgramFolder() + "/" + file;
    // A name ending in ".exe" that is not found is retried without the suffix, so "tool.exe" falls
    // back to "<folder>/tool".
    if (!IsProgram(path) && file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".exe") == 0)
        path.resize(path.size() - 4);
    if (!IsProgram(path))
        return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    // Every spawn failure is reported as ERROR_NOT_ENOUGH_MEMORY, which ShellExecuteA maps to
    // SE_ERR_OOM.
    if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    /* The caller does not wait for the program; someone must reap it. */
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
    return ERROR_SUCCESS;
}

} // namespace tavik::win32

using namespace tavik::win32;

SHSTDAPI HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                                        LPCSTR lpDirectory, INT nShowCmd)
{
    // Only a null verb or "open", in any case, is carried out.
    if (lpOperation != nullptr && strcasecmp(lpOperation, "open") != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return reinterpret_cast<HINSTANCE>(INT_PTR(SE_ERR_NOASSOC));
    }
    const DWORD error = IsWebAddress(lpFile) ? OpenWebAddress(lpFile)
                                             : StartProgram(lpFile != nullptr ? lpFile : "", SplitAtBlanks(lpParameters));
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return reinterpret_cast<HINSTANCE>(INT_PTR(error == ERROR_FILE_NOT_FOUND    ? SE_ERR_FNF
                                                   : error == ERROR_NO_ASSOCIATION ? SE_ERR_NOASSOC
                                                                                   : SE_ERR_OOM));
    }
    // Any value above 32 is what ShellExecute callers read as success.
    return reinterpret_cast<HINSTANCE>(INT_PTR(42));
}

SHSTDAPI BOOL WINAPI ShellExecuteExA(SHELLEXECUTEINFOA *pExecInfo)
{
    if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A started program is only reaped by a detached thread, so there is no process handle to
    // return.
    if (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    pExecInfo->hInstApp = ShellExecuteA(pExecInfo->hwnd, pExecInfo->lpVerb, pExecInfo->lpFile,
                                        pExecInfo->lpParameters, pExecInfo->lpDirectory, pExecInfo->nShow);
    // Success is judged by the same above-32 rule as ShellExecuteA's return value.
    return reinterpret_cast<INT_PTR>(pExecInfo->hInstApp) > 32 ? TRUE : FALSE;
}
