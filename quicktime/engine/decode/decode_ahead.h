// Decoding ahead while a movie plays in order: a thread of its own keeps the
// decoder fed and holds the next few decoded frames, so the decoder's frame
// threads go on while the caller converts and copies the frame before.
//
// Threading: Start, Stop and Take are called by the drawer's owner, one
// call at a time (under the movie's lock). The step runs on the ahead thread
// only between Start and the return of Stop; meanwhile nothing else may
// touch what the step touches. The queue is guarded by m_mutex.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "quicktime/engine/decode/ffmpeg_ptr.h"

namespace vxqt::engine::decode {

class DecodeAhead {
 public:
  // Produces the next frame into the frame given: 0, or a code that ends
  // production until the next Start.
  using Step = std::function<int(AVFrame*)>;

  explicit DecodeAhead(size_t depth) : m_depth(depth) {}
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  bool running() const { return m_running; }
  // Runs `step` on the ahead thread (made the first time) until Stop. False
  // when no thread could be made: the caller then steps by itself.
  bool Start(Step step);
  // Returns once the step in progress, if any, has finished; the frames not
  // yet taken are dropped.
  void Stop();
  // The next frame, waiting for it: 0 with the frame moved into `out`, or,
  // once every frame before it has been taken, the code that ended production.
  int Take(AVFrame* out);

 private:
  void Run();

  const size_t m_depth;
  bool m_running = false;  // the caller's view: between Start and Stop
  std::thread m_thread;
  std::mutex m_mutex;                 // guards everything below
  std::condition_variable m_changed;  // any change of the fields below
  Step m_step;
  std::deque<FramePtr> m_frames;
  bool m_active = false;  // the step may run
  bool m_inStep = false;  // the step is running now
  bool m_ended = false;   // the step returned m_endCode
  int m_endCode = 0;
  bool m_quit = false;
};

}  // namespace vxqt::engine::decode
