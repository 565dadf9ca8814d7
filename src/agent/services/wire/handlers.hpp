// Typed handlers: how a service's method plugs into the route table.
//
//   routes.add(path, services::unary<v1::FooRequest, v1::FooResponse>(
//       [impl](server::CallHandle call, v1::FooRequest req, services::Reply<v1::FooResponse> reply) {
//         auto account = services::validated_account(req.username());
//         if (!account) return reply.send(error_reply(account.error()));
//         services::run_blocking(call, services::labels::kAccount, to_agent_error,
//             [impl, a = *account] { return impl->host().do_it(a); },
//             [reply](auto outcome) { reply.send(to_reply(std::move(outcome))); });
//       }));
//
// The adapters decode the request with the protocol's reader (a body that
// does not decode ends the call with INTERNAL and the decoder's text before
// the handler runs) and encode replies with the protocol's writer.
//
// - unary<Req, Resp>(f): f(call, Req, Reply<Resp>); answer once with
//   reply.send(message) (the envelope carries success or an AgentError; the
//   status stays OK) or, rarely, reply.fail(status).
// - server_streaming<Req, Item>(f[, capacity]): f(call, Req, ItemWriter<Item>);
//   hand the writer to one blocking task that calls write(item) per item
//   (bounded: it waits while the client is behind; false once the call is
//   over), or try_write(item) where falling behind is worse than losing an
//   item (it drops instead of waiting), and ends with finish(). A writer
//   dropped without finish() ends the stream OK. `capacity` is the stream's
//   buffer in items (server::kStreamCapacity by default; see routes.hpp).
// - client_streaming<Req, Resp>(make): make(call) returns a
//   ClientStream<Req, Resp>; on_message(Req) per decoded message as it
//   arrives (keep it short: it runs on a callback thread), then on_end(reply)
//   once after the client's last message. on_message may instead return a
//   reply: the call ends OK with it at once, nothing more is read and on_end
//   is not called. A message that does not decode goes to on_undecodable,
//   which may likewise answer in-band; by default it ends the call with
//   INTERNAL and the decoder's text. client_streaming(make, idle_limit) ends
//   a stream whose client sends nothing for idle_limit while it is read:
//   on_idle may answer in-band; by default the call ends with
//   DEADLINE_EXCEEDED.
//
// Replies and writes after the call is over (deadline, client gone,
// shutdown) are dropped silently.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "agent/rpc/wire.hpp"
#include "agent/server/routes.hpp"

namespace qorin::agent::services {

template <class Resp>
class Reply {
 public:
  explicit Reply(server::UnaryResponder responder) : responder_(std::move(responder)) {}
  void send(const Resp& message) const { responder_.reply(rpc::encode_message(message)); }
  void fail(grpc::Status status) const { responder_.fail(std::move(status)); }

 private:
  server::UnaryResponder responder_;
};

template <class Item>
class ItemWriter {
 public:
  explicit ItemWriter(server::StreamWriter writer) : writer_(std::move(writer)) {}
  bool write(const Item& item) { return writer_.write(rpc::encode_message(item)); }
  server::TryWrite try_write(const Item& item) {
    return writer_.try_write(rpc::encode_message(item));
  }
  bool wait_for_room(std::chrono::milliseconds limit) { return writer_.wait_for_room(limit); }
  void finish(grpc::Status status = grpc::Status::OK) { writer_.finish(std::move(status)); }

 private:
  server::StreamWriter writer_;
};

template <class Req, class Resp>
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // A reply answers the call now; nothing reads on.
  virtual std::optional<Resp> on_message(Req message) = 0;
  // `status` is the decoder's failure; nothing answers with it.
  virtual std::optional<Resp> on_undecodable(const grpc::Status& status) {
    (void)status;
    return std::nullopt;
  }
  virtual void on_end(Reply<Resp> reply) = 0;
  // The client sent nothing for the route's idle limit; the stream ends.
  virtual std::optional<Resp> on_idle() { return std::nullopt; }
};

template <class Req, class Resp, class F>
server::Route unary(F handler) {
  return server::Route::of(server::UnaryHandler(
      [handler = std::move(handler)](server::CallHandle call, std::string bytes,
                                     server::UnaryResponder responder) {
        Req request;
        if (auto status = rpc::decode_message(bytes, request); !status.ok()) {
          responder.fail(std::move(status));
          return;
        }
        handler(std::move(call), std::move(request), Reply<Resp>(std::move(responder)));
      }));
}

template <class Req, class Item, class F>
server::Route server_streaming(F handler, std::size_t capacity = server::kStreamCapacity) {
  return server::Route::of(
      server::ServerStreamHandler([handler = std::move(handler)](server::CallHandle call,
                                                                 std::string bytes,
                                                                 server::StreamWriter writer) {
        Req request;
        if (auto status = rpc::decode_message(bytes, request); !status.ok()) {
          writer.finish(std::move(status));
          return;
        }
        handler(std::move(call), std::move(request), ItemWriter<Item>(std::move(writer)));
      }),
      capacity);
}

namespace detail {
template <class Req, class Resp>
class DecodingReceiver final : public server::ClientStreamReceiver {
 public:
  explicit DecodingReceiver(std::unique_ptr<ClientStream<Req, Resp>> inner)
      : inner_(std::move(inner)) {}
  server::Received on_message(std::string encoded) override {
    Req message;
    if (auto status = rpc::decode_message(encoded, message); !status.ok()) {
      if (auto answer = inner_->on_undecodable(status)) {
        return server::Received::answer(rpc::encode_message(*answer));
      }
      return server::Received::fail(std::move(status));
    }
    if (auto answer = inner_->on_message(std::move(message))) {
      return server::Received::answer(rpc::encode_message(*answer));
    }
    return server::Received::more();
  }
  void on_end(server::UnaryResponder responder) override {
    inner_->on_end(Reply<Resp>(std::move(responder)));
  }
  server::Received on_idle() override {
    if (auto answer = inner_->on_idle()) return server::Received::answer(rpc::encode_message(*answer));
    return server::ClientStreamReceiver::on_idle();
  }

 private:
  std::unique_ptr<ClientStream<Req, Resp>> inner_;
};
}  // namespace detail

template <class Req, class Resp, class F>
server::Route client_streaming(F make, std::chrono::milliseconds idle_limit = {}) {
  return server::Route::of(server::ClientStreamHandler(
      [make = std::move(make)](server::CallHandle call) -> std::unique_ptr<server::ClientStreamReceiver> {
        std::unique_ptr<ClientStream<Req, Resp>> inner = make(std::move(call));
        if (!inner) return nullptr;
        return std::make_unique<detail::DecodingReceiver<Req, Resp>>(std::move(inner));
      }),
      idle_limit);
}

}  // namespace qorin::agent::services
