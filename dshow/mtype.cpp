/*
 * Manages the memory owned by an AM_MEDIA_TYPE: its format block, allocated with CoTaskMemAlloc,
 * and its counted pUnk. The free functions release and deep-copy plain structures, and CMediaType
 * builds on them to own one through construction, assignment and destruction. Throughout, cbFormat
 * must match the block at pbFormat, because copying and comparing read that many bytes.
 */
#include "dshow/mtype.h"

#include <cstring>

#include "platform/com.h"
#include "platform/unknwn.h"

// Releases what the structure owns but not the structure, and clears the fields, so a second call
// does nothing.
void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

// Overwrites the target without freeing its contents, so it must own nothing beforehand. A source
// with only a length or only a pointer yields an empty format.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
  if (!pmtTarget || !pmtSource) return E_POINTER;
  if (pmtTarget == pmtSource) return S_OK;
  *pmtTarget = *pmtSource;
  if (pmtSource->cbFormat != 0 && pmtSource->pbFormat) {
    pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
    // The fields still hold the source's pointers; clearing them keeps a later free from releasing
    // what the target does not own.
    if (!pmtTarget->pbFormat) {
      pmtTarget->cbFormat = 0;
      pmtTarget->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
  } else {
    pmtTarget->cbFormat = 0;
    pmtTarget->pbFormat = nullptr;
  }
  if (pmtTarget->pUnk) pmtTarget->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
  if (!pSrc) return nullptr;
  auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!pmt) return nullptr;
  if (FAILED(CopyMediaType(pmt, pSrc))) {
    // Freeing the structure alone is enough, since a failed copy owns neither format nor pUnk.
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

// The base is zeroed first because InitMediaType starts by freeing the old contents and would
// otherwise act on garbage pointers.
CMediaType::CMediaType() : AM_MEDIA_TYPE{} { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) : AM_MEDIA_TYPE{} {
  InitMediaType();
  if (type) majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) : AM_MEDIA_TYPE{} {
  const HRESULT hr = CopyMediaType(this, &rt);
  // phr is written only on failure, so the caller must set it to a success code beforehand.
  if (FAILED(hr) && phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& rt) : AM_MEDIA_TYPE{} { CopyMediaType(this, &rt); }

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& rt) {
  Set(rt);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt) {
  Set(rt);
  return *this;
}

// Compares the three GUIDs and the format bytes; the sample size, flags and pUnk do not count.
bool CMediaType::operator==(const CMediaType& rt) const {
  return majortype == rt.majortype && subtype == rt.subtype && formattype == rt.formattype &&
         cbFormat == rt.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType& rt) { return Set(static_cast<const AM_MEDIA_TYPE&>(rt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt) {
  if (&rt == this) return S_OK;
  // Copy first: rt may be held (through pUnk or the format) by this type.
  AM_MEDIA_TYPE copy{};
  const HRESULT hr = CopyMediaType(&copy, &rt);
  FreeMediaType(*this);
  *static_cast<AM_MEDIA_TYPE*>(this) = copy;
  return hr;
}

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG length) {
  if (length == 0 || !pFormat) {
    ResetFormatBuffer();
    return TRUE;
  }
  // The new block is filled before the old one is freed, so a failed allocation keeps the old
  // format, and pFormat may point into it.
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return FALSE;
  std::memcpy(block, pFormat, length);
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

// A block of the same length is returned with its contents; a new one is uninitialized. On failure
// the old block stays.
BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (pbFormat && cbFormat == length) return pbFormat;
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return pbFormat;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (pbFormat && cbFormat == length) return pbFormat;
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  // Copies the smaller of the two lengths. Growing from 40 to 88 bytes keeps 40 and leaves the
  // last 48 uninitialized; shrinking from 88 to 40 keeps the first 40.
  if (pbFormat) std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return pbFormat;
}

void CMediaType::InitMediaType() {
  FreeMediaType(*this);
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  formattype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
  pUnk = nullptr;
  cbFormat = 0;
  pbFormat = nullptr;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL || !pbFormat ? TRUE : FALSE;
}

// GUID_NULL in ppartial matches anything. The format block is compared only if ppartial names a
// format type, so a partial type with just a major type accepts every subtype and format of it.
BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const {
  if (ppartial->majortype != GUID_NULL && majortype != ppartial->majortype) return FALSE;
  if (ppartial->subtype != GUID_NULL && subtype != ppartial->subtype) return FALSE;
  if (ppartial->formattype != GUID_NULL) {
    if (formattype != ppartial->formattype) return FALSE;
    if (cbFormat != ppartial->cbFormat) return FALSE;
    if (cbFormat != 0 && std::memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}
