// The playback window on SDL2: shows RGB32 frames, letterboxed to keep the
// picture's aspect ratio when the window is resized.
//
// Every call comes from the thread that opened the window (SDL wants its
// window calls on one thread), which also pumps SDL's events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/files/png_writer.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace vxqt::host {

class VideoWindow {
 public:
  // A resizable window of the picture's size, titled `title`. Null with a
  // reason in *error when SDL's video cannot make one.
  static std::unique_ptr<VideoWindow> Open(const std::string& title, const FrameLayout& layout, std::string* error);
  ~VideoWindow();
  VideoWindow(const VideoWindow&) = delete;
  VideoWindow& operator=(const VideoWindow&) = delete;

  // Uploads a frame of the window's layout and presents it.
  void Show(const uint8_t* pixels);
  // Presents the last frame again (after a resize or an expose).
  void Redraw();
  // Full screen (on the window's display, at the desktop's mode) or back to
  // the window it was. False when SDL refuses (SDL_GetError says why).
  bool SetFullScreen(bool on);
  bool FullScreen() const { return m_fullScreen; }
  uint32_t Id() const { return m_id; }

 private:
  VideoWindow() = default;

  SDL_Window* m_window = nullptr;
  SDL_Renderer* m_renderer = nullptr;
  SDL_Texture* m_texture = nullptr;
  FrameLayout m_layout;
  uint32_t m_id = 0;
  bool m_fullScreen = false;
};

}  // namespace vxqt::host
