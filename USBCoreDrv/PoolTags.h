/*
 * PoolTags.h - TavikDRV's pool tags, one per kind of allocation.
 *
 * Kernel mode. A tag is written as a reversed multi-character literal so
 * that its bytes, low to high in memory, spell the tag (Zel9 is '9leZ').
 * Every block is freed with the tag it was allocated with.
 */
#pragma once

#define POOL_TAG_CONTROL_CORE '9leZ' /* Zel9: CONTROL_CORE */
#define POOL_TAG_ENGINE       'wNcP' /* PcNw: USB_AUDIO_ENGINE */
#define POOL_TAG_WORK_AREA    '8leZ' /* Zel8: the core's URB work area and the MeterBlock */
#define POOL_TAG_USB          '5leZ' /* Zel5: URBs, descriptor copies, streams, engine buffers */
#define POOL_TAG_ASIO_BUFFER  '2leZ' /* Zel2: the AsioSharedBuffer and its record */
#define POOL_TAG_RELATIONS    '3leZ' /* Zel3: device-relations lists, power-request contexts */
#define POOL_TAG_CHILD_ID     '6leZ' /* Zel6: child identifiers */
#define POOL_TAG_DMA_COMMON   '11eZ' /* Ze11: child DMA adapter common buffers */
#define POOL_TAG_DMA_MAP      '22eZ' /* Ze22: child DMA adapter map-register blocks */

static_assert(POOL_TAG_USB == 0x356C655A, "pool tags spell their text low byte first");
