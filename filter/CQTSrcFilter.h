// The movie source filter: the object a graph gets for CLSID_QTSrc.
//
// It owns the movie object (created by Load or by the first property call),
// the seeking object, and its two pins, which live in the CSource pin array:
// index 0 the video pin, index 1 the audio pin. Both pins exist from
// construction on; only those whose stream the loaded movie has are shown.
// Its members are defined in filter/: CQTSrcFilter.cpp (the object, its
// interfaces and loading), fill.cpp (the producers the pins call) and
// seek.cpp (seek, stop position and rate, for the seeking object).
//
// Locks, in the order they may be taken:
//   m_csFilter        this filter's own: loading, seek, stop and rate (not
//                     interface lookup, the properties or the file name: a
//                     downstream filter asks for them on a worker's thread,
//                     in Receive)
//   m_csOpen          the movie object's creation and open, and the file
//                     name: Load holds it inside m_csFilter, the property
//                     calls and GetCurFile alone and only for a moment
//   m_cStateLock      the framework's state lock (CSource's, which
//                     CBaseFilter and both pins hold as m_pLock): Stop, Pause
//                     and Run, making and breaking connections, the seeking
//                     object's fields (not pin lookups, the offered type, a
//                     connection's peer and type, the clock or the names: a
//                     downstream filter asks for them in Receive while a
//                     Stop holds this lock and waits for that thread)
//   m_csWorkers       a seek's park and restart of the workers, and the
//                     pins' Active/Inactive, which start and end them
//   a worker's command lock (inside CallWorker, while a seek parks it)
//   CQTMovie's m_lock every QuickTime call
// m_csFilter and m_cStateLock guard different things and are not taken one
// inside the other: the framework's state changes take the state lock and
// never m_csFilter, and the seeking object sets its fields under the state
// lock and lets it go before it calls Seek, SetStopTime or SetPlayRate,
// which take m_csFilter. Only the constructor holds both (m_csFilter, then
// the state lock as each pin joins the array), before another thread can
// reach the filter. Both come before m_csWorkers and the movie lock. The
// pins' worker threads take neither m_csFilter nor m_csWorkers: a seek holds
// them while it waits for the workers. A worker may take m_csOpen (a
// downstream filter's property call): nothing waits for a worker while
// holding it, and Load holds it across the open only while no pin is shown,
// so while no worker exists. The fields the workers share with application
// threads without a lock are atomics.
#pragma once

#include <atomic>
#include <memory>

#include "dshow/streams.h"
#include "qtsrc/IQTSrc.h"

class CQTMovie;
class CQTSeeking;
class CQTSourceStream;
class CQTVideoStream;
class CQTAudioStream;

class CQTSrcFilter : public IFileSourceFilter, public CSource, public IQTSrcInit, public IQTSrcProperties {
 public:
  // The factory's create function: a new filter, or null with *phr
  // E_OUTOFMEMORY. A failure in *phr makes the factory discard the object.
  static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Pin visibility: video, then audio, skipping a stream the movie lacks.
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  // By name, case-sensitive, among the visible pins.
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;

  // IFileSourceFilter. The media type is neither read nor written.
  HRESULT Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

  // IQTSrcInit
  HRESULT Initialize() override;
  HRESULT Terminate() override;

  // IQTSrcProperties
  HRESULT GetProperty(LONG id, void* value) override;
  HRESULT SetProperty(LONG id, void* value) override;

  // Producers, on the pins' worker threads: S_OK with a sample ready for
  // delivery, S_FALSE at the end of the stream, never an error.
  HRESULT FillVideoSample(IMediaSample* pSample);
  HRESULT FillAudioSample(IMediaSample* pSample);

