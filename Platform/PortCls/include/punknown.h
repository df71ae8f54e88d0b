/*
 * punknown.h - the name PortCls drivers include for IUnknown; the
 * declarations are in unknown.h.
 */
#pragma once

#include <unknown.h>
