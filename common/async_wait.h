#pragma once
// The waiting machinery shared by the async primitives (mutex, semaphore,
// queue, broadcast, one-shot). Not for direct use outside common/.
//
// A pending wait is a node in its primitive's wait list. Whoever frees a
// waiter (a sender, an unlock, a close) only marks it woken under the
// primitive's lock and posts a "finish" to the waiter's own executor; the
// finish takes the value or grant under the lock and then calls the
// handler. So handlers never run under an internal lock or on a foreign
// thread, and a cancellation that arrives between wake and finish is still
// honoured: the value stays in the primitive (or the grant is passed on).
//
// Cancellation is Asio's per-operation kind (terminal, partial or total,
// all without side effects), so `co_await (x.recv() || timer)` works; run
// such a race on a strand, as Asio 1.81's operator|| is not safe on a
// multi-thread executor by itself.
//
// Each wait keeps work tracked on its executor, like Asio's own operations,
// and is registered with a service of the executor's context, so a context
// that is destroyed with waits still pending drops them (and their
// coroutine frames) while it still exists. So a wait needs its caller's
// executor: one whose handler has none (a parallel group's, given a plain
// `asio::deferred`) does not compile; bind the caller's executor to the token.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>

#include "common/asio.h"

namespace kelvo::detail {

using error_code = boost::system::error_code;

// The part of a pending wait that does not depend on its result type.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // Drops the wait without completing it: its execution context is going away.
  virtual void abandon() = 0;
};

// Per execution context: the waits whose handlers run there.
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context);

  // False once the context shuts down: the wait must be dropped.
  bool add(const std::shared_ptr<PendingWait>& wait);
  void remove(const PendingWait* wait);

 private:
  void shutdown() override;

  std::mutex mu_;
  bool shut_down_ = false;
  std::unordered_map<const PendingWait*, std::weak_ptr<PendingWait>> waits_;
};

template <class R>
class WaitableState;

template <class R>
class WaitNode final : public PendingWait {
 public:
  using Handler = asio::any_completion_handler<void(error_code, R)>;
  enum class Phase { Queued, Woken, Done };

  ~WaitNode() override {
    if (registry) registry->remove(this);
  }
  void abandon() override;

  // All below guarded by the owner's lock, except where noted.
  // Asio 1.81's any_completion_handler recurses forever on move assignment,
  // so handlers are only ever move-constructed (emplace) and reset.
  std::optional<Handler> handler;
  asio::any_io_executor executor;  // with outstanding work tracked
  Phase phase = Phase::Queued;
  bool cancel_requested = false;
  uint64_t key = 0;  // which receiver waits (broadcast); 0 elsewhere
  std::weak_ptr<WaitableState<R>> owner;
  // Only for a wait with a time limit; armed and cancelled under the lock.
  std::unique_ptr<asio::steady_timer> timer;
  // Set before the node is registered; cleared when the registry drops it.
  WaitRegistry* registry = nullptr;
  typename std::list<std::shared_ptr<WaitNode>>::iterator pos;
};

// Base of a primitive's shared state. R is what a wait completes with; it
// must be default-constructible (the value passed along with an error).
template <class R>
class WaitableState : public std::enable_shared_from_this<WaitableState<R>> {
 public:
  using Node = WaitNode<R>;
  using NodePtr = std::shared_ptr<Node>;
  using Wakeups = std::vector<NodePtr>;

  virtual ~WaitableState() = default;

 protected:
  // What a finished wait still has to run: taken out of its node under
  // the lock, so exactly one path ever completes or drops it.
  struct Completion {
    explicit Completion(Node& node)
        : handler(std::move(node.handler)), work(std::move(node.executor)) {
      node.handler.reset();
      node.phase = Node::Phase::Done;
      if (node.timer) node.timer->cancel();
    }
    std::optional<typename Node::Handler> handler;
    asio::any_io_executor work;
  };

