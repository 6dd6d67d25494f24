#include "host/play/key_input.h"

#include <poll.h>
#include <unistd.h>

namespace vxqt::host {

KeyInput::KeyInput() {
  if (isatty(0) && tcgetattr(0, &m_saved) == 0) {
    termios raw = m_saved;
    // Keys at once and unechoed; Ctrl-C still interrupts.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    m_terminal = tcsetattr(0, TCSANOW, &raw) == 0;
  }
}

KeyInput::~KeyInput() {
  if (m_terminal) tcsetattr(0, TCSANOW, &m_saved);
}

std::vector<Key> KeyInput::Poll() {
  std::vector<Key> keys;
  const size_t waiting = m_pending.size();  // bytes left over from the last call
  while (m_open) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    char buffer[64];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) {
      m_open = false;  // end of a pipe: no more keys, playback goes on
      break;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
  }
  size_t i = 0;
  while (i < m_pending.size()) {
    const char c = m_pending[i];
    if (c == '\x1b') {
      // An arrow is ESC [ A..D (or ESC O A..D); an ESC alone quits. An
      // ESC that ends what came waits one call for the rest of a sequence.
      if (i + 1 >= m_pending.size()) {
        if (i >= waiting && m_open) break;
        keys.push_back(Key::kQuit);
        ++i;
        continue;
      }
      const char c1 = m_pending[i + 1];
      if (c1 != '[' && c1 != 'O') {
        keys.push_back(Key::kQuit);
        ++i;
        continue;
      }
      if (i + 2 >= m_pending.size()) break;
      switch (m_pending[i + 2]) {
        case 'A': keys.push_back(Key::kUp); break;
        case 'B': keys.push_back(Key::kDown); break;
        case 'C': keys.push_back(Key::kRight); break;
        case 'D': keys.push_back(Key::kLeft); break;
        default: break;
      }
      i += 3;
      continue;
    }
    switch (c) {
      case ' ':
      case 'p': keys.push_back(Key::kPause); break;
      case '.':
      case 's': keys.push_back(Key::kStep); break;
      case 'm': keys.push_back(Key::kMute); break;
      case '9': keys.push_back(Key::kVolumeDown); break;
      case '0': keys.push_back(Key::kVolumeUp); break;
      case 'f': keys.push_back(Key::kFullScreen); break;
      case 'a': keys.push_back(Key::kSoundTrack); break;
      case '+': case '=': keys.push_back(Key::kFaster); break;
      case '-': case '_': keys.push_back(Key::kSlower); break;
      case 'q': case 'Q': keys.push_back(Key::kQuit); break;
      default: break;
    }
    ++i;
  }
  m_pending.erase(0, i);
  return keys;
}

}  // namespace vxqt::host
