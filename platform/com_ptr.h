// A holder of one COM reference, released when it goes. Beside the COM
// types it holds, in the global namespace as they are.
#pragma once

#include <utility>

#include "platform/types.h"
#include "platform/unknwn.h"

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller holds.
  explicit ComPtr(T* p) : m_p(p) {}
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      m_p = std::exchange(other.m_p, nullptr);
    }
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (m_p) std::exchange(m_p, nullptr)->Release();
  }
  T* Get() const { return m_p; }
  // Hands the reference held to the caller.
  [[nodiscard]] T* Detach() { return std::exchange(m_p, nullptr); }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For out-parameters: releases what is held first.
  T** Out() {
    Reset();
    return &m_p;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }

  // QueryInterface into another holder.
  template <typename U>
  HRESULT As(REFIID iid, ComPtr<U>* out) const {
    if (!m_p) return E_POINTER;
    return m_p->QueryInterface(iid, out->OutVoid());
  }

 private:
  T* m_p = nullptr;
};
