// Playback keys from standard input: a terminal (put in raw mode while this
// object lives, so keys come without Enter and are not echoed) or a pipe,
// whose bytes are read as the same keys (a script can drive playback).
#pragma once

#include <string>
#include <termios.h>
#include <vector>

namespace vxqt::host {

enum class Key {
  kPause,
  kLeft,
  kRight,
  kUp,
  kDown,
  kStep,
  kFaster,
  kSlower,
  kMute,
  kVolumeDown,
  kVolumeUp,
  kFullScreen,
  kSoundTrack,
  kQuit
};

class KeyInput {
 public:
  KeyInput();
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // The keys that have come since the last call; never waits.
  std::vector<Key> Poll();
  bool IsTerminal() const { return m_terminal; }

 private:
  bool m_terminal = false;
  bool m_open = true;  // false once the input has ended
  termios m_saved{};
  std::string m_pending;  // bytes of an escape sequence not yet complete
};

}  // namespace vxqt::host
