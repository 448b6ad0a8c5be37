#pragma once
// What a caller of a long piece of work passes to watch and stop it.

#include <atomic>
#include <functional>

namespace speech {

// progress: called on the working thread with the fraction of the audio done
// so far, in [0, 1], never decreasing; 1 is reported once the work succeeded.
// cancel: when set (by any thread) the work stops at its next block, within
// about a second of audio, and fails with SpeechError::Kind::Cancelled. A
// service's CancelFlag (shared_ptr<atomic<bool>>) is passed with .get().
struct Control {
  std::function<void(double fraction)> progress;
  const std::atomic<bool>* cancel = nullptr;

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

}  // namespace speech
