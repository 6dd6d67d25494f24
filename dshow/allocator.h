// Samples and the pool that hands them out.
//
// A CMediaSample belongs to its allocator's pool. GetBuffer hands one out
// with a reference count of 1, no times and no flags; the last Release puts
// it back in the pool (it is never deleted by Release). Every sample that is
// out holds a reference on its allocator, so the pool outlives its samples.
//
// Commit makes the buffers; GetBuffer waits while every buffer is out and
// fails with VFW_E_NOT_COMMITTED once the allocator is decommitted (also a
// wait in progress). Decommit frees the buffers as soon as all of them are
// back. All allocator methods are thread-safe; a sample is used by one thread
// at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "dshow/combase.h"
#include "dshow/interfaces.h"
#include "dshow/structs.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample {
 public:
  CMediaSample(const char* pName, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer = nullptr,
               LONG length = 0);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  // IUnknown: IMediaSample and IUnknown.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  // The last release returns the sample to its allocator, cleared.
  ULONG Release() override;

  // IMediaSample
  HRESULT GetPointer(BYTE** ppBuffer) override;
  LONG GetSize() override;
  // VFW_E_SAMPLE_TIME_NOT_SET without a start; VFW_S_NO_STOP_TIME (end =
  // start + 1) with a start only.
  HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  // Null start clears both; null end sets the start only.
  HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  HRESULT IsSyncPoint() override;
  HRESULT SetSyncPoint(BOOL bIsSyncPoint) override;
  HRESULT IsPreroll() override;
  HRESULT SetPreroll(BOOL bIsPreroll) override;
  LONG GetActualDataLength() override;
  // VFW_E_BUFFER_OVERFLOW beyond the buffer or below 0.
  HRESULT SetActualDataLength(LONG length) override;
  // S_FALSE and null when the type did not change.
  HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
  // Null clears the change.
  HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
  HRESULT IsDiscontinuity() override;
  HRESULT SetDiscontinuity(BOOL bDiscontinuity) override;
  // VFW_E_MEDIA_TIME_NOT_SET when not set.
  HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  // Null start clears it.
  HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

  // Points the sample at other memory (allocators of their own use it).
  HRESULT SetPointer(BYTE* pBuffer, LONG cBytes);

 protected:
  friend class CBaseAllocator;

  enum : DWORD {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_StopValid = 0x100,
  };

  // Clears times, flags and the type, as the pool expects a sample back.
  void ResetForPool();

  DWORD m_dwFlags = 0;
  BYTE* m_pBuffer;
  LONG m_lActual = 0;
  LONG m_cbBuffer;
  CBaseAllocator* m_pAllocator;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  std::atomic<LONG> m_cRef{0};
};

class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(const char* pName, IUnknown* pUnk, HRESULT* phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemAllocator
  // VFW_E_ALREADY_COMMITTED while committed, VFW_E_BUFFERS_OUTSTANDING while
  // samples are out, E_INVALIDARG for negative counts or sizes.
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  // VFW_E_SIZENOTSET before SetProperties (or with no buffers asked for).
  HRESULT Commit() override;
  HRESULT Decommit() override;
  // Waits while every buffer is out (AM_GBF_NOWAIT: VFW_E_TIMEOUT instead);
  // VFW_E_NOT_COMMITTED when not committed or decommitted while waiting.
  HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                    DWORD dwFlags) override;
  // Called by a sample's last Release.
  HRESULT ReleaseBuffer(IMediaSample* pBuffer) override;

  // Samples now in the pool, and samples made; for tests and diagnostics.
  LONG FreeCount();
  LONG AllocatedCount();

 protected:
  // Make m_lCount samples of m_lSize bytes and put them in m_free, or free
  // them all. Called with m_mutex held.
  virtual HRESULT Alloc() = 0;
  virtual void Free() = 0;

  std::mutex m_mutex;  // guards every field below
  std::condition_variable m_freeChanged;
  std::vector<CMediaSample*> m_free;  // the pool
  LONG m_lAllocated = 0;              // samples that exist (in the pool or out)
  LONG m_lCount = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  bool m_bCommitted = false;
  bool m_bDecommitInProgress = false;
  bool m_bChanged = false;  // properties set since the buffers were made
  bool m_bPropertiesSet = false;

 private:
  void FreeIfDecommitted();
};

// The allocator of plain memory: one block cut into aligned buffers.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(const char* pName, IUnknown* pUnk, HRESULT* phr);
  ~CMemAllocator() override;

  // Also VFW_E_BADALIGN for an alignment that is not a power of 2. Rounds
  // prefix + size up to the alignment; grants the number of buffers asked.
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

  // The class's create function, as a factory table uses it.
  static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);

 protected:
  HRESULT Alloc() override;
  void Free() override;

 private:
  BYTE* m_pBuffer = nullptr;  // the whole block
  std::vector<CMediaSample*> m_samples;
};
