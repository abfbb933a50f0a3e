/*
 * Runs one asio io_context on a fixed set of worker threads and stops them within a time limit.
 * Workers hold shared pointers to the context and the exit count, so a detached one still has
 * valid memory after the Runtime is gone. Shutdown drops the work guard, stops the context and
 * waits for the count before it joins.
 */
#include "platform/async/runtime.hpp"

#include <asio/executor_work_guard.hpp>

#include <pthread.h>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tulvo::async {

struct Runtime::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t exited = 0;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

namespace {
thread_local const void* currentRuntime = nullptr;
}

Runtime::Runtime(std::size_t threads, std::string threadName)
    : context_(std::make_shared<asio::io_context>(static_cast<int>(threads))),
      shared_(std::make_shared<Shared>()) {
    // Taken before the workers start: run() returns at once on a context that has no work.
    shared_->work.emplace(context_->get_executor());
    // Linux refuses thread names longer than 15 characters.
    if (threadName.size() > 15) threadName.resize(15);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([context = context_, shared = shared_, threadName, id = shared_.get()] {
            pthread_setname_np(pthread_self(), threadName.c_str());
            currentRuntime = id;
            try {
                context->run();
            } catch (...) {
                // A handler that throws ends this worker; the others keep running.
            }
            std::lock_guard lock(shared->mutex);
            ++shared->exited;
            shared->cv.notify_all();
        });
    }
}

Runtime::~Runtime() {
    shutdown(std::chrono::seconds(3));
}

asio::any_io_executor Runtime::executor() const {
    return context_->get_executor();
}

bool Runtime::runningInThisThread() const {
    return currentRuntime == shared_.get();
}

bool Runtime::shutdown(std::chrono::milliseconds timeout) {
    if (shutDown_) return true;
    shutDown_ = true;
    shared_->work.reset();
    context_->stop();
    bool all;
    {
        std::unique_lock lock(shared_->mutex);
        // A join has no time limit, so the count is awaited first: with 2 threads and one stuck in
        // a handler, it stays at 1 and both are detached.
        all = shared_->cv.wait_for(lock, timeout, [&] { return shared_->exited == threads_.size(); });
    }
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (all) {
            t.join();
        } else {
            t.detach();
        }
    }
    threads_.clear();
    return all;
}

}  // namespace tulvo::async
