// The handler API of the serving core: how a service plugs its methods in.
//
// Every call goes through the same road before a handler sees it:
//   1. router: the path's service part must name one of the agent's services,
//      else UNIMPLEMENTED (no guard runs);
//   2. guard (PeerGuard): PERMISSION_DENIED for any peer but the allowed uid;
//   3. route table: the exact path must have a route, else UNIMPLEMENTED;
//   4. the request message is read; one longer than kMaxMessageBytes is
//      OUT_OF_RANGE, a unary or server-streaming call without one is INTERNAL;
//   5. the handler runs with the message's bytes (typed adapters decode them,
//      see services/wire/handlers.hpp).
//
// Handlers run on gRPC's callback threads and must not block there: blocking
// host work goes to the blocking pool (services/wire/run_blocking.hpp).
//
// A handler answers through the objects it is given; they may be used from
// any thread, at any later time. Once the call is over (answered, cancelled by
// the client, past its deadline, or cut by shutdown) every answer is dropped
// silently, so late work never needs to know whether anyone still listens.
//
// Unary: `UnaryHandler(call, request, responder)`; answer once with
//   responder.reply(encoded_reply) or responder.fail(status).
//
// Server streaming: `ServerStreamHandler(call, request, writer)`; from a
//   blocking-pool thread call writer.write(encoded_item) for each item, and
//   end with writer.finish() or writer.finish(status). A writer dropped
//   without finish() ends the call OK.
//   Each stream buffers up to its capacity of items waiting to be sent (the
//   one gRPC is sending does not count). The route declares it:
//   Route::of(handler, capacity), kStreamCapacity when not given, at least 1.
//   It is fixed per method rather than set on the writer, so it is known
//   before the first write and no write races a change of it.
//   - write(item) waits while the buffer is full (the client reads slower
//     than the producer writes) and returns false once the call is over:
//     stop producing then.
//   - try_write(item) never waits: Queued when there was room, Dropped (the
//     item is discarded) when the buffer is full, Closed once the call is
//     over or the writer has finished. A producer that must not fall behind its source (a log tail)
//     drops and counts instead of blocking; a stream that has drained
//     accepts again.
//   - wait_for_room(limit) waits, at most `limit`, until at least half the
//     buffer is free or the call is over: a producer that got Dropped resumes
//     as soon as the client has read a batch, instead of sleeping blindly
//     before its next attempt (or waking for every single item sent).
//
// Client streaming: `ClientStreamHandler(call)` returns a receiver. Its
//   on_message(encoded) is called for each request message in order and says
//   what comes next: Received::more() reads the next message;
//   Received::answer(encoded_reply) ends the call OK with that reply at once,
//   whether or not the client has closed its side; Received::fail(status)
//   ends the call with a non-OK status (e.g. a decode failure). After an
//   answer or a failure nothing more is read and on_end is never called.
//   Otherwise, after the client's last message on_end(responder) is called
//   once, and the receiver answers as a unary handler does; a stream its
//   client cut off never reaches on_end. on_message runs on callback threads:
//   keep it short (buffer, or spool to the blocking pool). A route with an
//   idle limit ends a stream whose client sends nothing for that long while
//   the daemon waits for its next message: on_idle (never at the same time
//   as on_message, and never once on_end was reached) says how, as
//   on_message would; the receiver then goes with the call.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rpc/wire.hpp"
#include "agent/server/peer_registry.hpp"

namespace qorin::agent::server {

// The protocol's own limit on one received message.
inline constexpr std::size_t kMaxMessageBytes = rpc::kMaxMessageBytes;
// Items a server stream buffers before its producer waits, unless its route
// declares another capacity.
inline constexpr std::size_t kStreamCapacity = 16;

// What StreamWriter::try_write did with an item.
enum class TryWrite {
  Queued,   // it will be sent
  Dropped,  // the stream's buffer was full: the item is gone
  Closed,   // the call is over (or the writer finished): stop producing
};

enum class CallKind { Unary, ServerStreaming, ClientStreaming };

// What a handler may learn of its call.
class CallControl {
 public:
  virtual ~CallControl() = default;
  // True once the call is over for the client: cancelled, past its deadline,
  // cut by shutdown, or already answered.
  virtual bool cancelled() const = 0;
  virtual const std::string& path() const = 0;
  virtual const std::optional<PeerCredentials>& peer() const = 0;
};

class CallState;

class UnaryResponder {
 public:
  explicit UnaryResponder(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  void reply(std::string encoded) const;
  void fail(grpc::Status status) const;

 private:
  std::shared_ptr<CallState> state_;
};

class StreamWriter {
 public:
  explicit StreamWriter(std::shared_ptr<CallState> state);
  // Ends the stream OK, or with INTERNAL when it is dropped by an exception
  // unwinding past its owner (a failed producer never looks like a whole stream).
  ~StreamWriter();
  StreamWriter(StreamWriter&& other) noexcept;
  // Ends the stream this writer held before taking the other one's.
  StreamWriter& operator=(StreamWriter&& other) noexcept;
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Blocks while the stream's buffer is full; false once the call is over.
  bool write(std::string encoded);
  // Never blocks: queues the item if there is room, else drops it.
  TryWrite try_write(std::string encoded);
  // Waits at most `limit`; true once half the buffer is free or the call is
  // over (try_write then says which), false when it is fuller than that.
  bool wait_for_room(std::chrono::milliseconds limit);
  void finish(grpc::Status status = grpc::Status::OK);

