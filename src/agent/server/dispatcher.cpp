#include "agent/server/dispatcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace qorin::agent::server {

grpc::Status message_too_large_status(std::size_t length) { return rpc::message_too_large(length); }

namespace {

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// What a handler that threw is answered with: the process never dies of a
// handler's fault, and the call still ends exactly once.
grpc::Status handler_failure(std::exception_ptr escaped) {
  std::string what = "an exception of an unknown type";
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return {grpc::StatusCode::INTERNAL, "the request could not be handled: " + what};
}

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

class CallReactor;

// Shared between a call's reactor and whatever answers it later (a pool
// thread, a stream producer). It is the only way any gRPC operation reaches
// the call, and it issues each one with mu_ held, only while the reactor is
// attached and the call not yet finished:
// - the reactor's lifetime has one owner, gRPC: it deletes the reactor in
//   OnDone, and OnDone detaches it here under mu_ first. An operation issued
//   under mu_ therefore either runs before OnDone can take mu_, or sees no
//   reactor; a pool thread can never start a write on a deleted reactor (the
//   gap between releasing the lock and calling into gRPC was exactly that).
// - the call's single Finish is claimed under mu_, and nothing is issued
//   after it (no read or write after a concurrent Finish from OnCancel).
//
// Holding mu_ across a Start* call cannot deadlock against this reactor's own
// reactions, which also take mu_: in gRPC 1.51 no reaction of a reactor that
// is not InternalInlineable() runs nested inside a Start* call.
// - Completions reach the reactor either through a callback completion queue
//   or, with the epoll poller used here (no background I/O manager), through
//   an ordinary queue drained by gRPC's "nexting" threads, which run each
//   reaction after grpc_completion_queue_next has returned to them; a thread
//   inside a Start* call is never inside that call.
// - On a callback queue, the read, write and initial-metadata tags are set
//   with can_inline=false (grpcpp/impl/codegen/server_callback_handlers.h) and
//   run on gRPC's executor. The Finish and CompletionOp tags may run inline,
//   but they only count references and send OnCancel and OnDone to the
//   executor as well (ServerCallbackCall::CallOnCancel and ScheduleOnDone).
//   An executor thread that queues work for itself runs it after the current
//   closure returns.
// - Either way OnDone otherwise runs only right after a reaction, on that
//   reaction's thread, once the reaction has returned.
// So a reaction waiting for mu_ always waits on another thread, or later.
class CallState final : public CallControl, public IdleWatch::Watched {
 public:
  CallState(std::string path, std::optional<PeerCredentials> peer)
      : path_(std::move(path)), peer_(std::move(peer)) {}

  bool cancelled() const override { return over_.load(std::memory_order_acquire); }
  const std::string& path() const override { return path_; }
  const std::optional<PeerCredentials>& peer() const override { return peer_; }

  void attach(CallReactor* reactor) {
    std::lock_guard lock(mu_);
    reactor_ = reactor;
  }
  // OnDone: after this no operation reaches the reactor, which is deleted next.
  void detach() {
    std::lock_guard lock(mu_);
    reactor_ = nullptr;
    over_ = true;
    queue_.clear();
    wake_producers_locked();
  }

  // Operations the reactor starts on itself, through the same lock.
  void start_read(grpc::ByteBuffer* into);
  // A read completed: false when the call already ended meanwhile (its
  // idle limit), and the message must not reach the receiver.
  bool read_done();
  // Client streams whose route has an idle limit, before the first read.
  void set_idle_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    idle_limit_ = limit;
  }
  std::optional<IdleWatch::Clock::time_point> expire_if_idle(
      IdleWatch::Clock::time_point now) override;
  void start_send_initial_metadata();

  // Before the handler of a server stream runs.
  void set_stream_capacity(std::size_t capacity) {
    std::lock_guard lock(mu_);
    capacity_ = capacity;
  }

  void finish(grpc::Status status);
  void reply(std::string encoded);
  bool write(std::string encoded);
  TryWrite try_write(std::string encoded);
  bool wait_for_room(std::chrono::milliseconds limit);
  void end_stream(grpc::Status status);
  void on_write_done(bool ok);
  void on_cancel();

