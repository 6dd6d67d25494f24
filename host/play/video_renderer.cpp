#include "host/play/video_renderer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dshow/guids.h"
#include "host/graph/clock.h"
#include "host/graph/video_format.h"
#include "host/play/video_window.h"

namespace vxqt::host {

namespace {

// Frames a renderer holds at most: enough to ride over a slow decode,
// few enough that a seek drops little.
constexpr int kQueuedFrames = 4;
// Frames queued before a paused renderer is ready to run: playback starts
// with a frame to spare, and a seek's wait for the decoder stays short.
constexpr size_t kPrerollFrames = 2;
// A frame is shown at least this early (and as early as showing takes).
constexpr REFERENCE_TIME kEarly = 2 * 10000;
constexpr REFERENCE_TIME kDefaultFrame = 10000000 / 30;
constexpr auto kIdle = std::chrono::milliseconds(10);

}  // namespace

ComPtr<VideoRenderer> VideoRenderer::Create(std::shared_ptr<PresentationLog> log) {
  HRESULT hr = S_OK;
  return Created(new (std::nothrow) VideoRenderer(std::move(log), &hr), hr);
}

VideoRenderer::VideoRenderer(std::shared_ptr<PresentationLog> log, HRESULT* phr)
    : RendererFilter("video renderer", CLSID_VxqtVideoRenderer, u"Video In", phr), m_log(std::move(log)) {}

HRESULT VideoRenderer::CheckType(const CMediaType& mt) {
  Rgb32Format format;
  if (ReadRgb32Format(mt, &format) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  // 16384 is more than any texture SDL makes.
  if (format.layout.width > 16384 || format.layout.height > 16384) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT VideoRenderer::OnConnect(const CMediaType& mt) {
  Rgb32Format format;
  const HRESULT hr = ReadRgb32Format(mt, &format);
  if (FAILED(hr)) return hr;
  m_layout = format.layout;
  m_frameDuration = format.avgTimePerFrame > 0 ? format.avgTimePerFrame : kDefaultFrame;
  return S_OK;
}

HRESULT VideoRenderer::OnActive() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_posterDue = true;
  m_firstDue = true;
  return S_OK;
}

HRESULT VideoRenderer::OnReceive(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  const size_t bytes = m_layout.FrameBytes();
  // A sample shorter than a frame holds no picture to show.
  if (sample->GetActualDataLength() < 0 || static_cast<size_t>(sample->GetActualDataLength()) < bytes) return S_OK;
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT timed = sample->GetTime(&start, &stop);
  if (FAILED(timed)) return S_OK;  // a frame without a time has no moment to be shown at
  REFERENCE_TIME duration = timed == S_OK && stop > start ? stop - start : m_frameDuration;
  LONGLONG mstart = -1, mstop = -1;
  if (sample->GetMediaTime(&mstart, &mstop) != S_OK) mstart = -1;

  REFERENCE_TIME now = 0;
  if (Running() && StreamTimeNow(&now) && start + duration < now) {
    Frame late;
    late.stamp = start;
    late.media = mstart;
    Drop(late, now);
    return S_OK;
  }

  std::unique_ptr<Frame> frame;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_free.empty()) {
        frame = std::move(m_free.back());
        m_free.pop_back();
      } else if (m_buffers < kQueuedFrames) {
        ++m_buffers;
        frame = std::make_unique<Frame>();
      }
    }
    if (frame) break;
    Wait(std::chrono::milliseconds(100), [&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      return !m_free.empty();
    });
    if (Interrupted()) return S_OK;  // flushed or stopped: the frame is not wanted
  }
  try {
    frame->pixels.resize(bytes);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  std::memcpy(frame->pixels.data(), data, bytes);
  bool first = false;
  frame->stamp = start;
  frame->duration = duration;
  frame->media = mstart;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Interrupted()) {
      m_free.push_back(std::move(frame));
      return S_OK;
    }
    m_queue.push_back(std::move(frame));
    ++m_arrivals;
    first = std::exchange(m_firstDue, false);
  }
  const REFERENCE_TIME arrived = ReferenceClock::Now();
  m_changed.notify_all();
  if (m_onArrival) m_onArrival();
  // Logged once the window thread has been told, so as not to hold it up.
  if (first && m_log) {
    REFERENCE_TIME stream = 0;
    if (!StreamTimeNow(&stream)) stream = 0;
    m_log->Append({"arrival", start, stream, ClockNow(), arrived, mstart});
  }
  return S_OK;
}

