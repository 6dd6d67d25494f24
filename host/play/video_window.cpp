#include "host/play/video_window.h"

#include <SDL.h>

#include <cstring>
#include <vector>

namespace vxqt::host {

namespace {
// SDL's index of the render driver of that name, or -1 (SDL's own choice).
int RenderDriverIndex(const char* name) {
  for (int i = 0, n = SDL_GetNumRenderDrivers(); i < n; ++i) {
    SDL_RendererInfo info{};
    if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name && std::strcmp(info.name, name) == 0) return i;
  }
  return -1;
}
}  // namespace

std::unique_ptr<VideoWindow> VideoWindow::Open(const std::string& title, const FrameLayout& layout,
                                               std::string* error) {
  std::unique_ptr<VideoWindow> w(new VideoWindow());
  w->m_layout = layout;
  w->m_window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, layout.width,
                                 layout.height, SDL_WINDOW_RESIZABLE);
  if (!w->m_window) {
    *error = std::string("cannot open a window: ") + SDL_GetError();
    return nullptr;
  }
  w->m_id = SDL_GetWindowID(w->m_window);
  // An accelerated renderer where there is one, else SDL's software one
  // (offscreen, dummy and bare X servers). OpenGL ES 2 first, unless the
  // user names one (SDL_RENDER_DRIVER): it takes the frame's bytes as they
  // are and swizzles them in its shader, where desktop OpenGL's upload
  // converts them (a 1080p frame on Mesa's software rasterizer: 0.5 ms
  // against 2.3 ms).
  const char* named = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  if (!named || !*named) w->m_renderer = SDL_CreateRenderer(w->m_window, RenderDriverIndex("opengles2"), 0);
  if (!w->m_renderer) w->m_renderer = SDL_CreateRenderer(w->m_window, -1, 0);
  if (!w->m_renderer) w->m_renderer = SDL_CreateRenderer(w->m_window, -1, SDL_RENDERER_SOFTWARE);
  if (!w->m_renderer) {
    *error = std::string("cannot draw in the window: ") + SDL_GetError();
    return nullptr;
  }
  // The logical size letterboxes: the picture keeps its aspect ratio, with
  // black bars where the window's shape differs.
  SDL_RenderSetLogicalSize(w->m_renderer, layout.width, layout.height);
  // RGB32 frames are B, G, R, X bytes: XRGB8888 in a little-endian word.
  w->m_texture = SDL_CreateTexture(w->m_renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, layout.width,
                                   layout.height);
  if (!w->m_texture) {
    *error = std::string("cannot make the picture's texture: ") + SDL_GetError();
    return nullptr;
  }
  SDL_SetRenderDrawColor(w->m_renderer, 0, 0, 0, 255);
  // A black frame through the whole path first: the first upload and
  // present set things up and are slow, which must not make frame one late.
  std::vector<uint8_t> black(layout.FrameBytes(), 0);
  w->Show(black.data());
  return w;
}

VideoWindow::~VideoWindow() {
  if (m_texture) SDL_DestroyTexture(m_texture);
  if (m_renderer) SDL_DestroyRenderer(m_renderer);
  if (m_window) SDL_DestroyWindow(m_window);
}

void VideoWindow::Show(const uint8_t* pixels) {
  SDL_UpdateTexture(m_texture, nullptr, pixels, static_cast<int>(m_layout.stride));
  Redraw();
}

bool VideoWindow::SetFullScreen(bool on) {
  if (SDL_SetWindowFullscreen(m_window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) return false;
  m_fullScreen = on;
  Redraw();
  return true;
}

void VideoWindow::Redraw() {
  // Bars only where the window's shape is not the picture's: a picture that
  // fills the window covers every pixel, and clearing first would cost a
  // pass over them all.
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(m_renderer, &w, &h) != 0 || w != m_layout.width || h != m_layout.height)
    SDL_RenderClear(m_renderer);
  // Bottom-up rows are flipped by the renderer rather than copied again.
  SDL_RenderCopyEx(m_renderer, m_texture, nullptr, nullptr, 0.0, nullptr,
                   m_layout.bottomUp ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE);
  SDL_RenderPresent(m_renderer);
}

}  // namespace vxqt::host