 private:
  bool live_locked() const { return reactor_ != nullptr && !finished_; }
  void wake_producers_locked() {
    space_.notify_all();
    room_.notify_all();
  }
  // Issues the call's single Finish, unless it was already issued or the
  // call is gone.
  void finish_locked(grpc::Status status);
  void start_next_write_locked();
  void reply_locked(std::string encoded);

  const std::string path_;
  const std::optional<PeerCredentials> peer_;
  std::atomic<bool> over_{false};

  std::mutex mu_;
  std::condition_variable space_;
  // wait_for_room waits here: woken once the buffer has drained to half its
  // capacity (or the call ends), not for every item sent, so a producer
  // refills in batches instead of trading one wake-up per item with gRPC.
  std::condition_variable room_;
  CallReactor* reactor_ = nullptr;
  bool finished_ = false;
  // Client streams: a read is outstanding since read_started_.
  std::chrono::milliseconds idle_limit_{0};
  bool reading_ = false;
  IdleWatch::Clock::time_point read_started_;
  // Server streams.
  std::size_t capacity_ = kStreamCapacity;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool end_requested_ = false;
  grpc::Status end_status_;
  grpc::ByteBuffer out_;  // the message gRPC is sending; alive until its completion
};

class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* ctx, Dispatcher& dispatcher,
              const RouteTable& routes, const PeerRegistry& peers,
              const peercred::PeerGuard& guard)
      : dispatcher_(dispatcher) {
    dispatcher_.call_started();
    std::string path(RouteTable::route_path(ctx->method()));
    auto peer = peers.lookup(ctx->peer());
    state_ = std::make_shared<CallState>(path, peer);
    state_->attach(this);
    if (!routes.names_service(path)) {
      state_->finish({grpc::StatusCode::UNIMPLEMENTED, ""});
      return;
    }
    if (auto denied = guard.check(peer); !denied.ok()) {
      state_->finish(denied);
      return;
    }
    route_ = routes.find(path);
    if (route_ == nullptr) {
      state_->finish({grpc::StatusCode::UNIMPLEMENTED, ""});
      return;
    }
    if (route_->kind == CallKind::ClientStreaming) {
      try {
        receiver_ = route_->client_stream(state_);
      } catch (...) {
        state_->finish(handler_failure(std::current_exception()));
        return;
      }
      if (!receiver_) {
        state_->finish({grpc::StatusCode::INTERNAL, "the call could not be started"});
        return;
      }
      if (route_->idle_limit.count() > 0) {
        state_->set_idle_limit(route_->idle_limit);
        dispatcher_.idle_watch().watch(state_, IdleWatch::Clock::now() + route_->idle_limit);
      }
    }
    state_->start_read(&in_);
  }

  void OnReadDone(bool ok) override {
    if (route_->kind == CallKind::ClientStreaming && !state_->read_done()) return;
    if (!ok) {
      if (state_->cancelled()) return;  // OnCancel answers
      if (route_->kind == CallKind::ClientStreaming) {
        // A read also fails when the client cancels mid-stream, and OnCancel
        // may come after this. Only a call that is still alive can send its
        // initial metadata, so that send tells a finished stream from a cut
        // one: a cut stream must never reach its handler's end.
        state_->start_send_initial_metadata();
      } else {
        state_->finish({grpc::StatusCode::INTERNAL, std::string(rpc::kMissingRequestMessage)});
      }
      return;
    }
    // An oversized item of a client stream is a failure of that stream, which
    // its receiver answers (its decoder refuses the item by length first).
    if (in_.Length() > kMaxMessageBytes && route_->kind != CallKind::ClientStreaming) {
      state_->finish(message_too_large_status(in_.Length()));
      return;
    }
    std::string request = to_string(in_);
    in_.Clear();
    try {
      handle(std::move(request));
    } catch (...) {
      state_->finish(handler_failure(std::current_exception()));
    }
  }

  void OnSendInitialMetadataDone(bool ok) override {
    if (!ok || state_->cancelled()) return;
    try {
      receiver_->on_end(UnaryResponder(state_));
    } catch (...) {
      state_->finish(handler_failure(std::current_exception()));
    }
  }
  void OnWriteDone(bool ok) override { state_->on_write_done(ok); }
  void OnCancel() override { state_->on_cancel(); }
  void OnDone() override {
    state_->detach();
    Dispatcher& dispatcher = dispatcher_;
    delete this;
    dispatcher.call_done();
  }

 private:
  // Hands one request message to the route's handler.
  void handle(std::string request) {
    switch (route_->kind) {
      case CallKind::Unary:
        route_->unary(state_, std::move(request), UnaryResponder(state_));
        break;
      case CallKind::ServerStreaming:
        state_->set_stream_capacity(route_->stream_capacity);
        route_->server_stream(state_, std::move(request), StreamWriter(state_));
        break;
      case CallKind::ClientStreaming: {
        Received next = receiver_->on_message(std::move(request));
        switch (next.kind()) {
          case Received::Kind::More:
            state_->start_read(&in_);
            break;
          case Received::Kind::Answer:
            // No read is outstanding, so the call ends without waiting for the
            // client to close its side, and on_end is never reached.
            state_->reply(std::move(next.reply()));
            break;
          case Received::Kind::Fail:
            state_->finish(std::move(next.status()));
            break;
        }
        break;
      }
    }
  }

  Dispatcher& dispatcher_;
  std::shared_ptr<CallState> state_;
  const Route* route_ = nullptr;
  std::unique_ptr<ClientStreamReceiver> receiver_;
  grpc::ByteBuffer in_;

  friend class CallState;
};

