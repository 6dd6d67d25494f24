/*
 * One worker loop fills a bounded queue that Take empties from the front. Both sides keep their
 * shared state under m_mutex and sleep on m_changed until it suits them. Stop only parks the
 * thread, so a later Start reuses it; the destructor is what makes it exit.
 */
#include "quicktime/engine/decode/decode_ahead.h"

#include <system_error>

namespace vxqt::engine::decode {

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
    m_active = false;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool DecodeAhead::Start(Step step) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_step = std::move(step);
    m_frames.clear();
    m_ended = false;
    m_endCode = 0;
    m_active = true;
  }
  if (!m_thread.joinable()) {
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_active = false;
      m_step = nullptr;
      return false;
    }
  }
  m_changed.notify_all();
  m_running = true;
  return true;
}

void DecodeAhead::Stop() {
  if (!m_running) return;
  m_running = false;
  std::deque<FramePtr> dropped;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_active = false;
    // A step in flight queues its frame in the same lock hold that clears m_inStep, so the swap
    // below drops that frame too.
    m_changed.wait(lock, [this] { return !m_inStep; });
    dropped.swap(m_frames);
    m_step = nullptr;
  }
  m_changed.notify_all();
}

int DecodeAhead::Take(AVFrame* out) {
  FramePtr frame;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_frames.empty() || m_ended; });
    // Frames queued before the end go out first; after them the code is returned on each call
    // until Start clears it.
    if (m_frames.empty()) return m_endCode;
    frame = std::move(m_frames.front());
    m_frames.pop_front();
  }
  // Room in the queue for the next one.
  m_changed.notify_all();
  av_frame_move_ref(out, frame.get());
  return 0;
}

void DecodeAhead::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return m_quit || (m_active && !m_ended && m_frames.size() < m_depth); });
    if (m_quit) return;
    m_inStep = true;
    // Unlocked so that Take can hand out queued frames while the step decodes.
    lock.unlock();
    FramePtr frame(av_frame_alloc());
    const int r = frame ? m_step(frame.get()) : AVERROR(ENOMEM);
    lock.lock();
    m_inStep = false;
    if (r == 0) {
      m_frames.push_back(std::move(frame));
    } else {
      m_ended = true;
      m_endCode = r;
    }
    m_changed.notify_all();
  }
}

}  // namespace vxqt::engine::decode
