/*
 * string.h - the part of the C runtime's string.h the deliverables use, for
 * the Windows-target compile (scripts/windows-target), where no C runtime
 * for that target is installed. Declarations only: the check compiles
 * syntax only. Never on a host build's include path.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *Destination, const void *Source, size_t Count);
void *memmove(void *Destination, const void *Source, size_t Count);
void *memset(void *Destination, int Value, size_t Count);
int memcmp(const void *Buffer1, const void *Buffer2, size_t Count);
size_t strlen(const char *String);
size_t strnlen(const char *String, size_t MaxCount);
char *strcpy(char *Destination, const char *Source);
char *strncpy(char *Destination, const char *Source, size_t Count);
int strcmp(const char *String1, const char *String2);
int strncmp(const char *String1, const char *String2, size_t Count);
char *strchr(const char *String, int Character);
char *strrchr(const char *String, int Character);
char *strstr(const char *String, const char *Search);

#ifdef __cplusplus
}
#endif