void CallState::finish_locked(grpc::Status status) {
  if (!live_locked()) return;
  finished_ = true;
  over_ = true;
  queue_.clear();
  wake_producers_locked();
  reactor_->Finish(std::move(status));
}

void CallState::start_read(grpc::ByteBuffer* into) {
  std::lock_guard lock(mu_);
  if (!live_locked()) return;
  reading_ = true;
  read_started_ = IdleWatch::Clock::now();
  reactor_->StartRead(into);
}

bool CallState::read_done() {
  std::lock_guard lock(mu_);
  reading_ = false;
  return live_locked();
}

std::optional<IdleWatch::Clock::time_point> CallState::expire_if_idle(
    IdleWatch::Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!live_locked()) return std::nullopt;
  // Between two messages, or the host work after the last one: not the
  // client's wait.
  if (!reading_) return now + idle_limit_;
  if (now < read_started_ + idle_limit_) return read_started_ + idle_limit_;
  // The read is outstanding and the reactor's read completion waits for
  // mu_ before it reaches the receiver, so the receiver is the idle one's
  // alone here.
  Received next = reactor_->receiver_->on_idle();
  if (next.kind() == Received::Kind::Answer) {
    reply_locked(std::move(next.reply()));
  } else {
    grpc::Status status = next.kind() == Received::Kind::Fail
                              ? std::move(next.status())
                              : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "");
    finish_locked(std::move(status));
  }
  return std::nullopt;
}

void CallState::start_send_initial_metadata() {
  std::lock_guard lock(mu_);
  if (live_locked()) reactor_->StartSendInitialMetadata();
}

void CallState::finish(grpc::Status status) {
  std::lock_guard lock(mu_);
  finish_locked(std::move(status));
}

void CallState::reply(std::string encoded) {
  std::lock_guard lock(mu_);
  reply_locked(std::move(encoded));
}

void CallState::reply_locked(std::string encoded) {
  if (!live_locked()) return;
  finished_ = true;
  over_ = true;
  wake_producers_locked();
  out_ = to_buffer(encoded);
  reactor_->StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
}

bool CallState::write(std::string encoded) {
  std::unique_lock lock(mu_);
  space_.wait(lock, [this] {
    return !live_locked() || end_requested_ || queue_.size() < capacity_;
  });
  if (!live_locked() || end_requested_) return false;
  queue_.push_back(std::move(encoded));
  if (!writing_) start_next_write_locked();
  return true;
}

