// A worker thread with a command/reply protocol.
//
// Application threads post a command with CallWorker and block until the
// worker answers it with Reply. The worker blocks in GetRequest or polls with
// CheckRequest; a command stays pending (CheckRequest keeps seeing it) until
// Reply. One command at a time: callers are serialised by m_AccessLock, which
// is held while CallWorker waits, so it ranks below every lock a caller may
// hold and above none the worker takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sync.h"
#include "platform/types.h"

class CAMThread {
 public:
  explicit CAMThread(HRESULT* phr = nullptr);
  // Waits for the worker to end (Close): the owner must have told it to exit.
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  // Starts a thread that runs ThreadProc. FALSE when one exists or the thread
  // cannot be started.
  BOOL Create();
  // Posts dwParam and waits for the worker's Reply, whose value it returns.
  // E_FAIL when there is no worker, or when the worker ends without replying.
  DWORD CallWorker(DWORD dwParam);
  // Worker side: answers the pending command.
  void Reply(DWORD dw);
  // Worker side: TRUE (and the command in *pParam, when given) if a command is
  // pending. Does not wait.
  BOOL CheckRequest(DWORD* pParam);
  // Worker side: waits for a command.
  DWORD GetRequest();
  // TRUE from Create until Close, also after ThreadProc has returned.
  BOOL ThreadExists() const { return m_bThreadExists.load() ? TRUE : FALSE; }
  // TRUE when called on this object's worker thread: the one thread that
  // must never wait for its own reply.
  BOOL IsWorkerThread() const;
  // Waits for the thread to end and forgets it. Not from the worker itself.
  void Close();

  // The worker's body.
  virtual DWORD ThreadProc() = 0;

  CCritSec m_AccessLock;  // serialises CallWorker callers
  CCritSec m_WorkerLock;  // for the worker's own use

 private:
  void Run();

  std::thread m_thread;
  std::atomic<bool> m_bThreadExists{false};

  std::mutex m_mutex;  // guards the fields below
  std::condition_variable m_changed;
  bool m_bRequestPending = false;
  bool m_bReplied = false;
  bool m_bWorkerRunning = false;
  DWORD m_dwParam = 0;
  DWORD m_dwReturnVal = 0;
};
