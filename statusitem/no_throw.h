// A C++ exception unwinding into the Java virtual machine ends the process,
// so every JNI export runs its body through one of these. The only exception
// the bridge can meet is std::bad_alloc from its own copies.
#pragma once

#include <utility>

namespace ql::statusitem {

// `body()`, or `fallback` if it throws.
template <class T, class F>
T orOnThrow(T fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return fallback;
  }
}

// `body()`; a throw ends the work silently, as the exports report nothing.
template <class F>
void ignoringThrow(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
  }
}

}  // namespace ql::statusitem
