/*
 * Runs a tunnel engine behind a table of C function pointers, with its calls made on a queue and
 * awaited by coroutines. Starting an engine makes a fresh queue, runs the start there and wraps
 * the returned handle in an object that uses the same queue afterwards. The handle is shared state
 * under stateLock_: the queued stop and the destructor both take it out, and whichever finds it
 * set stops the engine. Error texts and log lines coming from the engine are redacted before they
 * are logged or returned.
 */
#include "TulvoTunnel/Engine.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <thread>

#include "TulvoTunnel/ProviderLog.hpp"

namespace tulvo {

// ---- The engine's functions ----

EngineInterface EngineInterface::real() {
    EngineInterface api;
    api.start = tulvo_start;
    api.stop = tulvo_stop;
    api.reconfigure = tulvo_reconfigure;
    api.rebind = tulvo_rebind;
    api.suspend = tulvo_suspend;
    api.resume = tulvo_resume;
    api.statsJSON = tulvo_stats_json;
    api.setLogger = tulvo_set_logger;
    api.stringFree = tulvo_string_free;
    api.version = tulvo_version;
    return api;
}

namespace {

std::mutex& apiMutex() {
    static std::mutex m;
    return m;
}

// The table is built on first use, so it does not depend on the order of static initialisation.
// Callers hold apiMutex while they touch the slot.
EngineInterface& apiSlot() {
    static EngineInterface api = EngineInterface::real();
    return api;
}

// A text the engine handed out, copied and freed.
std::optional<std::string> takeString(char* text) {
    if (!text) return std::nullopt;
    // The copy comes first because the engine's pointer must not be read after stringFree.
    std::string copy(text);
    EngineInterface::current().stringFree(text);
    return copy;
}

// One thread running its own io_context: a serial queue. The thread ends once the owner is gone
// and the work already queued has run.
struct SerialQueueOwner {
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    // The guard keeps run() from returning while nothing is queued. It dies with the owner, and
    // that is what lets the thread end.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);