void VideoRenderer::OnEndOfStream() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eos = true;
    ++m_arrivals;
  }
  m_changed.notify_all();
  if (m_onArrival) m_onArrival();
}

void VideoRenderer::OnFlush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  while (!m_queue.empty()) {
    m_free.push_back(std::move(m_queue.front()));
    m_queue.pop_front();
  }
  m_eos = false;
  m_eosPresented = false;
  m_posterDue = true;
  m_firstDue = true;
}

void VideoRenderer::Drop(const Frame& f, REFERENCE_TIME now) {
  ++m_dropped;
  if (m_log) m_log->Append({"drop", f.stamp, now, ClockNow(), ReferenceClock::Now(), f.media});
}

void VideoRenderer::Present(VideoWindow* window, std::unique_ptr<Frame> frame, const char* event) {
  const REFERENCE_TIME began = ReferenceClock::Now();
  if (window) window->Show(frame->pixels.data());
  // What showing a frame costs, smoothed over the last few.
  const REFERENCE_TIME cost = ReferenceClock::Now() - began;
  m_showCost = (m_showCost.load() * 7 + cost) / 8;
  REFERENCE_TIME now = 0;
  const REFERENCE_TIME clock = ClockNow();
  if (!StreamTimeNow(&now)) now = 0;
  const REFERENCE_TIME wall = ReferenceClock::Now();
  ++m_presented;
  m_lastMedia = frame->media;
  if (std::strcmp(event, "frame") == 0) m_lastLateness = now - frame->stamp;
  if (m_log) m_log->Append({event, frame->stamp, now, clock, wall, frame->media});
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(std::move(frame));
  }
  Wake();  // a Receive waiting for a buffer
}

std::chrono::milliseconds VideoRenderer::Service(VideoWindow* window) {
  for (;;) {
    REFERENCE_TIME now = 0;
    if (!Running() || !StreamTimeNow(&now)) {
      std::unique_ptr<Frame> poster;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_State != State_Paused || !m_posterDue || m_queue.empty() || Interrupted()) return kIdle;
        m_posterDue = false;
        poster = std::move(m_queue.front());
        m_queue.pop_front();
      }
      Present(window, std::move(poster), "poster");
      return kIdle;
    }
    std::unique_ptr<Frame> due;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_queue.empty()) {
        if (m_eos && !m_eosPresented) {
          m_eosPresented = true;
          EndOfStreamPresented();
        }
        return kIdle;
      }
      Frame& front = *m_queue.front();
      // Shown as early as showing takes, so it is on the screen at its time.
      const REFERENCE_TIME early = std::clamp<REFERENCE_TIME>(m_showCost.load(), kEarly, front.duration / 2);
      if (front.stamp > now + early)
        return std::chrono::milliseconds(std::min<REFERENCE_TIME>((front.stamp - now - early) / 10000 + 1, 10));
      // Left behind: the next frame is due already.
      if (m_queue.size() > 1 && m_queue[1]->stamp <= now) {
        std::unique_ptr<Frame> late = std::move(m_queue.front());
        m_queue.pop_front();
        Drop(*late, now);
        m_free.push_back(std::move(late));
        continue;
      }
      due = std::move(m_queue.front());
      m_queue.pop_front();
      m_posterDue = false;
    }
    Present(window, std::move(due), "frame");
  }
}

bool VideoRenderer::Step(VideoWindow* window, std::chrono::milliseconds timeout, REFERENCE_TIME* stamp) {
  std::unique_ptr<Frame> next;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [this] { return !m_queue.empty(); })) return false;
    next = std::move(m_queue.front());
    m_queue.pop_front();
    m_posterDue = false;
  }
  *stamp = next->stamp;
  Present(window, std::move(next), "step");
  return true;
}

bool VideoRenderer::Prerolled() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_eos || m_queue.size() >= kPrerollFrames;
}

bool VideoRenderer::NextStamp(REFERENCE_TIME* stamp) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_queue.empty()) return false;
  *stamp = m_queue.front()->stamp;
  return true;
}

void VideoRenderer::WaitForFrame(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t seen = m_arrivals;
  m_changed.wait_for(lock, timeout, [&] { return m_arrivals != seen; });
}

}  // namespace vxqt::host
