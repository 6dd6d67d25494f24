/*
 * Lends media samples from a fixed pool and takes them back. The base allocator keeps the free
 * list, the properties and the commit state under one mutex, while the memory allocator supplies
 * the buffers by cutting up a single block. Properties are set first, Commit then makes the
 * samples, GetBuffer lends them, and a sample's last Release returns it through ReleaseBuffer.
 * Decommit ends the lending at once, but the memory is freed only when the last sample is back.
 */
#include "dshow/allocator.h"

#include <cstdlib>
#include <new>

#include "dshow/mtype.h"

namespace {

// A sample's property flag raised or cleared; S_OK.
HRESULT SetFlag(DWORD* flags, DWORD flag, BOOL on) {
  // Any nonzero BOOL raises the flag; the other flags keep their state.
  if (on)
    *flags |= flag;
  else
    *flags &= ~flag;
  return S_OK;
}

}  // namespace

// --- CMediaSample -------------------------------------------------------------

CMediaSample::CMediaSample(const char* /*pName*/, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer,
                           LONG length)
    : m_pBuffer(pBuffer), m_cbBuffer(length), m_pAllocator(pAllocator) {
  // A negative length is reported through phr, yet the object is still built, with a size of 0.
  if (length < 0 && phr) *phr = VFW_E_BUFFER_OVERFLOW;
  if (m_cbBuffer < 0) m_cbBuffer = 0;
  // A fresh sample holds a whole buffer of data, as a recycled one does.
  m_lActual = m_cbBuffer;
}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

HRESULT CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  return QueryOneInterface<IMediaSample>(this, IID_IMediaSample, riid, ppv);
}

ULONG CMediaSample::AddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG CMediaSample::Release() {
  const LONG left = --m_cRef;
  if (left == 0) {
    // Cleared before it goes back. Once ReleaseBuffer has put the sample in the pool, another
    // thread may take it or the pool may delete it, so no member is touched after that call.
    ResetForPool();
    m_pAllocator->ReleaseBuffer(this);
    return 0;
  }
  return static_cast<ULONG>(left > 0 ? left : 0);
}

void CMediaSample::ResetForPool() {
  if (m_pMediaType) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
  }
  // The flags decide whether the times count, so clearing them is what makes GetTime and
  // GetMediaTime answer "not set".
  m_dwFlags = 0;
  m_lActual = m_cbBuffer;
  m_Start = m_End = 0;
  m_MediaStart = m_MediaEnd = 0;
}

// The sample does not own this memory and never frees it. The data length becomes the full new
// size.
HRESULT CMediaSample::SetPointer(BYTE* pBuffer, LONG cBytes) {
  if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = pBuffer;
  m_cbBuffer = cBytes;
  m_lActual = cBytes;
  return S_OK;
}

HRESULT CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = m_pBuffer;
  return S_OK;
}

LONG CMediaSample::GetSize() { return m_cbBuffer; }