 private:
  void end();

  std::shared_ptr<CallState> state_;
  int uncaught_ = std::uncaught_exceptions();
};

// What a client-stream receiver makes of one message (see above).
class Received {
 public:
  enum class Kind { More, Answer, Fail };

  static Received more() { return Received(Kind::More, {}, grpc::Status::OK); }
  static Received answer(std::string encoded) {
    return Received(Kind::Answer, std::move(encoded), grpc::Status::OK);
  }
  // `status` is not OK: an OK end without a reply is not an answer.
  static Received fail(grpc::Status status) {
    return Received(Kind::Fail, {}, std::move(status));
  }

  Kind kind() const { return kind_; }
  std::string& reply() { return reply_; }
  grpc::Status& status() { return status_; }

 private:
  Received(Kind kind, std::string reply, grpc::Status status)
      : kind_(kind), reply_(std::move(reply)), status_(std::move(status)) {}

  Kind kind_;
  std::string reply_;
  grpc::Status status_;
};

class ClientStreamReceiver {
 public:
  virtual ~ClientStreamReceiver() = default;
  virtual Received on_message(std::string encoded) = 0;
  virtual void on_end(UnaryResponder responder) = 0;
  // An answer or a failure; More is taken as a failure.
  virtual Received on_idle() {
    return Received::fail({grpc::StatusCode::DEADLINE_EXCEEDED, "the stream sent nothing for too long"});
  }
};

using CallHandle = std::shared_ptr<const CallControl>;
using UnaryHandler = std::function<void(CallHandle, std::string, UnaryResponder)>;
using ServerStreamHandler = std::function<void(CallHandle, std::string, StreamWriter)>;
using ClientStreamHandler = std::function<std::unique_ptr<ClientStreamReceiver>(CallHandle)>;

struct Route {
  CallKind kind = CallKind::Unary;
  UnaryHandler unary;
  ServerStreamHandler server_stream;
  ClientStreamHandler client_stream;
  // Server streams: items buffered before write() waits and try_write() drops.
  std::size_t stream_capacity = kStreamCapacity;
  // Client streams: how long the daemon waits for the next message; zero
  // waits for ever.
  std::chrono::milliseconds idle_limit{0};

  static Route of(UnaryHandler h) { return {CallKind::Unary, std::move(h), {}, {}}; }
  // A capacity of 0 is taken as 1: a stream that can buffer nothing could
  // never be written by write() at all.
  static Route of(ServerStreamHandler h, std::size_t capacity = kStreamCapacity) {
    return {CallKind::ServerStreaming, {}, std::move(h), {}, capacity == 0 ? 1 : capacity};
  }
  static Route of(ClientStreamHandler h, std::chrono::milliseconds idle_limit = {}) {
    return {CallKind::ClientStreaming, {}, {}, std::move(h), kStreamCapacity, idle_limit};
  }
};

// Routes by exact method path, filled before serving starts, read-only after.
// The router knows the 13 services of the catalogue; a known path without a
// route (a service not registered yet) is answered UNIMPLEMENTED after the guard.
class RouteTable {
 public:
  RouteTable();
  // `services` are the full service names the router knows ("pkg.Service").
  explicit RouteTable(std::set<std::string, std::less<>> services);

  // Later registrations of the same path replace earlier ones.
  void add(std::string path, Route route);

  // The 13 service names the default table knows, in registration order.
  static std::vector<std::string> known_services();

  // The path before any '?' (the query is not part of the method's name).
  static std::string_view route_path(std::string_view uri);
  // The service part of "/pkg.Service/Method", if the path has that shape.
  static std::optional<std::string_view> service_of(std::string_view path);

  bool names_service(std::string_view path) const;
  const Route* find(std::string_view path) const;

 private:
  std::set<std::string, std::less<>> services_;
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace qorin::agent::server
