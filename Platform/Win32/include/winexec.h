/*
 * winexec.h - kernel32's WinExec, the old way to start a program from a
 * command line. User mode. (On Windows this is part of winbase.h.)
 *
 * The stand-in looks for the program in the machine's program folder, as
 * ShellExecute does ($TAVIK_PROGRAM_FOLDER, else the folder of the running
 * program); a program that is not there gives ERROR_FILE_NOT_FOUND and a
 * debug text naming the command line.
 */
#pragma once

#include <windef.h>
#include <winuser.h> /* the SW_ show codes */

/* Greater than 31 when the program started; else ERROR_FILE_NOT_FOUND,
 * ERROR_PATH_NOT_FOUND or 0 (out of resources). */
WINBASEAPI UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT uCmdShow);