 public:
  // Starts one wait for `key`; completes with (error, R). Errors:
  // operation_aborted when cancelled or when the primitive drops the wait;
  // timed_out when `timeout` passed first. A result that is ready when the
  // time runs out still wins, so nothing is lost to a timeout.
  template <class Token>
  auto async_wait(uint64_t key, Token&& token,
                  std::optional<std::chrono::steady_clock::duration> timeout = {}) {
    return asio::async_initiate<Token, void(error_code, R)>(
        [self = this->shared_from_this(), key, timeout](auto handler) mutable {
          self->start(key, std::move(handler), timeout);
        },
        token);
  }

 protected:
  // Under mu_: whether a new wait by `key` can finish at once. Primitives
  // that hand a resource over take it here.
  virtual bool ready_locked(uint64_t key) = 0;
  // Under mu_, for a woken waiter now running on its executor: its result,
  // or nullopt when it has to wait again.
  virtual std::optional<R> take_locked(uint64_t key) = 0;
  // Under mu_: a woken waiter was cancelled (or dropped) before it ran.
  // Give back what waking granted it, or pass the wake on.
  virtual void give_back_locked(uint64_t key, Wakeups& out) = 0;

  // Under mu_: moves queued waiters to the woken phase. The caller posts
  // them with post_wakeups after unlocking.
  void wake_front_locked(Wakeups& out) {
    if (queued_.empty()) return;
    out.push_back(pop_locked(queued_.begin()));
  }
  void wake_all_locked(Wakeups& out) {
    while (!queued_.empty()) out.push_back(pop_locked(queued_.begin()));
  }
  // Under mu_: takes out every queued wait of `key`, to be completed with
  // operation_aborted by post_aborted after unlocking.
  using Aborted = std::vector<Completion>;
  void remove_key_locked(uint64_t key, Aborted& out) {
    for (auto it = queued_.begin(); it != queued_.end();) {
      auto next = std::next(it);
      if ((*it)->key == key) {
        out.emplace_back(**it);
        queued_.erase(it);
      }
      it = next;
    }
  }
  bool has_waiters_locked() const { return !queued_.empty(); }

  void post_wakeups(Wakeups&& nodes) {
    for (auto& node : nodes) {
      auto ex = node->executor;
      asio::post(ex, [self = this->shared_from_this(), node = std::move(node)] {
        self->finish(node);
      });
    }
  }
  static void post_aborted(Aborted&& waits) {
    for (auto& done : waits) post_completion(std::move(done), asio::error::operation_aborted, R{});
  }

  std::mutex mu_;

 private:
  friend class WaitNode<R>;