  // Seeking, on application threads, each under m_csFilter.
  // E_FAIL beyond the duration; S_FALSE when it repeats the last accepted
  // start with nothing delivered since; else the movie object's answer.
  HRESULT Seek(REFERENCE_TIME start);
  HRESULT SetStopTime(REFERENCE_TIME stop);
  // S_OK for a rate of at least 0.001, else S_FALSE (the old rate stays).
  HRESULT SetPlayRate(double rate);
  // The media start of the last sample filled; no lock. Null is ignored.
  void GetLastSampleTime(REFERENCE_TIME* position);

  // --- Shared with the pins and the seeking object --------------------------
  // Made by Load or the first property call and read by the pins while
  // they connect and stream; never replaced once made.
  CQTMovie* Movie() const { return m_pMovie.load(); }
  CQTSourceStream* Stream(int index) const;
  // Whether the calling thread is one of the pins' workers.
  bool OnWorkerThread() const;
  // Held by the pins while their workers start or end (state lock first).
  CCritSec* WorkerLock() { return &m_csWorkers; }

  std::atomic<REFERENCE_TIME> m_rtMovieDuration{0};  // written by Load only
  std::atomic<REFERENCE_TIME> m_rtLastVideoTime{0};  // video worker
  std::atomic<REFERENCE_TIME> m_rtLastAudioTime{0};  // audio worker
  // Raised by a seek while the workers are parked; each tested and cleared
  // by its own worker.
  std::atomic<LONG> m_bVideoDiscontinuity{0};
  std::atomic<LONG> m_bAudioDiscontinuity{0};
  std::atomic<double> m_dPlayRate{1.0};
  // The last accepted seek start, -1 for none; both workers set it back to
  // -1 after every delivery.
  std::atomic<REFERENCE_TIME> m_rtLastSeekTarget{-1};
  std::atomic<REFERENCE_TIME> m_rtStartPosition{0};  // origin of the stamps

 private:
  CQTSrcFilter(IUnknown* pUnk, HRESULT* phr);
  ~CQTSrcFilter() override;

  // Construction: whether `pin`, just made with *status, joined the pin
  // array whole; else E_OUTOFMEMORY in *status and a pin outside the array
  // deleted.
  bool AddStream(CQTSourceStream* pin, HRESULT* status);
  // Creates the movie object when there is none; m_csOpen held. Null when
  // it cannot be made.
  CQTMovie* EnsureMovie();
  // The same under m_csOpen, for a property call, which so waits for an
  // open in progress but never for a seek; the call itself is made after
  // the lock is left (the movie object is never replaced once made).
  CQTMovie* PropertyMovie();
  // Stamps a filled sample for delivery on pin `stream`: stream times from
  // the start position at the play rate, the movie's media times, `size`
  // bytes, a sync point. The first one after a seek raised `discontinuity`
  // is a discontinuity, announced by a new segment.
  void StampSample(IMediaSample* pSample, REFERENCE_TIME tStart, REFERENCE_TIME tStop, LONG size,
                   std::atomic<LONG>* discontinuity, int stream);
  // A seek's flush and park of one pin's worker, and its restart.
  void ParkStream(CQTSourceStream* pin);
  void RestartStream(CQTSourceStream* pin);

  std::unique_ptr<WCHAR[]> m_pFileName;  // the caller's name of the last opened movie; m_csOpen
  // Owned (deleted by the destructor). Atomic because a property call may
  // make it under m_csOpen while a stop position reads it under m_csFilter.
  std::atomic<CQTMovie*> m_pMovie{nullptr};
  std::unique_ptr<CQTSeeking> m_pSeeking;
  // Read by GetLastSampleTime and the state machinery without m_csFilter.
  std::atomic<LONG> m_bHasVideo{0};
  std::atomic<LONG> m_bHasAudio{0};
  CCritSec m_csFilter;
  CCritSec m_csOpen;
  // Keeps a seek from restarting a worker that a stopping pin has just
  // parked before ending it: its CMD_EXIT would then find the worker
  // producing and be refused, leaving the thread behind.
  CCritSec m_csWorkers;
};
