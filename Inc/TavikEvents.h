/*
 * TavikEvents.h - TavikDRV's event provider: the moments a tool watching the
 * driver counts on (a client ring that broke, a client that stopped its
 * channels, a stream that started), written as structured events beside
 * the debug trace that tells a person the same. A consumer reads the event
 * id and its fields; the wording of the trace is free to change.
 *
 * Contract header: include <wdm.h> (kernel mode) first. Every field is a
 * ULONG written in the order listed.
 */
#pragma once

/* {9BD0C81E-0052-4324-8524-C257BD921C10} */
DEFINE_GUID(TAVIK_DRV_EVENT_PROVIDER, 0x9BD0C81E, 0x0052, 0x4324, 0x85, 0x24, 0xC2, 0x57, 0xBD, 0x92, 0x1C, 0x10);

/* A client ring that delivered whole blocks has less than one (render), or
 * a recording ring has no room for one (capture); once when it begins.
 * Fields: client (CLIENT_...), direction (ENGINE_DIRECTION_...), channel,
 * the frames it held or had room for, the frames wanted. */
#define TAVIK_EVENT_RING_BREAK 1
/* A client stopped the channels it ran. Fields: client. */
#define TAVIK_EVENT_CHANNELS_STOPPED 2
/* A stream's first URB completed. Fields: direction, its USB frame. */
#define TAVIK_EVENT_STREAM_STARTED 3

#define TAVIK_EVENT_RING_BREAK_FIELDS       5u
#define TAVIK_EVENT_CHANNELS_STOPPED_FIELDS 1u
#define TAVIK_EVENT_STREAM_STARTED_FIELDS   2u
