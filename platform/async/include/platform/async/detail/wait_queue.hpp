// Parked asynchronous waits with per-operation cancellation, shared by the primitives of this folder.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tulvo::async::detail {

// One parked wait: a type-erased, move-only completion handler.
class Waiter {
  public:
    virtual ~Waiter() = default;
    // Hands `ec` to the handler on the handler's own executor and deletes this waiter.
    virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
  public:
    explicit HandlerWaiter(Handler&& handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)) {}

    void complete(std::error_code ec) override {
        auto handler = std::move(handler_);
        auto work = std::move(work_);
        delete this;
        // The cancellation slot belongs to the waiting operation; it is cleared on the handler's
        // executor, where the canceller emits too, so the two never race.
        asio::post(work, [handler = std::move(handler), ec]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(ec);
        });
    }

  private:
    Handler handler_;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>(), asio::system_executor()),
                          asio::execution::outstanding_work.tracked)) work_;
};

// The queue of parked waits of one primitive. Derived states add their own fields, all guarded
// by `mutex`.
class WaitQueue {
  public:
    struct Parked {
        std::uint64_t id;
        std::int64_t key;  // ordering key for primitives that need one (a clock's deadline)
        Waiter* waiter;
    };

    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    virtual ~WaitQueue() {
        // Nobody can wake these any more; let them end.
        for (auto& p : parked) p.waiter->complete(asio::error::operation_aborted);
    }

    // Removes the wait with this id; nullptr when it was already woken. Caller holds `mutex`.
    Waiter* take(std::uint64_t id) {
        for (auto it = parked.begin(); it != parked.end(); ++it) {
            if (it->id == id) {
                Waiter* w = it->waiter;
                parked.erase(it);
                return w;
            }
        }
        return nullptr;
    }

    // Removes the oldest wait; nullptr when there is none. Caller holds `mutex`.
    Waiter* takeFirst() {
        if (parked.empty()) return nullptr;
        Waiter* w = parked.front().waiter;
        parked.erase(parked.begin());
        return w;
    }

    mutable std::mutex mutex;
    std::vector<Parked> parked;
    std::uint64_t nextId = 1;
};

struct CancelParked {
    std::weak_ptr<WaitQueue> queue;
    std::uint64_t id;

    void operator()(asio::cancellation_type_t type) const {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        auto q = queue.lock();
        if (!q) return;
        Waiter* w = nullptr;
        {
            std::lock_guard lock(q->mutex);
            w = q->take(id);
        }
        if (w) w->complete(asio::error::operation_aborted);
    }
};

// Starts an asynchronous wait on `queue`. `ready` runs under the queue's mutex: when it returns
// true the wait completes at once (successfully), otherwise the wait is parked with `key` until
// the primitive wakes it or the operation is cancelled (then it completes with operation_aborted).
template <class CompletionToken, class Ready>
auto asyncPark(std::shared_ptr<WaitQueue> queue, std::int64_t key, Ready ready, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [queue = std::move(queue), key, ready = std::move(ready)](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            using H = std::decay_t<decltype(handler)>;
            std::unique_lock lock(queue->mutex);
            if (ready()) {
                lock.unlock();
                (new HandlerWaiter<H>(std::move(handler)))->complete({});
                return;
            }
            auto* waiter = new HandlerWaiter<H>(std::move(handler));
            std::uint64_t id = queue->nextId++;
            queue->parked.push_back({id, key, waiter});
            if (slot.is_connected()) slot.template emplace<CancelParked>(CancelParked{queue, id});
        },
        token);
}

}  // namespace tulvo::async::detail