    SerialQueueOwner() {
        // The thread holds its own reference to the io_context, so the context outlives the owner
        // until run() returns. It is detached because the last reference to the owner can be
        // dropped on this very thread, where a join would wait for itself.
        std::thread([io = io] { io->run(); }).detach();
    }
};

std::mutex& queueFactoryMutex() {
    static std::mutex m;
    return m;
}

Engine::QueueFactory& queueFactorySlot() {
    static Engine::QueueFactory factory;
    return factory;
}

Engine::Queue makeQueue() {
    // The factory is copied under the lock and called outside it, so a factory that calls
    // setQueueFactory does not deadlock.
    Engine::QueueFactory factory;
    {
        std::lock_guard guard(queueFactoryMutex());
        factory = queueFactorySlot();
    }
    if (factory) return factory();
    auto owner = std::make_shared<SerialQueueOwner>();
    // An executor does not keep the thread going by itself. The owner is returned beside it and
    // has to be kept as long as work is posted.
    return {owner->io->get_executor(), owner};
}

std::mutex& budgetMutex() {
    static std::mutex m;
    return m;
}

// The engine's log lines: at most 40 a second.
platform::LogBudget& budget() {
    static platform::LogBudget b(40, 1'000'000'000ull);
    return b;
}

// Atomic because setLogBudgetClock replaces it without taking budgetMutex, while the log callback
// may be reading it.
std::atomic<std::uint64_t (*)()> budgetClock{&uptimeNanoseconds};

}  // namespace

const EngineInterface& EngineInterface::current() {
    std::lock_guard guard(apiMutex());
    return apiSlot();
}

void EngineInterface::install(const EngineInterface& api) {
    std::lock_guard guard(apiMutex());
    apiSlot() = api;
}

std::string engineVersion() {
    // A missing function and a null text both give "unknown". The version text is copied but not
    // freed, unlike the texts that go through takeString.
    const char* version = EngineInterface::current().version ? EngineInterface::current().version() : nullptr;
    return version ? std::string(version) : std::string("unknown");
}

// ---- Log callback ----

extern "C" void engineLogCallback(void*, std::int32_t level, const char* line) {
    // Levels above 2 return before the budget is asked, so they use up none of the 40 lines. Level
    // 2 is logged as info, level 1 and below as error.
    if (!line || level > 2) return;
    platform::LogBudget::Admission admission;
    {
        std::lock_guard guard(budgetMutex());
        admission = budget().admit(budgetClock.load()());
    }
    if (!admission.admitted) return;
    // Refused lines are reported only when a later line is admitted, so the count of a burst
    // appears after the burst.
    if (admission.refusedBefore > 0) {
        providerlog::engine().error("%{public}ld engine log lines dropped (rate limit)",
                                    static_cast<long>(admission.refusedBefore));
    }
    // Redaction follows the budget check, so a refused line costs no redaction work.
    const std::string text = Redactor::redact(std::string(line));
    if (level <= 1) {
        providerlog::engine().error("%{public}s", text);
    } else {
        providerlog::engine().info("%{public}s", text);
    }
}

void setLogBudgetClock(std::uint64_t (*clock)()) {
    budgetClock = clock ? clock : &uptimeNanoseconds;
}

void installEngineLogger() {
    // The logger is set once per process, on the table installed at that moment. A table installed
    // later does not get it from here.
    static std::once_flag once;
    std::call_once(once, [] {
        const auto& api = EngineInterface::current();
        if (api.setLogger) api.setLogger(engineLogCallback, nullptr, 2);
    });
}

// ---- Engine ----

void Engine::setQueueFactory(QueueFactory factory) {
    std::lock_guard guard(queueFactoryMutex());
    queueFactorySlot() = std::move(factory);
}

// Takes over a handle that has already been started. handle_ stays set until the queued stop or
// the destructor takes it.
Engine::Engine(Queue queue, tulvo_handle handle, Sleep sleep)
    : queue_(std::move(queue)), sleep_(std::move(sleep)), handle_(handle) {}

Engine::~Engine() {
    std::optional<tulvo_handle> handle;
    {
        std::lock_guard guard(stateLock_);
        handle = handle_;
        handle_.reset();
    }
    if (handle) {
        // Nobody waits for this stop; the queue's owner travels with it.
        auto stopFn = EngineInterface::current().stop;
        // The task captures no this, because the object is gone by the time it runs. Going through
        // the same queue puts the stop behind calls that were posted earlier.
        asio::post(queue_.executor, [stopFn, h = *handle, owner = queue_.owner] { stopFn(h); });
    }
}

asio::awaitable<std::shared_ptr<Engine>> Engine::start(EngineConfig config, std::int32_t tunFD, Sleep sleep) {
    installEngineLogger();
    const std::string text = encodeEngineConfig(config);  // the encoder's error is thrown as it is
    // The queue is made after the encoding, so a configuration that cannot be encoded starts no
    // thread.
    Queue queue = makeQueue();
    struct Started {
        tulvo_handle handle = nullptr;
        std::string error;
    };
    // The text is captured by value, which keeps c_str() valid while the start runs on the queue.
    std::function<Started()> work = [text, tunFD]() {
        const auto& api = EngineInterface::current();
        char* errorOut = nullptr;
        Started result;
        result.handle = api.start(text.c_str(), tunFD, &errorOut);
        // The error text is taken whether or not a handle came back, so it is freed on success
        // too.
        auto error = takeString(errorOut);
        if (!result.handle) result.error = Redactor::redact(error.value_or("unknown engine error"));
        return result;
    };
    Started started = co_await runOnQueue<Started>(queue.executor, std::move(work));
    // When this throws, the local queue goes out of scope and its owner with it, which ends a
    // thread made by makeQueue.
    if (!started.handle) throw EngineFailure(started.error);
    co_return std::make_shared<Engine>(std::move(queue), started.handle, std::move(sleep));
}

// A zero from the engine becomes true and any other code false. An empty result means that the
// call did not reach the engine.
asio::awaitable<std::optional<bool>> Engine::perform(std::int32_t (*function)(tulvo_handle)) {
    std::function<bool(tulvo_handle)> call = [function](tulvo_handle h) { return function(h) == 0; };
    co_return co_await perform<bool>(std::move(call));
}

asio::awaitable<std::optional<std::string>> Engine::reconfigure(EngineConfig config) {
    std::string text;
    try {
        text = encodeEngineConfig(config);
    } catch (...) {
        co_return std::string("configuration could not be encoded");
    }
    // The outcome on the queue: none on success, else the failure text.
    std::function<std::optional<std::string>(tulvo_handle)> call =
        [text](tulvo_handle h) -> std::optional<std::string> {
        const auto& api = EngineInterface::current();
        char* errorOut = nullptr;
        const std::int32_t code = api.reconfigure(h, text.c_str(), &errorOut);
        std::optional<std::string> message = takeString(errorOut);
        if (message) message = Redactor::redact(*message);
        // The code decides, not the text. Code 1 counts as success and is only logged: with no
        // text it logs "reconfigure incomplete" and returns nothing, while code 2 with no text
        // returns "reconfigure failed".
        if (code == 0) return std::nullopt;
        if (code == 1) {
            providerlog::engine().error("%{public}s", message.value_or("reconfigure incomplete"));
            return std::nullopt;
        }
        return message.value_or("reconfigure failed");
    };
    auto outcome = co_await perform<std::optional<std::string>>(std::move(call));
    // There are two layers of optional here: an empty outer one means the call was not made, and
    // the inner one is the outcome described above.
    if (!outcome) co_return std::string("engine stopped");
    co_return *outcome;
}

asio::awaitable<std::optional<EngineStats>> Engine::statistics() {
    std::function<std::optional<std::string>(tulvo_handle)> call = [](tulvo_handle h) {
        return takeString(EngineInterface::current().statsJSON(h));
    };
    auto text = co_await perform<std::optional<std::string>>(std::move(call));
    // Either the engine was not asked or it gave no text; callers see no statistics in both cases.
    // Decoding happens after the queued call, so it does not hold up the queue.
    if (!text || !*text) co_return std::nullopt;
    try {
        co_return decodeEngineStats(**text);
    } catch (const std::exception& e) {
        logRedactedError(std::string("undecodable stats document: ") + e.what(), providerlog::engine());
        co_return std::nullopt;
    }
}

// Returns true if the queued stop finished first and false if the time ran out. After a time-out
// the stop is still queued or running and goes on without the caller.
asio::awaitable<bool> Engine::stop(double timeoutSeconds) {
    {
        std::lock_guard guard(stateLock_);
        stopping_ = true;
    }
    // The first of the queued stop and the timer decides.
    struct OneShot {
        std::mutex lock;
        std::function<void(bool)> resume;
        asio::cancellation_signal timer;  // used on the caller's executor only
        void finish(bool value) {
            // The callback is moved out under the lock, so only one of the two callers gets it,
            // and it is called after the lock is released. It is also set to null because a
            // moved-from std::function has an unspecified state.
            std::function<void(bool)> r;
            {
                std::lock_guard guard(lock);
                r = std::move(resume);
                resume = nullptr;
            }
            if (r) r(value);
        }
    };
    auto holder = std::make_shared<OneShot>();
    // Keeps the engine object alive until the queued stop has run, even if the caller gave up. It
    // requires that a shared_ptr owns the object.
    auto self = shared_from_this();
    auto callerExecutor = co_await asio::this_coro::executor;
    const auto timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(timeoutSeconds));

