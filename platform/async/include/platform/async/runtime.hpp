// A multi-threaded Asio run time: one io_context driven by a fixed number of named threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tulvo::async {

class Runtime {
  public:
    // Starts `threads` worker threads named `threadName` (at most 15 characters are kept).
    Runtime(std::size_t threads, std::string threadName);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Shuts down with a 3-second wait.
    ~Runtime();

    asio::any_io_executor executor() const;
    asio::io_context& context() { return *context_; }
    // True on one of this run time's worker threads.
    bool runningInThisThread() const;
    // Stops the io_context (pending handlers are not run) and waits at most `timeout` for the
    // threads; threads still running then are detached and end on their own. True when all ended.
    bool shutdown(std::chrono::milliseconds timeout);

  private:
    struct Shared;
    std::shared_ptr<asio::io_context> context_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
    bool shutDown_ = false;
};

}  // namespace tulvo::async