  struct CancelHandler {
    std::weak_ptr<WaitableState> state;
    std::weak_ptr<Node> node;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto s = state.lock();
      auto n = node.lock();
      if (s && n) s->cancel(n);
    }
  };

  NodePtr pop_locked(typename std::list<NodePtr>::iterator it) {
    NodePtr node = std::move(*it);
    queued_.erase(it);
    node->phase = Node::Phase::Woken;
    return node;
  }

  template <class Handler>
  void start(uint64_t key, Handler handler,
             std::optional<std::chrono::steady_clock::duration> timeout) {
    // Without the caller's executor the wait would complete on Asio's system
    // pool, outside the runtime, and outlive the caller's context.
    static_assert(!std::is_same_v<asio::associated_executor_t<Handler>, asio::system_executor>,
                  "a wait completes on its caller's executor: bind one (asio::bind_executor)");
    auto ex = asio::get_associated_executor(handler);
    if constexpr (std::is_same_v<decltype(ex), asio::any_io_executor>) {
      if (ex.template target<asio::system_executor>()) {
        throw std::logic_error("a wait completes on its caller's executor, not the system executor");
      }
    }
    auto node = std::make_shared<Node>();
    auto& context = asio::query(ex, asio::execution::context);
    node->executor = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    node->key = key;
    node->owner = this->weak_from_this();
    node->handler.emplace(std::move(handler));
    // The type-erased handler puts a cancellation state of its own on the
    // original slot; ours goes on the slot it exposes.
    auto slot = asio::get_associated_cancellation_slot(*node->handler);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler>(CancelHandler{this->weak_from_this(), node});
    }
    auto& registry = asio::use_service<WaitRegistry>(context);
    node->registry = &registry;
    if (!registry.add(node)) {  // the context is shutting down
      node->registry = nullptr;
      return;
    }

    Wakeups now;
    {
      std::lock_guard lock(mu_);
      if (ready_locked(key)) {
        node->phase = Node::Phase::Woken;
        now.push_back(node);
      } else {
        node->pos = queued_.insert(queued_.end(), node);
        if (timeout) arm_timer_locked(node, *timeout);
      }
    }
    post_wakeups(std::move(now));
  }

  void arm_timer_locked(const NodePtr& node, std::chrono::steady_clock::duration timeout) {
    node->timer = std::make_unique<asio::steady_timer>(node->executor, timeout);
    node->timer->async_wait(
        [state = this->weak_from_this(), weak = std::weak_ptr<Node>(node)](error_code ec) {
          if (ec) return;
          auto s = state.lock();
          auto n = weak.lock();
          if (s && n) s->expire(n);
        });
  }

  // The time limit of a queued wait ran out.
  void expire(const NodePtr& node) {
    std::optional<Completion> done;
    {
      std::lock_guard lock(mu_);
      if (node->phase != Node::Phase::Queued) return;  // woken: the result wins
      queued_.erase(node->pos);
      done.emplace(*node);
    }
    post_completion(std::move(*done), asio::error::timed_out, R{});
  }

  // Runs on the waiter's executor.
  void finish(const NodePtr& node) {
    std::optional<R> result;
    error_code ec;
    Wakeups passed_on;
    std::optional<Completion> done;
    {
      std::lock_guard lock(mu_);
      if (node->phase != Node::Phase::Woken) return;  // dropped meanwhile
      if (node->cancel_requested) {
        give_back_locked(node->key, passed_on);
        ec = asio::error::operation_aborted;
        result.emplace();
      } else {
        result = take_locked(node->key);
        if (!result) {  // someone else took it first: wait again, in front
          node->phase = Node::Phase::Queued;
          node->pos = queued_.insert(queued_.begin(), node);
          return;
        }
      }
      done.emplace(*node);
    }
    post_wakeups(std::move(passed_on));
    std::move(*done->handler)(ec, std::move(*result));
  }

  // From the cancellation slot's emitter.
  void cancel(const NodePtr& node) {
    std::optional<Completion> done;
    {
      std::lock_guard lock(mu_);
      if (node->phase == Node::Phase::Woken) {
        node->cancel_requested = true;  // finish gives the grant back
        return;
      }
      if (node->phase != Node::Phase::Queued) return;
      queued_.erase(node->pos);
      done.emplace(*node);
    }
    post_completion(std::move(*done), asio::error::operation_aborted, R{});
  }

  void abandon(Node& node) {
    Wakeups passed_on;
    std::optional<Completion> dropped;
    {
      std::lock_guard lock(mu_);
      if (node.phase == Node::Phase::Done) return;
      if (node.phase == Node::Phase::Queued) queued_.erase(node.pos);
      if (node.phase == Node::Phase::Woken) give_back_locked(node.key, passed_on);
      dropped.emplace(node);
    }
    post_wakeups(std::move(passed_on));
    // The handler (perhaps a coroutine frame) goes first, then its work.
    dropped->handler.reset();
    dropped->work = nullptr;
  }

  static void post_completion(Completion done, error_code ec, R value) {
    auto ex = done.work;
    asio::post(ex, [done = std::move(done), ec, value = std::move(value)]() mutable {
      std::move(*done.handler)(ec, std::move(value));
    });
  }

  std::list<NodePtr> queued_;
};

template <class R>
void WaitNode<R>::abandon() {
  registry = nullptr;  // the registry has already let go of this node
  if (auto state = owner.lock()) {
    state->abandon(*this);
  } else {
    handler.reset();
    executor = nullptr;
  }
}

}  // namespace kelvo::detail
