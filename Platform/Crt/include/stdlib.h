/*
 * stdlib.h - the part of the C runtime's stdlib.h the deliverables use, for
 * the Windows-target compile (scripts/windows-target). Declarations only.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *malloc(size_t Size);
void *calloc(size_t Count, size_t Size);
void *realloc(void *Block, size_t Size);
void free(void *Block);
void *_aligned_malloc(size_t Size, size_t Alignment);
void _aligned_free(void *Block);
long strtol(const char *String, char **End, int Radix);
unsigned long strtoul(const char *String, char **End, int Radix);
int abs(int Value);
long labs(long Value);
char *getenv(const char *Name);
__declspec(noreturn) void abort(void);
__declspec(noreturn) void exit(int Code);

#ifdef __cplusplus
}
#endif
