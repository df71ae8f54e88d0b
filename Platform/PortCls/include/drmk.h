/*
 * drmk.h - content rights between PortCls and audio miniports: the rights
 * record, the port's content-id services (IDrmPort, IDrmPort2) and the
 * stream interface through which a stream is told its content id.
 *
 * Kernel mode, PASSIVE_LEVEL. The stand-in port keeps no protected content:
 * every content id it hands out carries the default, unrestricted rights.
 */
#pragma once

#include <unknown.h>

typedef struct tagDRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS *PCDRMRIGHTS;
static_assert(sizeof(DRMRIGHTS) == 12, "DRMRIGHTS is 12 bytes");

#define DEFINE_DRMRIGHTS_DEFAULT(DrmRights) const DRMRIGHTS DrmRights = {FALSE, 0, FALSE}

/* {BD487E0B-6D00-40B7-9EBE-23E5ACA9CB1E} */
DEFINE_GUID(IID_IDrmPort, 0xBD487E0B, 0x6D00, 0x40B7, 0x9E, 0xBE, 0x23, 0xE5, 0xAC, 0xA9, 0xCB, 0x1E);
/* {7B5BA838-DE98-4710-9839-2FD575FF8A37} */
DEFINE_GUID(IID_IDrmPort2, 0x7B5BA838, 0xDE98, 0x4710, 0x98, 0x39, 0x2F, 0xD5, 0x75, 0xFF, 0x8A, 0x37);
/* {AE506CC4-A461-4AC4-BD95-A17A53CA3315} */
DEFINE_GUID(IID_IDrmAudioStream, 0xAE506CC4, 0xA461, 0x4AC4, 0xBD, 0x95, 0xA1, 0x7A, 0x53, 0xCA, 0x33, 0x15);

DECLARE_INTERFACE_(IDrmPort, IUnknown)
{
    /* A new content id standing for the mix of the given ones. */
    STDMETHOD(CreateContentMixed)(PULONG ContentIds, ULONG ContentIdCount, PULONG MixedContentId) PURE;
    STDMETHOD(DestroyContent)(ULONG ContentId) PURE;
    STDMETHOD(GetContentRights)(ULONG ContentId, PDRMRIGHTS DrmRights) PURE;
};
typedef IDrmPort *PDRMPORT;

DECLARE_INTERFACE_(IDrmPort2, IDrmPort) {};
typedef IDrmPort2 *PDRMPORT2;

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown)
{
    STDMETHOD(SetContentId)(ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};
typedef IDrmAudioStream *PDRMAUDIOSTREAM;

#define IMP_IDrmAudioStream \
    STDMETHODIMP SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override
