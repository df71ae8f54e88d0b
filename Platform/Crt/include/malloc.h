/*
 * malloc.h - the C runtime's aligned allocation, which the compiler's SSE
 * headers declare their _mm_malloc with on Windows; for the Windows-target
 * compile (scripts/windows-target). Declarations only.
 */
#pragma once

#include <stdlib.h>
