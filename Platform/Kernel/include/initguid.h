/*
 * initguid.h - kept for source compatibility. DEFINE_GUID in ntdef.h always
 * yields an inline constexpr definition, so no unit has to instantiate GUIDs.
 */
#pragma once

#include <ntdef.h>
