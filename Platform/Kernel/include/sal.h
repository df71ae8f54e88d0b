/*
 * sal.h - source annotations of the stand-in platform.
 *
 * Driver code keeps the Windows annotations (IRQL expectations, buffer sizes)
 * because they document intent; the host compiler has no analyser for them, so
 * they expand to nothing. The IRQL rules they state are checked at run time by
 * the stand-in kernel instead.
 */
#pragma once

#define _In_
#define _In_opt_
#define _In_z_
#define _In_opt_z_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _Inout_updates_(n)
#define _Inout_updates_bytes_(n)
#define _In_reads_(n)
#define _In_reads_opt_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_opt_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Out_writes_to_(n, m)
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Outptr_result_bytebuffer_(n)
#define _Deref_out_range_(a, b)
#define _Ret_maybenull_
#define _Ret_range_(a, b)
#define _Post_writable_byte_size_(n)
#define _Post_satisfies_(e)
#define _Pre_satisfies_(e)
#define _Field_size_(n)
#define _Field_size_bytes_(n)
#define _Field_range_(a, b)
#define _Printf_format_string_
#define _Must_inspect_result_
#define _Check_return_
#define _Success_(e)
#define _When_(e, a)
#define _At_(t, a)
#define _Use_decl_annotations_
#define _Function_class_(n)
#define _Dispatch_type_(n)
#define _IRQL_requires_(n)
#define _IRQL_requires_max_(n)
#define _IRQL_requires_min_(n)
#define _IRQL_requires_same_
#define _IRQL_raises_(n)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(k, p)
#define _IRQL_restores_global_(k, p)
#define _IRQL_always_function_max_(n)
#define _Requires_lock_held_(l)
#define _Requires_lock_not_held_(l)
#define _Acquires_lock_(l)
#define _Releases_lock_(l)
#define _Acquires_exclusive_lock_(l)
#define _Releases_exclusive_lock_(l)
#define _Kernel_requires_resource_held_(r)
#define _Kernel_clear_do_init_(y)
#define _Analysis_assume_(e)
#define _Frees_ptr_
#define _Frees_ptr_opt_
#define _Reserved_
#define _Null_terminated_
#define _NullNull_terminated_
#define _Strict_type_match_
#define _Notliteral_
#define _Interlocked_operand_
#define __drv_aliasesMem
#define __drv_freesMem(k)
#define __drv_allocatesMem(k)
#define __drv_dispatchType(n)
#define __drv_maxIRQL(n)
#define __drv_requiresIRQL(n)
#define __drv_sameIRQL
#define __drv_setsIRQL(n)
#define __drv_savesIRQL
#define __drv_restoresIRQL
#define __drv_raisesIRQL(n)
#define __drv_when(e, a)
#define __drv_arg(e, a)
#define __drv_strictTypeMatch(n)
#define __drv_useCancelIRQL
#define __drv_inTry
#define __drv_valueIs(v)
#define __drv_reportError(s)
