/*
 * ntddk.h - the wider kernel interface; on this stand-in everything a driver
 * of this system needs is already in wdm.h.
 */
#pragma once

#include <wdm.h>
