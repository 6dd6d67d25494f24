// Source filters that push samples from one worker thread per output pin.
//
// CSource owns its pins (the pin array) and the state lock m_cStateLock,
// which CBaseFilter and every pin hold as their m_pLock. Each
// CSourceStream constructor appends its pin to the array; the CSource
// destructor deletes the pins, last first. The array has a lock of its own,
// m_csPins (after the state lock), so that pin lookups never wait for a
// state change, which holds the state lock while the workers end.
//
// A CSourceStream's worker is created when the filter pauses from stopped
// (Active) and ended when it stops (Inactive). Stop the filter before its
// last reference goes: the worker runs the derived pin's code.
#pragma once

#include "dshow/amfilter.h"
#include "dshow/wxutil.h"

class CSourceStream;

class CSource : public CBaseFilter {
 public:
  CSource(const char* pName, IUnknown* lpunk, CLSID clsid, HRESULT* phr);
  CSource(const char* pName, IUnknown* lpunk, CLSID clsid);
  // Deletes the pins, last first.
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

  // Pins' ids are their numbers from 1 as decimal text (CSourceStream's
  // QueryId); FindPin turns the text back into GetPin(number - 1).
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;
  // The pin's index in the array, or -1.
  int FindPinNumber(IPin* iPin);

  // E_OUTOFMEMORY when the array cannot grow.
  virtual HRESULT AddPin(CSourceStream* pStream);
  // Takes the pin out of the array (it is not deleted); S_FALSE when absent.
  virtual HRESULT RemovePin(CSourceStream* pStream);

  CCritSec* pStateLock() { return &m_cStateLock; }

 protected:
  int m_iPins = 0;                        // m_csPins
  CSourceStream** m_paStreams = nullptr;  // m_iPins entries, owned; m_csPins
  CCritSec m_cStateLock;
  CCritSec m_csPins;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
 public:
  enum Command : DWORD { CMD_INIT = 0, CMD_PAUSE = 1, CMD_RUN = 2, CMD_STOP = 3, CMD_EXIT = 4 };

  // Appends the pin to ps's array; *phr receives the result of AddPin.
  CSourceStream(const char* pObjectName, HRESULT* phr, CSource* ps, LPCWSTR pPinName);
  // Ends a worker still there (EXIT), then waits for it.
  ~CSourceStream() override;

  // Pin number from 1, as decimal text.
  HRESULT QueryId(LPWSTR* Id) override;

  // Active: commit the allocator, create the worker, CMD_INIT, CMD_PAUSE.
  // S_FALSE when the filter is already active; S_OK when not connected.
  HRESULT Active() override;
  // Inactive: decommit the allocator (a waiting or later GetDeliveryBuffer
  // fails), CMD_STOP, CMD_EXIT, wait for the thread.
  HRESULT Inactive() override;

  // GetMediaType(0) is GetMediaType(CMediaType*); beyond, VFW_S_NO_MORE_ITEMS.
  // Neither takes the state lock: a downstream filter enumerates types and
  // asks QueryAccept from Receive, so GetMediaType(CMediaType*) guards what
  // it reads itself.
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  // The single offered type; base: E_UNEXPECTED.
  virtual HRESULT GetMediaType(CMediaType* pMediaType);
  // Accepts exactly the type GetMediaType(CMediaType*) gives.
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;

  using CAMThread::CheckRequest;
  using CAMThread::GetRequest;
  BOOL CheckRequest(Command* pCom);
  using CBaseOutputPin::Run;

 protected:
  // Fills a sample: S_OK to deliver it, S_FALSE at the end of the stream,
  // a failure code otherwise (end of stream and EC_ERRORABORT follow).
  virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
  // Worker hooks; S_OK by default. A failing OnThreadCreate fails Active.
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  virtual HRESULT OnThreadStartPlay() { return S_OK; }

  // The worker: answers CMD_INIT after OnThreadCreate; CMD_PAUSE and
  // CMD_RUN are answered S_OK and run DoBufferProcessingLoop; CMD_STOP is
  // answered S_OK; CMD_EXIT is answered and ends the thread.
  DWORD ThreadProc() override;
  // Gets, fills and delivers samples until a command stops it (it returns
  // S_FALSE on CMD_STOP, leaving the reply to ThreadProc), the stream ends
  // or the downstream pin refuses a sample (S_OK), or FillBuffer fails (its
  // code, after end of stream and EC_ERRORABORT). A buffer that cannot be
  // had is asked for again every millisecond. CMD_PAUSE and CMD_RUN while
  // producing are answered S_OK, other commands E_UNEXPECTED. Takes no lock.
  HRESULT DoBufferProcessingLoop();
  // The loop's policy, asked on the worker thread. While ShouldPark answers
  // true the worker makes nothing and waits for the next command;
  // OnDelivered follows every delivery, whatever it answered.
  virtual bool ShouldPark() { return false; }
  virtual void OnDelivered() {}

  HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
  HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
  HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
  HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
  HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
  Command GetRequestCommand() { return static_cast<Command>(GetRequest()); }

  CSource* m_pFilter;  // the owning filter
};
