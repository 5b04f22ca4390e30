// The one GLib main loop of the process, on its own thread: every libnice agent runs its
// sockets, timers and signals there. Started on first use and kept for the life of the process.
#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvia::rtc {

struct GSourceUnref {
  void operator()(GSource* source) const { g_source_unref(source); }
};
// An attached source we may still destroy; unref alone leaves it running.
using SourcePtr = std::unique_ptr<GSource, GSourceUnref>;

class GlibLoop {
 public:
  using Task = std::move_only_function<void()>;

  static GlibLoop& instance();

  [[nodiscard]] GMainContext* context() const { return context_; }
  [[nodiscard]] bool onLoopThread() const { return std::this_thread::get_id() == threadId_; }

  // Runs `task` on the loop thread after the tasks posted before it, never inline.
  void post(Task task);
  // Runs `task` inline on the loop thread, else posts it and waits up to `bound` for it to end;
  // false when the bound passed first (the task still runs later).
  bool runAndWait(Task task, std::chrono::milliseconds bound);
  // Calls `tick` on the loop thread once `delay` has passed, unless the source is destroyed first.
  SourcePtr addTimeout(std::chrono::milliseconds delay, std::function<void()> tick);

 private:
  GlibLoop();
  static gboolean runPosted(gpointer self) noexcept;

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread::id threadId_;
  // Our own queue rather than one GLib source per task: tasks run in order, and the hand-over
  // is a std::mutex that thread sanitizers see (GLib's futex locks are invisible to them).
  std::mutex mutex_;
  std::deque<Task> posted_;
  bool wakeScheduled_ = false;
};

}  // namespace corvia::rtc
