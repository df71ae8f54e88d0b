/*
 * WinExec.cpp - WinExec of the user-mode stand-in: the first word of
 * the command line (quoted or not) names a program in the machine's
 * program folder ($TAVIK_PROGRAM_FOLDER, else the folder of the running
 * program, as for ShellExecute); the rest of the line
 * becomes its arguments, split at blanks. Host code of the user-mode
 * stand-in.
 *
 * Windows' own tools (rundll32.exe and the control-panel applets) are not
 * on the machine, so starting them fails with ERROR_FILE_NOT_FOUND and a
 * debug text that names the command line, which tests can read back.
 */
#include "Win32Private.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Splits a command line into words: blanks separate them, double quotes
// group blanks into one word and are removed.
std::vector<std::string> SplitCommandLine(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

}  // namespace

WINBASEAPI UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT uCmdShow)
{
    const std::vector<std::string> words = SplitCommandLine(lpCmdLine != nullptr ? lpCmdLine : "");
    const DWORD error = words.empty() ? DWORD(ERROR_FILE_NOT_FOUND)
                                      : tavik::win32::StartProgram(words[0], {words.begin() + 1, words.end()});
    if (error == ERROR_FILE_NOT_FOUND) {
        const std::string text = std::string("WinExec: no program ") + (words.empty() ? "" : words[0]) +
                                 " on this machine for \"" + (lpCmdLine != nullptr ? lpCmdLine : "") + "\"\n";
        OutputDebugStringA(text.c_str());
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return error == ERROR_FILE_NOT_FOUND ? UINT(ERROR_FILE_NOT_FOUND) : 0;
    }
    // Like Windows, the caller does not wait for the program.
    return 33;
}
