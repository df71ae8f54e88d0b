/*
 * stdio.h - the part of the C runtime's stdio.h the deliverables use, for
 * the Windows-target compile (scripts/windows-target). Declarations only.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _iobuf FILE;
FILE *__acrt_iob_func(unsigned Index);
#define stdin (__acrt_iob_func(0))
#define stdout (__acrt_iob_func(1))
#define stderr (__acrt_iob_func(2))

int printf(const char *Format, ...);
int fprintf(FILE *Stream, const char *Format, ...);
int snprintf(char *Buffer, size_t Count, const char *Format, ...);
int sprintf(char *Buffer, const char *Format, ...);
int vsnprintf(char *Buffer, size_t Count, const char *Format, va_list Arguments);
int vfprintf(FILE *Stream, const char *Format, va_list Arguments);
int fputs(const char *String, FILE *Stream);
int puts(const char *String);
int fflush(FILE *Stream);

#ifdef __cplusplus
}
#endif
