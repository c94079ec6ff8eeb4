// The core's one seam to Python: handles on memory that a Python object owns.
//
// External storage keeps a counted reference to the object that owns its memory (a NumPy array),
// Buffer storage keeps a buffer-protocol view. The core never calls Python itself: taking a new
// reference and releasing either handle go through hooks that the binding installs when the module
// loads. Releases may happen on any thread (a worker dropping a query array); the binding applies
// them at once when the thread holds the interpreter lock and otherwise queues them until the
// module is next entered, so a worker never waits for the lock that the calling thread holds.
#pragma once

#include <utility>

namespace marrowdale {

struct ForeignHooks {
  void (*retain_object)(void* object);  // called with the interpreter lock held
  void (*release_object)(void* object);  // any thread
  void (*release_buffer)(void* view);    // any thread; frees the view's own allocation too
};

// Installed once by the binding before any foreign handle exists.
void install_foreign_hooks(const ForeignHooks& hooks);
const ForeignHooks& foreign_hooks();

// A counted reference to a Python object.
class ForeignRef {
 public:
  ForeignRef() noexcept = default;
  // Takes over a reference that the caller owns.
  static ForeignRef adopt(void* object) noexcept { return ForeignRef(object); }
  ~ForeignRef() { reset(); }
  ForeignRef(ForeignRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ForeignRef& operator=(ForeignRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ForeignRef(const ForeignRef&) = delete;
  ForeignRef& operator=(const ForeignRef&) = delete;

  // A second reference to the same object; needs the interpreter lock.
  ForeignRef share() const {
    if (object_) foreign_hooks().retain_object(object_);
    return ForeignRef(object_);
  }
  void* get() const noexcept { return object_; }

 private:
  explicit ForeignRef(void* object) noexcept : object_(object) {}
  void reset() noexcept {
    if (object_) foreign_hooks().release_object(std::exchange(object_, nullptr));
  }
  void* object_ = nullptr;
};

// A buffer-protocol view held in its own heap allocation until released.
class ForeignBuffer {
 public:
  ForeignBuffer() noexcept = default;
  static ForeignBuffer adopt(void* view) noexcept { return ForeignBuffer(view); }
  ~ForeignBuffer() {
    if (view_) foreign_hooks().release_buffer(std::exchange(view_, nullptr));
  }
  ForeignBuffer(ForeignBuffer&& other) noexcept : view_(std::exchange(other.view_, nullptr)) {}
  ForeignBuffer& operator=(ForeignBuffer&& other) noexcept {
    if (this != &other) {
      if (view_) foreign_hooks().release_buffer(view_);
      view_ = std::exchange(other.view_, nullptr);
    }
    return *this;
  }
  ForeignBuffer(const ForeignBuffer&) = delete;
  ForeignBuffer& operator=(const ForeignBuffer&) = delete;
  void* get() const noexcept { return view_; }

 private:
  explicit ForeignBuffer(void* view) noexcept : view_(view) {}
  void* view_ = nullptr;
};

}  // namespace marrowdale
