/*
 * Runs a GLib main loop on a detached thread and hands it work from other threads. Posted tasks
 * gather in a queue under the mutex, and one idle source per batch makes the loop drain them in
 * order. runAndWait adds a promise to that queue, while timeouts are GLib sources of their own.
 */
#include "rtc/glib_loop.hpp"

#include <pthread.h>

#include <future>
#include <utility>

namespace corvia::rtc {
namespace {

using Tick = std::function<void()>;

gboolean runTick(gpointer tick) noexcept {
  try {
    (*static_cast<Tick*>(tick))();
  } catch (...) {  // nothing may unwind through GLib
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when it lets go of the callback, so the Tick is freed whether it fired or its
// source was destroyed early.
void deleteTick(gpointer tick) noexcept { delete static_cast<Tick*>(tick); }

}  // namespace

GlibLoop& GlibLoop::instance() {
  // Never destroyed: agents may still be closing when static destructors run.
  static GlibLoop* const loop = new GlibLoop();
  return *loop;
}

GlibLoop::GlibLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::thread thread([context = context_, loop = loop_] {
    pthread_setname_np(pthread_self(), "glib-ice");
    // libnice's asynchronous closes report to the thread-default context of their caller.
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
  });
  threadId_ = thread.get_id();
  thread.detach();
}

void GlibLoop::post(Task task) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
    // Only the post that turns the flag on attaches a source: of three posts before the loop
    // wakes, the first does and the other two return early.
    wake = !std::exchange(wakeScheduled_, true);
  }
  if (!wake) return;
  const SourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), runPosted, this, nullptr);
  g_source_attach(source.get(), context_);
}

gboolean GlibLoop::runPosted(gpointer self) noexcept {
  auto& loop = *static_cast<GlibLoop*>(self);
  std::deque<Task> tasks;
  {
    const std::lock_guard lock(loop.mutex_);
    tasks.swap(loop.posted_);
    // Cleared under the same lock as the swap, so a task posted while this batch runs gets a new
    // source instead of being stranded.
    loop.wakeScheduled_ = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (...) {  // nothing may unwind through GLib
    }
  }
  return G_SOURCE_REMOVE;
}

bool GlibLoop::runAndWait(Task task, std::chrono::milliseconds bound) {
  if (onLoopThread()) {
    task();
    return true;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The promise moves into the task, so it outlives a caller that gave up waiting; whatever the
  // task refers to must outlive that caller too.
  post([task = std::move(task), done = std::move(done)]() mutable {
    try {
      task();
    } catch (...) {  // reported as done all the same: the caller only waits for the end
    }
    done.set_value();
  });
  return finished.wait_for(bound) == std::future_status::ready;
}

SourcePtr GlibLoop::addTimeout(std::chrono::milliseconds delay, std::function<void()> tick) {
  SourcePtr source(g_timeout_source_new(static_cast<guint>(delay.count())));
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), runTick, new Tick(std::move(tick)), deleteTick);
  g_source_attach(source.get(), context_);
  return source;
}

}  // namespace corvia::rtc
