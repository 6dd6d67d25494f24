// The video renderer: takes RGB32 frames (VIDEOINFOHEADER, bottom-up or
// top-down) and shows each in the window at its time stamp on the graph's
// stream time.
//
// A frame that arrives more than a frame late is dropped and counted, as is
// one whose successor is due before it could be shown; early frames wait in
// a queue of a few frames (the source goes on decoding meanwhile). While
// paused, the first frame after a start or a flush (a seek) is shown as
// soon as it comes, as a poster of where playback will go on; nothing else
// is shown while paused except a frame step.
//
// Threads: frames come on the upstream worker thread (Receive); the window
// thread calls Service, Step and the figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/files/png_writer.h"
#include "host/play/presentation_log.h"
#include "host/play/renderer.h"

namespace vxqt::host {

class VideoWindow;

inline constexpr CLSID CLSID_VxqtVideoRenderer{
    0x6B1E2A57, 0x0C4D, 0x4F8B, {0x9E, 0x31, 0x52, 0x7A, 0xD0, 0x18, 0x6C, 0x43}};

class VideoRenderer final : public RendererFilter {
 public:
  // A new renderer with one reference for the caller, or null.
  static ComPtr<VideoRenderer> Create(std::shared_ptr<PresentationLog> log);

  // The connection's picture layout.
  const FrameLayout& Layout() const { return m_layout; }

  // Window thread: shows the frame that is due, if any, and tells how long
  // to wait at most before the next call.
  std::chrono::milliseconds Service(VideoWindow* window);
  // Window thread, while paused: shows the next frame, waiting up to
  // `timeout` for one. Its stamp in *stamp; false when none came.
  bool Step(VideoWindow* window, std::chrono::milliseconds timeout, REFERENCE_TIME* stamp);
  bool Prerolled() override;
  // Waits until a frame (or the end) arrives or the timeout passes.
  void WaitForFrame(std::chrono::milliseconds timeout);
  // Called on the upstream thread after each frame (or the end) is queued,
  // so a window thread that waits for other things too can wake. Set before
  // streaming.
  void SetOnArrival(std::function<void()> onArrival) { m_onArrival = std::move(onArrival); }
  // The stamp of the next frame to show, if one is queued.
  bool NextStamp(REFERENCE_TIME* stamp);
  // The average frame duration of the connection.
  REFERENCE_TIME FrameDuration() const { return m_frameDuration; }

  uint64_t Presented() const { return m_presented.load(); }
  uint64_t Dropped() const { return m_dropped.load(); }
  // Stream time at presentation less the stamp, of the last frame shown.
  REFERENCE_TIME LastLateness() const { return m_lastLateness.load(); }
  // Media time of the last frame shown, -1 before the first.
  REFERENCE_TIME LastMediaTime() const { return m_lastMedia.load(); }

 private:
  struct Frame {
    std::vector<uint8_t> pixels;
    REFERENCE_TIME stamp = 0;
    REFERENCE_TIME duration = 0;
    REFERENCE_TIME media = -1;
  };

  explicit VideoRenderer(std::shared_ptr<PresentationLog> log, HRESULT* phr);

  HRESULT CheckType(const CMediaType& mt) override;
  HRESULT OnConnect(const CMediaType& mt) override;
  HRESULT OnActive() override;
  HRESULT OnReceive(IMediaSample* sample) override;
  void OnEndOfStream() override;
  void OnFlush() override;

  void Drop(const Frame& f, REFERENCE_TIME now);
  void Present(VideoWindow* window, std::unique_ptr<Frame> frame, const char* event);

  std::shared_ptr<PresentationLog> m_log;
  FrameLayout m_layout;                 // set at connection, before streaming
  REFERENCE_TIME m_frameDuration = 0;   // the type's average, for frames without a stop

  std::mutex m_mutex;  // guards the fields below
  std::condition_variable m_changed;
  std::deque<std::unique_ptr<Frame>> m_queue;  // frames waiting, in stamp order
  std::vector<std::unique_ptr<Frame>> m_free;  // buffers to reuse
  int m_buffers = 0;                           // frames in existence
  bool m_eos = false;                          // the end is in the queue
  bool m_eosPresented = false;
  bool m_posterDue = false;                    // no frame shown since the start or the last flush
  bool m_firstDue = false;                     // no frame queued since then (logged as it comes)
  uint64_t m_arrivals = 0;                     // frames and ends queued so far
  std::function<void()> m_onArrival;

  std::atomic<uint64_t> m_presented{0};
  std::atomic<uint64_t> m_dropped{0};
  std::atomic<REFERENCE_TIME> m_lastLateness{0};
  std::atomic<REFERENCE_TIME> m_lastMedia{-1};
  std::atomic<REFERENCE_TIME> m_showCost{0};  // window thread's
};

}  // namespace vxqt::host
