#include "quicktime/engine/decode/decode_ahead.h"

#include <system_error>

namespace vxqt::decode {

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    active_ = false;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DecodeAhead::Start(Step step) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = std::move(step);
    frames_.clear();
    ended_ = false;
    endCode_ = 0;
    active_ = true;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = false;
      step_ = nullptr;
      return false;
    }
  }
  changed_.notify_all();
  running_ = true;
  return true;
}

void DecodeAhead::Stop() {
  if (!running_) return;
  running_ = false;
  std::deque<FramePtr> dropped;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    active_ = false;
    changed_.wait(lock, [this] { return !inStep_; });
    dropped.swap(frames_);
    step_ = nullptr;
  }
  changed_.notify_all();
}

int DecodeAhead::Take(AVFrame* out) {
  FramePtr frame;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return endCode_;
    frame = std::move(frames_.front());
    frames_.pop_front();
  }
  // Room in the queue for the next one.
  changed_.notify_all();
  av_frame_move_ref(out, frame.get());
  return 0;
}

void DecodeAhead::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || (active_ && !ended_ && frames_.size() < depth_); });
    if (quit_) return;
    inStep_ = true;
    lock.unlock();
    FramePtr frame(av_frame_alloc());
    const int r = frame ? step_(frame.get()) : AVERROR(ENOMEM);
    lock.lock();
    inStep_ = false;
    if (r == 0) {
      frames_.push_back(std::move(frame));
    } else {
      ended_ = true;
      endCode_ = r;
    }
    changed_.notify_all();
  }
}

}  // namespace vxqt::decode
