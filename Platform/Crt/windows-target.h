/*
 * windows-target.h - included first in every deliverable source by the
 * Windows-target compile (scripts/windows-target).
 *
 * It includes the platform headers the deliverables use, then poisons the
 * GNU spellings that clang takes on every target but the Windows target's
 * own compiler does not: GNU attributes, the __builtin, __atomic and __sync
 * families, GNU inline assembly and typeof. A deliverable that names one
 * of them stops the check. The headers come first because they are ours or
 * the compiler's: the stand-in implements some routines with these
 * builtins, and a macro defined before the poison still expands. The GNU
 * syntax extensions (statement expressions, case ranges, variable-length
 * arrays, ...) are refused by -Wgnu in the deliverables' own files.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <emmintrin.h>

#ifdef _KERNEL_MODE
#include <ntddk.h>
#include <wdm.h>
#include <ntstrsafe.h>
#include <devpropdef.h>
#include <wdmguid.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <portcls.h>
#include <stdunk.h>
#include <drmk.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>
#include <wdf.h>
#else
#include <new>
#include <windows.h>
#include <avrt.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <setupapi.h>
#include <asio.h>
#include <iasiodrv.h>
#endif

#pragma GCC poison __attribute__ __attribute __extension__ __label__ __auto_type __int128 __thread
#pragma GCC poison asm __asm__ typeof __typeof__ __typeof
#pragma GCC poison __builtin_expect __builtin_unreachable __builtin_trap __builtin_assume_aligned
#pragma GCC poison __builtin_memcpy __builtin_memmove __builtin_memset __builtin_memcmp __builtin_strlen
#pragma GCC poison __builtin_popcount __builtin_popcountl __builtin_popcountll __builtin_parity
#pragma GCC poison __builtin_clz __builtin_clzl __builtin_clzll __builtin_ctz __builtin_ctzl __builtin_ctzll
#pragma GCC poison __builtin_ffs __builtin_bswap16 __builtin_bswap32 __builtin_bswap64 __builtin_bit_cast
#pragma GCC poison __builtin_add_overflow __builtin_sub_overflow __builtin_mul_overflow __builtin_constant_p
#pragma GCC poison __builtin_prefetch __builtin_offsetof __builtin_frame_address __builtin_return_address
#pragma GCC poison __builtin_ia32_pause __builtin_alloca __builtin_types_compatible_p __builtin_choose_expr
#pragma GCC poison __atomic_load __atomic_load_n __atomic_store __atomic_store_n __atomic_exchange
#pragma GCC poison __atomic_exchange_n __atomic_compare_exchange __atomic_compare_exchange_n
#pragma GCC poison __atomic_fetch_add __atomic_fetch_sub __atomic_fetch_and __atomic_fetch_or __atomic_fetch_xor
#pragma GCC poison __atomic_add_fetch __atomic_sub_fetch __atomic_and_fetch __atomic_or_fetch __atomic_xor_fetch
#pragma GCC poison __atomic_thread_fence __atomic_signal_fence __atomic_test_and_set __atomic_clear
#pragma GCC poison __sync_synchronize __sync_fetch_and_add __sync_fetch_and_sub __sync_fetch_and_or
#pragma GCC poison __sync_fetch_and_and __sync_add_and_fetch __sync_sub_and_fetch __sync_bool_compare_and_swap
#pragma GCC poison __sync_val_compare_and_swap __sync_lock_test_and_set __sync_lock_release