TryWrite CallState::try_write(std::string encoded) {
  std::lock_guard lock(mu_);
  if (!live_locked() || end_requested_) return TryWrite::Closed;
  if (queue_.size() >= capacity_) return TryWrite::Dropped;
  queue_.push_back(std::move(encoded));
  if (!writing_) start_next_write_locked();
  return TryWrite::Queued;
}

bool CallState::wait_for_room(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return room_.wait_for(lock, limit, [this] {
    return !live_locked() || end_requested_ || queue_.size() <= capacity_ / 2;
  });
}

void CallState::start_next_write_locked() {
  // With a non-empty queue and no write in flight.
  writing_ = true;
  out_ = to_buffer(queue_.front());
  queue_.pop_front();
  space_.notify_all();
  if (queue_.size() == capacity_ / 2) room_.notify_all();
  // While more items wait behind this one, gRPC may hold it back and send it
  // with them: without the hint every item of a busy stream (a log tail
  // sends one per line) costs its own flush and socket write. The last item
  // queued goes without it, and that write flushes everything before it.
  reactor_->StartWrite(&out_, queue_.empty() ? grpc::WriteOptions()
                                             : grpc::WriteOptions().set_buffer_hint());
}

void CallState::end_stream(grpc::Status status) {
  std::lock_guard lock(mu_);
  if (!live_locked() || end_requested_) return;
  end_requested_ = true;
  end_status_ = std::move(status);
  wake_producers_locked();
  if (!writing_ && queue_.empty()) finish_locked(end_status_);
}

void CallState::on_write_done(bool ok) {
  std::lock_guard lock(mu_);
  writing_ = false;
  if (!live_locked()) return;
  if (!ok) {
    // No later write can succeed: the client is gone or the call was cut.
    // OnCancel normally follows, but the call is ended here so that it ends
    // even if it does not.
    finish_locked({grpc::StatusCode::CANCELLED, "the call was cancelled"});
    return;
  }
  if (!queue_.empty()) {
    start_next_write_locked();
    return;
  }
  wake_producers_locked();
  if (end_requested_) finish_locked(end_status_);
}

void CallState::on_cancel() {
  std::lock_guard lock(mu_);
  over_ = true;
  wake_producers_locked();
  finish_locked({grpc::StatusCode::CANCELLED, "the call was cancelled"});
}

grpc::ServerGenericBidiReactor* Dispatcher::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new CallReactor(ctx, *this, routes_, peers_, guard_);
}

void Dispatcher::call_started() { in_flight_.fetch_add(1, std::memory_order_relaxed); }

void Dispatcher::call_done() {
  if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Under the lock, so a waiter between its check and its wait cannot miss it.
    std::lock_guard lock(idle_mutex_);
    idle_cv_.notify_all();
  }
}

bool Dispatcher::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(idle_mutex_);
  return idle_cv_.wait_until(lock, deadline, [this] { return in_flight_.load() == 0; });
}

void UnaryResponder::reply(std::string encoded) const { state_->reply(std::move(encoded)); }
void UnaryResponder::fail(grpc::Status status) const { state_->finish(std::move(status)); }

StreamWriter::StreamWriter(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
StreamWriter::StreamWriter(StreamWriter&& other) noexcept : state_(std::move(other.state_)) {}
StreamWriter& StreamWriter::operator=(StreamWriter&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
    uncaught_ = std::uncaught_exceptions();
  }
  return *this;
}
StreamWriter::~StreamWriter() { end(); }
void StreamWriter::end() {
  if (!state_) return;
  if (std::uncaught_exceptions() > uncaught_) {
    state_->end_stream({grpc::StatusCode::INTERNAL, "the request could not be handled"});
  } else {
    state_->end_stream(grpc::Status::OK);
  }
  state_.reset();
}
bool StreamWriter::write(std::string encoded) { return state_ && state_->write(std::move(encoded)); }
TryWrite StreamWriter::try_write(std::string encoded) {
  return state_ ? state_->try_write(std::move(encoded)) : TryWrite::Closed;
}
bool StreamWriter::wait_for_room(std::chrono::milliseconds limit) {
  return !state_ || state_->wait_for_room(limit);
}
void StreamWriter::finish(grpc::Status status) {
  if (state_) state_->end_stream(std::move(status));
}

}  // namespace qorin::agent::server
