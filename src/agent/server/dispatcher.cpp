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
// thread, a stream producer). The reactor pointer is cleared in OnDone, and
// every answer claims the one Finish under the mutex, so a late answer can
// never touch a finished call.
class CallState final : public CallControl {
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
  void detach() {
    std::lock_guard lock(mu_);
    reactor_ = nullptr;
    over_ = true;
    space_.notify_all();
  }

  void finish(grpc::Status status);
  void reply(std::string encoded);
  bool write(std::string encoded);
  void end_stream(grpc::Status status);
  void on_write_done(bool ok);
  void on_cancel();

 private:
  // Claims the call's single Finish; the reactor to finish, or null.
  CallReactor* claim_locked() {
    if (finished_ || reactor_ == nullptr) return nullptr;
    finished_ = true;
    over_ = true;
    space_.notify_all();
    return reactor_;
  }
  void start_next_write_locked(std::unique_lock<std::mutex>& lock);

  const std::string path_;
  const std::optional<PeerCredentials> peer_;
  std::atomic<bool> over_{false};

  std::mutex mu_;
  std::condition_variable space_;
  CallReactor* reactor_ = nullptr;
  bool finished_ = false;
  // Server streams.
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
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      if (state_->cancelled()) return;  // OnCancel answers
      if (route_->kind == CallKind::ClientStreaming) {
        // A read also fails when the client cancels mid-stream, and OnCancel
        // may come after this. Only a call that is still alive can send its
        // initial metadata, so that send tells a finished stream from a cut
        // one: a cut stream must never reach its handler's end.
        StartSendInitialMetadata();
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
        route_->server_stream(state_, std::move(request), StreamWriter(state_));
        break;
      case CallKind::ClientStreaming: {
        Received next = receiver_->on_message(std::move(request));
        switch (next.kind()) {
          case Received::Kind::More:
            if (!state_->cancelled()) StartRead(&in_);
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
};

void CallState::finish(grpc::Status status) {
  std::unique_lock lock(mu_);
  CallReactor* r = claim_locked();
  lock.unlock();
  if (r) r->Finish(std::move(status));
}

void CallState::reply(std::string encoded) {
  std::unique_lock lock(mu_);
  CallReactor* r = claim_locked();
  if (!r) return;
  out_ = to_buffer(encoded);
  lock.unlock();
  r->StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
}

bool CallState::write(std::string encoded) {
  std::unique_lock lock(mu_);
  space_.wait(lock, [this] {
    return finished_ || end_requested_ || reactor_ == nullptr || queue_.size() < kStreamCapacity;
  });
  if (finished_ || end_requested_ || reactor_ == nullptr) return false;
  queue_.push_back(std::move(encoded));
  if (!writing_) start_next_write_locked(lock);
  return true;
}

void CallState::start_next_write_locked(std::unique_lock<std::mutex>& lock) {
  // Called with the lock held and a non-empty queue; returns with it released.
  writing_ = true;
  out_ = to_buffer(queue_.front());
  queue_.pop_front();
  CallReactor* r = reactor_;
  space_.notify_all();
  lock.unlock();
  r->StartWrite(&out_);
}

void CallState::end_stream(grpc::Status status) {
  std::unique_lock lock(mu_);
  if (finished_ || end_requested_) return;
  end_requested_ = true;
  end_status_ = std::move(status);
  if (!writing_ && queue_.empty()) {
    CallReactor* r = claim_locked();
    grpc::Status s = end_status_;
    lock.unlock();
    if (r) r->Finish(std::move(s));
  }
}

void CallState::on_write_done(bool ok) {
  std::unique_lock lock(mu_);
  writing_ = false;
  if (!ok || finished_) {
    // The stream broke; OnCancel finishes the call.
    queue_.clear();
    space_.notify_all();
    return;
  }
  if (!queue_.empty()) {
    start_next_write_locked(lock);
    return;
  }
  space_.notify_all();
  if (end_requested_) {
    CallReactor* r = claim_locked();
    grpc::Status s = end_status_;
    lock.unlock();
    if (r) r->Finish(std::move(s));
  }
}

void CallState::on_cancel() {
  std::unique_lock lock(mu_);
  over_ = true;
  CallReactor* r = claim_locked();
  space_.notify_all();
  lock.unlock();
  if (r) r->Finish({grpc::StatusCode::CANCELLED, "the call was cancelled"});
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
void StreamWriter::finish(grpc::Status status) {
  if (state_) state_->end_stream(std::move(status));
}

}  // namespace qorin::agent::server
