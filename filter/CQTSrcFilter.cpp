// The filter object: construction, interfaces, pin visibility, the private
// interfaces, file loading and destruction.
#include "filter/CQTSrcFilter.h"

#include <cstring>
#include <memory>
#include <new>

#include "audio/CQTAudioStream.h"
#include "control/CQTSeeking.h"
#include "movie/CQTMovie.h"
#include "movie/QTLibrary.h"
#include "platform/com.h"
#include "platform/error_info.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "video/CQTVideoStream.h"

namespace {

constexpr DWORD kShortPathUnits = 260;  // terminator included

}  // namespace

CUnknown* CQTSrcFilter::CreateInstance(IUnknown* pUnk, HRESULT* phr) {
  auto* filter = new (std::nothrow) CQTSrcFilter(pUnk, phr);
  if (!filter) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  return filter;
}

CQTSrcFilter::CQTSrcFilter(IUnknown* pUnk, HRESULT* phr) : CSource(nullptr, pUnk, CLSID_QTSrc, phr) {
  HRESULT status = S_OK;
  HRESULT* pStatus = phr ? phr : &status;
  CAutoLock lock(&m_csFilter);
  // Each pin joins the pin array as it is made: 0 video, 1 audio. A failure
  // ends construction there (the factory then discards the filter): the next
  // pin's constructor would overwrite the status with its own success.
  if (!AddStream(new (std::nothrow) CQTVideoStream(pStatus, this, u"Video Output"), pStatus)) return;
  if (!AddStream(new (std::nothrow) CQTAudioStream(pStatus, this, u"Audio Output"), pStatus)) return;
  m_pSeeking.reset(new (std::nothrow) CQTSeeking(nullptr, GetOwner(), pStatus, &m_cStateLock, this));
  if (!m_pSeeking) *pStatus = E_OUTOFMEMORY;
}

bool CQTSrcFilter::AddStream(CQTSourceStream* pin, HRESULT* status) {
  if (pin && SUCCEEDED(*status)) return true;
  // A pin without its name, or without its slot in the array, is out of
  // memory too. One in the array goes with the filter; one that never got a
  // slot would be left behind, holding the module loaded.
  if (pin && FindPinNumber(pin) < 0) delete pin;
  *status = E_OUTOFMEMORY;
  return false;
}

CQTSrcFilter::~CQTSrcFilter() {
  // The workers run this filter's code: they end before what they use goes,
  // also when the last reference is dropped without stopping first.
  if (!IsStopped()) CBaseFilter::Stop();
  {
    CAutoLock lock(&m_csFilter);
    CAutoLock open(&m_csOpen);
    // In this order: the seeking object, the movie object, the name.
    m_pSeeking.reset();
    delete m_pMovie.exchange(nullptr);
    m_pFileName.reset();
  }
  // CSource deletes the pins, audio first.
}

CQTSourceStream* CQTSrcFilter::Stream(int index) const {
  // The array is filled during construction and fixed afterwards.
  if (index < 0 || index >= m_iPins) return nullptr;
  return static_cast<CQTSourceStream*>(m_paStreams[index]);
}

