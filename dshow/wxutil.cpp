/*
 * Hands commands to a worker thread and brings its answers back through flags guarded by m_mutex.
 * One condition variable serves both directions, so each wait tests its own flags. CallWorker
 * raises the request, the worker reads it without consuming it, and Reply lowers it and wakes the
 * caller.
 */
#include "dshow/wxutil.h"

namespace {

// The CAMThread whose worker this thread is, if any.
thread_local const CAMThread* t_worker = nullptr;

}  // namespace

CAMThread::CAMThread(HRESULT* /*phr*/) {}

CAMThread::~CAMThread() { Close(); }

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (m_bThreadExists) return FALSE;
  {
    // Reset before the thread starts, since the new worker may read these flags, or even end, at
    // once.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bRequestPending = false;
    m_bReplied = false;
    m_bWorkerRunning = true;
  }
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (...) {  // no thread, or no memory for one
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bWorkerRunning = false;
    return FALSE;
  }
  m_bThreadExists = true;
  return TRUE;
}

BOOL CAMThread::IsWorkerThread() const { return t_worker == this ? TRUE : FALSE; }

void CAMThread::Run() {
  t_worker = this;
  ThreadProc();
  t_worker = nullptr;
  // Also wakes a caller whose command was left unanswered; m_bThreadExists stays set, so Create
  // refuses until Close.
  std::lock_guard<std::mutex> guard(m_mutex);
  m_bWorkerRunning = false;
  m_changed.notify_all();
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
  CAutoLock lock(&m_AccessLock);
  if (!m_bThreadExists) return static_cast<DWORD>(E_FAIL);
  std::unique_lock<std::mutex> guard(m_mutex);
  if (!m_bWorkerRunning) return static_cast<DWORD>(E_FAIL);
  m_dwParam = dwParam;
  m_bReplied = false;
  m_bRequestPending = true;
  m_changed.notify_all();
  m_changed.wait(guard, [this] { return m_bReplied || !m_bWorkerRunning; });
  m_bRequestPending = false;
  // A worker that replies and ends before this caller wakes has still set m_bReplied, so its value
  // is returned, not E_FAIL.
  if (!m_bReplied) return static_cast<DWORD>(E_FAIL);
  m_bReplied = false;
  return m_dwReturnVal;
}

void CAMThread::Reply(DWORD dw) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_dwReturnVal = dw;
  m_bRequestPending = false;
  m_bReplied = true;
  m_changed.notify_all();
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_bRequestPending) return FALSE;
  if (pParam) *pParam = m_dwParam;
  return TRUE;
}

DWORD CAMThread::GetRequest() {
  std::unique_lock<std::mutex> guard(m_mutex);
  m_changed.wait(guard, [this] { return m_bRequestPending; });
  return m_dwParam;
}

void CAMThread::Close() {
  if (!m_bThreadExists) return;
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      // The worker cannot wait for itself; let it run out on its own.
      m_thread.detach();
    } else {
      // Joined without m_mutex, which Run needs in order to finish.
      m_thread.join();
    }
  }
  m_bThreadExists = false;
}