    const bool result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            // The handler can only be moved, but std::function needs a callable that can be
            // copied, so the handler sits behind a shared_ptr.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // Keeps the caller's executor from running out of work while the answer is still on
            // another thread.
            auto guard = std::make_shared<asio::executor_work_guard<decltype(ex)>>(asio::make_work_guard(ex));
            holder->resume = [shared, guard, ex](bool value) {
                // Resumes the caller on its own executor instead of on the engine's queue.
                asio::dispatch(ex, [shared, guard, value]() mutable {
                    (*shared)(value);
                    guard->reset();
                });
            };
            asio::post(queue_.executor, [self, holder, callerExecutor] {
                std::optional<tulvo_handle> handle;
                {
                    // The handle is taken here and not when stop is called, so calls queued
                    // earlier still find it. A second stop finds it empty, skips the engine and
                    // still finishes with true.
                    std::lock_guard g(self->stateLock_);
                    handle = self->handle_;
                    self->handle_.reset();
                }
                if (handle) EngineInterface::current().stop(*handle);
                holder->finish(true);
                // The time-out has nothing left to decide.
                asio::post(callerExecutor,
                           [holder] { holder->timer.emit(asio::cancellation_type::terminal); });
            });
            asio::co_spawn(
                callerExecutor,
                [sleep = sleep_, timeout, holder]() -> asio::awaitable<void> {
                    // A cancelled sleep throws, and the finish below then finds the callback
                    // already gone. A sleep that fails for another reason counts as a time-out.
                    try {
                        co_await sleep(timeout);
                    } catch (...) {
                    }
                    holder->finish(false);
                },
                asio::bind_cancellation_slot(holder->timer.slot(), asio::detached));
        },
        asio::use_awaitable);
    co_return result;
}

}  // namespace tulvo
