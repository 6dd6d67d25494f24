// CMediaType: an AM_MEDIA_TYPE that owns its format block (CoTaskMemAlloc'ed)
// and its pUnk reference, with the setters the pins use. Plus the helpers for
// bare AM_MEDIA_TYPE structures handed across interfaces.
#pragma once

#include "dshow/guids.h"
#include "dshow/structs.h"
#include "platform/types.h"

// Frees the format block and releases pUnk; the structure itself stays.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// FreeMediaType, then CoTaskMemFree of the structure. Null is allowed.
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
// A CoTaskMemAlloc'ed deep copy, or null when memory runs out.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc);
// Deep copy into a structure that holds nothing (its old contents are not
// freed). E_OUTOFMEMORY leaves the target with no format block.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);

// Not polymorphic on purpose: it has exactly the layout of AM_MEDIA_TYPE.
class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majortype);
  // A deep copy; phr reports E_OUTOFMEMORY when the format could not be copied.
  CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& rt);
  ~CMediaType();

  CMediaType& operator=(const CMediaType& rt);
  CMediaType& operator=(const AM_MEDIA_TYPE& rt);
  // Same major type, subtype, format type and format bytes.
  bool operator==(const CMediaType& rt) const;
  bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

  // Deep copy; on E_OUTOFMEMORY this type is left with no format block.
  HRESULT Set(const CMediaType& rt);
  HRESULT Set(const AM_MEDIA_TYPE& rt);

  BOOL IsValid() const { return majortype != GUID_NULL ? TRUE : FALSE; }

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* ptype) { majortype = *ptype; }
  void SetType(const GUID& type) { majortype = type; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* ptype) { subtype = *ptype; }
  void SetSubtype(const GUID& type) { subtype = type; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* ptype) { formattype = *ptype; }
  void SetFormatType(const GUID& type) { formattype = type; }

  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
  // 0 marks the samples as variable-size (lSampleSize is then left alone).
  void SetSampleSize(ULONG sz);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Replaces the format block with a copy of length bytes at pFormat.
  // FALSE when memory runs out (the old block is kept).
  BOOL SetFormat(const BYTE* pFormat, ULONG length);
  // Frees the format block.
  void ResetFormatBuffer();
  // A block of length bytes: the existing one when it already has that
  // length (contents kept), else a new uninitialised one replacing it. Null
  // when memory runs out; the old block is then kept.
  BYTE* AllocFormatBuffer(ULONG length);
  // Resizes the block, keeping the common prefix. Null when memory runs out;
  // the old block is then kept.
  BYTE* ReallocFormatBuffer(ULONG length);

  // Back to an empty type: no format, fixed-size samples of 1 byte.
  void InitMediaType();
  // TRUE when every field set in the partial type (non-null GUIDs, a format
  // block) matches this type.
  BOOL MatchesPartial(const CMediaType* ppartial) const;
  BOOL IsPartiallySpecified() const;
};