HRESULT CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  // On this failure neither output is written.
  if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *pTimeStart = m_Start;
  if (!(m_dwFlags & Sample_StopValid)) {
    *pTimeEnd = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *pTimeEnd = m_End;
  return S_OK;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= Sample_TimeValid;
  if (pTimeEnd) {
    m_End = *pTimeEnd;
    m_dwFlags |= Sample_StopValid;
  } else {
    // An end left from an earlier call must not survive: with the flag cleared, GetTime answers
    // start + 1 again, for example 400001 for a start of 400000.
    m_dwFlags &= ~Sample_StopValid;
  }
  return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetSyncPoint(BOOL bIsSyncPoint) { return SetFlag(&m_dwFlags, Sample_SyncPoint, bIsSyncPoint); }

HRESULT CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetPreroll(BOOL bIsPreroll) { return SetFlag(&m_dwFlags, Sample_Preroll, bIsPreroll); }

LONG CMediaSample::GetActualDataLength() { return m_lActual; }

HRESULT CMediaSample::SetActualDataLength(LONG length) {
  // A length equal to the buffer size is allowed. A refused length leaves the old one in place.
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return S_OK;
}

HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (!ppMediaType) return E_POINTER;
  if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType) {
    *ppMediaType = nullptr;
    return S_FALSE;
  }
  *ppMediaType = CreateMediaType(m_pMediaType);
  // The caller gets a copy of its own and must free it; the sample's type stays with the sample.
  return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  // The old type goes first, so when the copy below fails the sample is left with no type change
  // at all, not with the previous one.
  if (m_pMediaType) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
  }
  if (!pMediaType) {
    m_dwFlags &= ~Sample_TypeChanged;
    return S_OK;
  }
  m_pMediaType = CreateMediaType(pMediaType);
  if (!m_pMediaType) {
    m_dwFlags &= ~Sample_TypeChanged;
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= Sample_TypeChanged;
  return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetDiscontinuity(BOOL bDiscontinuity) {
  return SetFlag(&m_dwFlags, Sample_Discontinuity, bDiscontinuity);
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  *pTimeStart = m_MediaStart;
  *pTimeEnd = m_MediaEnd;
  return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~Sample_MediaTimeValid;
    return S_OK;
  }
  // Unlike SetTime, a start without an end is refused, and media times set earlier stay valid.
  if (!pTimeEnd) return E_POINTER;
  m_MediaStart = *pTimeStart;
  m_MediaEnd = *pTimeEnd;
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

// --- CBaseAllocator -----------------------------------------------------------

CBaseAllocator::CBaseAllocator(const char* pName, IUnknown* pUnk, HRESULT* phr) : CUnknown(pName, pUnk, phr) {}

CBaseAllocator::~CBaseAllocator() = default;

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbAlign < 0 || pRequest->cbPrefix < 0)
    return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // Samples made but not in the pool are still held by someone: with 4 made and 3 free, one is out
  // and the change is refused.
  if (m_lAllocated != static_cast<LONG>(m_free.size())) return VFW_E_BUFFERS_OUTSTANDING;
  m_lCount = pRequest->cBuffers;
  m_lSize = pRequest->cbBuffer;
  m_lAlignment = pRequest->cbAlign;
  m_lPrefix = pRequest->cbPrefix;
  m_bChanged = true;
  m_bPropertiesSet = true;
  *pActual = *pRequest;
  return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (!pProps) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_mutex);
  pProps->cBuffers = m_lCount;
  pProps->cbBuffer = m_lSize;
  pProps->cbAlign = m_lAlignment;
  pProps->cbPrefix = m_lPrefix;
  return S_OK;
}

HRESULT CBaseAllocator::Commit() {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Commits are not counted: after several of them, one Decommit is enough.
  if (m_bCommitted) return S_OK;
  // SetProperties accepts a count or size of 0; it is refused only here.
  if (!m_bPropertiesSet || m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  // A decommit still waiting for buffers is simply called off.
  m_bDecommitInProgress = false;
  // Buffers that outlived a decommit now called off are used again. With 3 made and 1 still out,
  // the count is 3 and nothing changed, so Alloc is skipped.
  if (m_lAllocated == 0 || m_bChanged) {
    if (m_lAllocated != 0) Free();
    const HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
    m_bChanged = false;
  }
  m_bCommitted = true;
  return S_OK;
}

HRESULT CBaseAllocator::Decommit() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = false;
  // Must be set before the call below, which does nothing without it. If samples are still out,
  // the flag stays up and the last ReleaseBuffer frees the pool.
  m_bDecommitInProgress = true;
  FreeIfDecommitted();
  // Waiters in GetBuffer must see the decommit and fail.
  m_freeChanged.notify_all();
  return S_OK;
}

// Called with m_mutex held, by Decommit and by ReleaseBuffer; whichever finds the pool complete
// frees it.
void CBaseAllocator::FreeIfDecommitted() {
  if (m_bDecommitInProgress && m_lAllocated == static_cast<LONG>(m_free.size())) {
    Free();
    m_bDecommitInProgress = false;
  }
}

HRESULT CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                  REFERENCE_TIME* /*pEndTime*/, DWORD dwFlags) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* sample = nullptr;
  {
    std::unique_lock<std::mutex> guard(m_mutex);
    // The state is tested again after every wake: one returned buffer wakes all waiters and only
    // one of them gets it. The commit test comes first, so a decommit wins even when a buffer is
    // free.
    for (;;) {
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      if (!m_free.empty()) break;
      if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      m_freeChanged.wait(guard);
    }
    sample = m_free.back();
    m_free.pop_back();
    // Samples in the pool have a count of 0; the caller's reference is set directly, under the
    // lock.
    sample->m_cRef = 1;
  }
  // The sample keeps its allocator alive until it comes back.
  AddRef();
  *ppBuffer = sample;
  return S_OK;
}

HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (!pBuffer) return E_POINTER;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_free.push_back(static_cast<CMediaSample*>(pBuffer));
    FreeIfDecommitted();
    m_freeChanged.notify_all();
  }
  // Gives back the reference GetBuffer took. It may be the last one and delete the allocator with
  // its mutex, so it must come after the guard above has unlocked.
  Release();
  return S_OK;
}

