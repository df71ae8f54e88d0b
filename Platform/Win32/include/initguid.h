/*
 * initguid.h - kept for sources that include it before their GUID headers.
 * DEFINE_GUID already gives every unit its own constant here, so there is
 * nothing to switch on. User mode.
 */
#pragma once