HRESULT CQTSrcFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // No lock: what is handed out lives as long as the filter (the seeking
  // object from the constructor to the destructor), and a downstream filter
  // asks for it on a worker's thread while a seek holds m_csFilter and waits
  // for that worker.
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  if (riid == IID_IMediaSeeking && m_pSeeking) return m_pSeeking->NonDelegatingQueryInterface(riid, ppv);
  if (riid == IID_IQTSrcInit) return GetInterface(static_cast<IQTSrcInit*>(this), ppv);
  if (riid == IID_IQTSrcProperties) return GetInterface(static_cast<IQTSrcProperties*>(this), ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

// --- Pins ---------------------------------------------------------------------

int CQTSrcFilter::GetPinCount() { return (m_bHasVideo.load() ? 1 : 0) + (m_bHasAudio.load() ? 1 : 0); }

// No lock for either: the pin array is fixed once constructed and the
// stream flags are atomics, and a downstream filter looks pins up from
// Receive while a Stop holds the state lock and waits for that thread.
CBasePin* CQTSrcFilter::GetPin(int n) {
  const bool video = m_bHasVideo.load() != 0;
  const bool audio = m_bHasAudio.load() != 0;
  if (n == 0) {
    if (video) return Stream(0);
    if (audio) return Stream(1);
  } else if (n == 1 && video && audio) {
    return Stream(1);
  }
  return nullptr;
}

HRESULT CQTSrcFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin) return E_POINTER;
  *ppPin = nullptr;
  if (!Id) return VFW_E_NOT_FOUND;
  const int count = GetPinCount();
  for (int n = 0; n < count; ++n) {
    CBasePin* pin = GetPin(n);
    if (!pin || !pin->Name()) continue;
    const size_t units = static_cast<size_t>(lstrlenW(pin->Name())) + 1;
    if (static_cast<size_t>(lstrlenW(Id)) + 1 == units && std::memcmp(pin->Name(), Id, units * sizeof(WCHAR)) == 0) {
      pin->AddRef();
      *ppPin = pin;
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// --- IQTSrcInit ---------------------------------------------------------------

HRESULT CQTSrcFilter::Initialize() { return QTSrcStartQuickTime(); }

HRESULT CQTSrcFilter::Terminate() { return QTSrcStopQuickTime(); }

// --- IQTSrcProperties ----------------------------------------------------------

CQTMovie* CQTSrcFilter::EnsureMovie() {
  if (CQTMovie* movie = m_pMovie.load()) return movie;
  CQTMovie* made = CQTMovie::Create().release();
  m_pMovie.store(made);
  return made;
}

CQTMovie* CQTSrcFilter::PropertyMovie() {
  // Not m_csFilter: a seek holds that while it waits for the workers, and a
  // downstream filter may ask for a property from a worker's Receive.
  CAutoLock lock(&m_csOpen);
  return EnsureMovie();
}

HRESULT CQTSrcFilter::GetProperty(LONG id, void* value) {
  CQTMovie* movie = PropertyMovie();
  return movie ? movie->GetProperty(id, value) : E_OUTOFMEMORY;
}

HRESULT CQTSrcFilter::SetProperty(LONG id, void* value) {
  CQTMovie* movie = PropertyMovie();
  return movie ? movie->SetProperty(id, value) : E_OUTOFMEMORY;
}

// --- IFileSourceFilter ---------------------------------------------------------

HRESULT CQTSrcFilter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* /*pmt*/) {
  CAutoLock lock(&m_csFilter);
  if (!pszFileName) return E_POINTER;
  // A filter that shows a movie's pins keeps that movie: its pins, their
  // connections and the running graph all depend on it, and pins are never
  // made again. A filter whose earlier Load found nothing to play may try
  // another file.
  if (m_bHasVideo.load() || m_bHasAudio.load()) return VFW_E_WRONG_STATE;
  CQTMovie* movie = nullptr;
  {
    // No pin is shown, so no worker exists to wait for this lock across the
    // open. A property call or GetCurFile made meanwhile waits for the open.
    CAutoLock open(&m_csOpen);
    movie = EnsureMovie();
    if (!movie) return E_FAIL;

    std::unique_ptr<WCHAR[]> shortName(new (std::nothrow) WCHAR[kShortPathUnits]);
    if (!shortName) return E_OUTOFMEMORY;
    const DWORD length = GetShortPathNameW(pszFileName, shortName.get(), kShortPathUnits);
    if (length == 0 || length >= kShortPathUnits) {
      vxqt::platform::SetErrorDescription(length == 0 ? "the file does not exist or cannot be reached"
                                                      : "the path is 260 UTF-16 units or longer");
      return E_FAIL;
    }
    if (FAILED(movie->Open(shortName.get()))) return E_FAIL;
    shortName.reset();

    const size_t units = static_cast<size_t>(lstrlenW(pszFileName)) + 1;
    m_pFileName.reset(new (std::nothrow) WCHAR[units]);
    if (m_pFileName) std::memcpy(m_pFileName.get(), pszFileName, units * sizeof(WCHAR));
  }

  const REFERENCE_TIME duration = movie->GetReferenceDuration();
  m_rtMovieDuration.store(duration);
  if (m_pSeeking) m_pSeeking->SetMovieDuration(duration);
  // The open put the movie at its start: a seek made on the movie before
  // (one with nothing to play) is forgotten with it, or its start would
  // measure the new movie's stamps and segments. No worker runs: no pin was
  // shown.
  m_rtStartPosition.store(0);
  m_rtLastSeekTarget.store(-1);
  m_bVideoDiscontinuity.store(0);
  m_bAudioDiscontinuity.store(0);
  m_rtLastVideoTime.store(0);
  m_rtLastAudioTime.store(0);

  m_bHasVideo.store(movie->HasVideo() ? 1 : 0);
  m_bHasAudio.store(movie->HasAudio() ? 1 : 0);
  if (!m_bHasVideo.load() && !m_bHasAudio.load()) return E_FAIL;
  IncrementPinVersion();
  return S_OK;
}

HRESULT CQTSrcFilter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* /*pmt*/) {
  if (!ppszFileName) return E_POINTER;
  *ppszFileName = nullptr;
  // Not m_csFilter: a downstream filter may ask from a worker's Receive
  // while a seek holds it and waits for that worker.
  CAutoLock lock(&m_csOpen);
  if (m_pFileName) {
    const size_t bytes = (static_cast<size_t>(lstrlenW(m_pFileName.get())) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc(bytes));
    if (copy) {
      std::memcpy(copy, m_pFileName.get(), bytes);
      *ppszFileName = copy;
    }
  }
  return S_OK;
}
