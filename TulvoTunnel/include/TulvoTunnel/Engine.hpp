#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TulvoTunnel/EngineC.hpp"
#include "TulvoTunnel/Kit.hpp"
#include "TulvoTunnel/Time.hpp"
#include "platform/log/LogBudget.hpp"

namespace tulvo {

// Why an engine start failed.
struct EngineFailure : std::exception {
    explicit EngineFailure(std::string m) : message(std::move(m)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// The engine's exported functions. The real engine by default; tests put a fake in its place.
struct EngineInterface {
    tulvo_handle (*start)(const char* configJSON, std::int32_t tunFD, char** errorOut) = nullptr;
    void (*stop)(tulvo_handle) = nullptr;
    std::int32_t (*reconfigure)(tulvo_handle, const char* configJSON, char** errorOut) = nullptr;
    std::int32_t (*rebind)(tulvo_handle) = nullptr;
    std::int32_t (*suspend)(tulvo_handle) = nullptr;
    std::int32_t (*resume)(tulvo_handle) = nullptr;
    char* (*statsJSON)(tulvo_handle) = nullptr;
    void (*setLogger)(tulvo_log_callback, void* context, std::int32_t maxLevel) = nullptr;
    void (*stringFree)(char*) = nullptr;
    const char* (*version)() = nullptr;

    static EngineInterface real();
    // The functions every Engine uses from now on.
    static const EngineInterface& current();
    static void install(const EngineInterface& api);
};

// The engine's version text, or "unknown".
std::string engineVersion();

// Registers the engine's log callback once per process.
void installEngineLogger();
// The engine log callback (context ignored).
extern "C" void engineLogCallback(void* context, std::int32_t level, const char* line);
// The uptime clock of the log budget (nanoseconds); tests move it by hand.
void setLogBudgetClock(std::uint64_t (*clock)());

// Runs `work` on `queue` and resumes the caller on its own executor with the result.
template <typename R>
asio::awaitable<R> runOnQueue(asio::any_io_executor queue, std::function<R()> work) {
    // A named initiation: a capturing lambda inside the co_await expression would be destroyed twice.
    auto initiation = [queue, work = std::move(work)](auto handler) mutable {
        auto callerExecutor = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(callerExecutor);
        asio::post(queue, [work = std::move(work), handler = std::move(handler),
                           guard = std::move(guard)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
                value.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            auto ex = guard.get_executor();
            asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
        });
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), asio::use_awaitable);
    co_return std::move(*result);
}

// The provider's bridge to one running engine. Every call on the handle runs on the engine's
// own serial queue, in the order issued.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    using Sleep = std::function<asio::awaitable<void>(Duration)>;

    // A serial executor for a new engine, with whatever keeps it alive.
    struct Queue {
        asio::any_io_executor executor;
        std::shared_ptr<void> owner;
    };
    using QueueFactory = std::function<Queue()>;
    // Tests run the engine's queue on their own executor.
    static void setQueueFactory(QueueFactory factory);

    // Starts an engine on the descriptor. `sleep` times the stop's time-out. Throws the
    // encoder's error or EngineFailure.
    static asio::awaitable<std::shared_ptr<Engine>> start(EngineConfig config, std::int32_t tunFD,
                                                          Sleep sleep);

    ~Engine();

    // One call on the handle; none when the engine is stopping or has no handle.
    template <typename R>
    asio::awaitable<std::optional<R>> perform(std::function<R(tulvo_handle)> operation) {
        auto self = shared_from_this();
        std::function<std::optional<R>()> work = [self, operation = std::move(operation)]() {
            tulvo_handle handle = nullptr;
            {
                std::lock_guard guard(self->stateLock_);
                if (self->stopping_ || !self->handle_) return std::optional<R>();
                handle = *self->handle_;
            }
            return std::optional<R>(operation(handle));
        };
        co_return co_await runOnQueue<std::optional<R>>(queue_.executor, std::move(work));
    }

    // True when the function returned 0; none when stopping or without a handle.
    asio::awaitable<std::optional<bool>> perform(std::int32_t (*function)(tulvo_handle));

    // None when applied, else the failure text.
    asio::awaitable<std::optional<std::string>> reconfigure(EngineConfig config);
    asio::awaitable<std::optional<EngineStats>> statistics();
    // True when the engine stopped within the time-out.
    asio::awaitable<bool> stop(double timeoutSeconds);

    Engine(Queue queue, tulvo_handle handle, Sleep sleep);

  private:
    Queue queue_;
    Sleep sleep_;
    std::mutex stateLock_;
    std::optional<tulvo_handle> handle_;
    bool stopping_ = false;
};

}  // namespace tulvo