LONG CBaseAllocator::FreeCount() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return static_cast<LONG>(m_free.size());
}

LONG CBaseAllocator::AllocatedCount() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_lAllocated;
}

// --- CMemAllocator ------------------------------------------------------------

namespace {

// Caps one allocator's memory well below what a LONG-sized buffer count and
// size could multiply to.
constexpr int64_t kMaxAllocatorBytes = int64_t{1} << 32;

}  // namespace

CMemAllocator::CMemAllocator(const char* pName, IUnknown* pUnk, HRESULT* phr) : CBaseAllocator(pName, pUnk, phr) {}

CMemAllocator::~CMemAllocator() {
  // Freed here and not in the base destructor, where the overridden Free could no longer be
  // reached. No sample can be out, since each one holds a reference.
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_lAllocated != 0) Free();
}

CUnknown* CMemAllocator::CreateInstance(IUnknown* pUnk, HRESULT* phr) {
  CUnknown* p = new (std::nothrow) CMemAllocator("CMemAllocator", pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  const LONG align = pRequest->cbAlign;
  // A power of 2 has a single bit set: 16 & 15 is 0, while 24 & 23 is 16 and is refused.
  if (align <= 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  // Prefix and size are rounded up together, so that buffers laid end to end all start aligned.
  // With size 100, prefix 4 and alignment 16, 104 becomes 112 and the granted size is 108.
  int64_t size = int64_t{pRequest->cbBuffer} + pRequest->cbPrefix;
  if (size % align) size += align - size % align;
  const int64_t granted = size - pRequest->cbPrefix;
  // The first test also bounds the product: with the granted size and the prefix both within 31
  // bits, size times count fits in 64 bits.
  if (granted > INT32_MAX || size * pRequest->cBuffers > kMaxAllocatorBytes) return E_OUTOFMEMORY;
  // The caller's request stays unchanged; the rounded size is reported through pActual.
  ALLOCATOR_PROPERTIES adjusted = *pRequest;
  adjusted.cbBuffer = static_cast<LONG>(granted);
  return CBaseAllocator::SetProperties(&adjusted, pActual);
}

HRESULT CMemAllocator::Alloc() {
  const int64_t stride = int64_t{m_lSize} + m_lPrefix;  // a multiple of the alignment
  const int64_t total = stride * m_lCount;
  if (total <= 0 || total > kMaxAllocatorBytes) return E_OUTOFMEMORY;
  void* block = nullptr;
  // posix_memalign wants at least the size of a pointer, so an alignment of 1 is raised to 8 on a
  // 64-bit system.
  const size_t align = m_lAlignment < static_cast<LONG>(sizeof(void*)) ? sizeof(void*) : size_t(m_lAlignment);
  if (posix_memalign(&block, align, static_cast<size_t>(total)) != 0) return E_OUTOFMEMORY;
  m_pBuffer = static_cast<BYTE*>(block);
  try {
    // Reserved up front so that the push_backs below, and those in ReleaseBuffer, never need
    // memory and cannot throw.
    m_samples.reserve(static_cast<size_t>(m_lCount));
    m_free.reserve(static_cast<size_t>(m_lCount));
  } catch (const std::bad_alloc&) {
    std::free(m_pBuffer);
    m_pBuffer = nullptr;
    return E_OUTOFMEMORY;
  }
  // The alignment holds for the start of each prefix, and the sample points just past it. With a
  // stride of 112 and a prefix of 4, the second buffer's data starts at byte 116.
  for (LONG i = 0; i < m_lCount; ++i) {
    HRESULT hr = S_OK;
    auto* sample = new (std::nothrow)
        CMediaSample("CMemAllocator sample", this, &hr, m_pBuffer + stride * i + m_lPrefix, m_lSize);
    if (!sample) {
      // Also undoes a half-made pool: the samples made so far and the block are released.
      Free();
      return E_OUTOFMEMORY;
    }
    m_samples.push_back(sample);
    m_free.push_back(sample);
    ++m_lAllocated;
  }
  return S_OK;
}

void CMemAllocator::Free() {
  // Deletes samples whatever their reference count, so it may run only when none is out. The
  // samples go before the block they point into.
  for (CMediaSample* sample : m_samples) delete sample;
  m_samples.clear();
  m_free.clear();
  m_lAllocated = 0;
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
}
