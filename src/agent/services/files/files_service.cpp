/*
 * Connects the file RPCs to the host operations: checked input goes to a blocking pool, and the
 * outcome comes back as a reply with its ok or its error part set. A deletion is one request,
 * checked and then queued. A write arrives as a stream: WriteStream takes a slot at the header,
 * feeds items to its collector, and at the end hands the gathered input to write_file. The slot
 * then travels with the reply callback, so it outlasts the stream object if the write does. The
 * remaining methods are routed too, but fail with an unimplemented status.
 */
#include "agent/services/files/files_service.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/rpc/envelope.hpp"
#include "agent/rpc/wire.hpp"
#include "agent/services/files/file_status.hpp"
#include "agent/services/files/validated_delete.hpp"
#include "agent/services/files/write_collector.hpp"
#include "agent/services/files/write_slots.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services {

namespace {

// The standard description of a failed stream item's status code. Decoding
// gives INTERNAL, and OUT_OF_RANGE for an item past the message limit; the
// transport may report any other code.
std::string_view describe(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "The operation completed successfully";
    case grpc::StatusCode::CANCELLED:
      return "The operation was cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown error";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "Client specified an invalid argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "Deadline expired before operation could complete";
    case grpc::StatusCode::NOT_FOUND:
      return "Some requested entity was not found";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "Some entity that we attempted to create already exists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "The caller does not have permission to execute the specified operation";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "Some resource has been exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "The system is not in a state required for the operation's execution";
    case grpc::StatusCode::ABORTED:
      return "The operation was aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "Operation was attempted past the valid range";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Operation is not implemented or not supported";
    case grpc::StatusCode::INTERNAL:
      return "Internal error";
    case grpc::StatusCode::UNAVAILABLE:
      return "The service is currently unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "Unrecoverable data loss or corruption";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "The request does not have valid authentication credentials";
    // A code outside the listed enumerators reads the same as UNKNOWN.
    default:
      return "Unknown error";
  }
}

// Fits any reply type with an `error` field. The refusal travels as an ordinary message, so the
// call itself does not fail.
template <class Resp>
Resp error_of(v1::AgentError error) {
  Resp reply;
  *reply.mutable_error() = std::move(error);
  return reply;
}

// One WriteFile stream. A refused item, or one that does not decode, is
// answered in-band at once: the rest of the stream is not read.
class WriteStream final : public ClientStream<v1::WriteFileRequest, v1::WriteFileResponse> {
 public:
  WriteStream(std::shared_ptr<const FilesServiceImpl> impl, server::CallHandle call,
              server::BlockingPool& pool, WriteSlots& slots)
      : impl_(std::move(impl)), call_(std::move(call)), pool_(pool), slots_(slots) {}

  std::optional<v1::WriteFileResponse> on_message(v1::WriteFileRequest item) override {
    // The stream's place is taken at its header, before it holds any
    // content, and kept until its write has run. A name that is no valid
    // account's would count against no account's bound.
    if (item.has_header() && !slot_) {
      // A second header skips this block because the slot is already held; the collector below
      // then refuses it.
      auto account = validated_account(item.header().account_username());
      if (!account) return error_of<v1::WriteFileResponse>(std::move(account).error());
      auto taken = slots_.take(account->str());
      if (!taken) {
        // With the default bounds, a stream asking for a 25th place for one account gets the first
        // text. The second appears when the account is below its bound but all 256 places of the
        // host are taken.
        return error_of<v1::WriteFileResponse>(rpc::make_agent_error(
            rpc::AgentErrorCode::Busy, taken.error() == WriteSlots::Refusal::AccountFull
                                           ? "too many file writes are open for account '" +
                                                 item.header().account_username() + "'"
                                           : std::string("too many file writes are open on this host")));
      }
      // From here the place is given back when this stream object goes, unless on_end has moved it
      // into the write's callback.
      slot_ = std::move(taken).value();
    }
    // The item is moved away here, so its header has to be read before this point.
    if (auto accepted = collector_.accept(std::move(item)); !accepted) {
      return error_of<v1::WriteFileResponse>(std::move(accepted).error());
    }
    // An empty result means the item was taken and the stream goes on; a reply would end it.
    return std::nullopt;
  }

  // Only the status code shapes the text; the status's own message is left out. INTERNAL, for
  // example, gives "the write stream failed: Internal error".
  std::optional<v1::WriteFileResponse> on_undecodable(const grpc::Status& status) override {
    return error_of<v1::WriteFileResponse>(rpc::make_agent_error(
        rpc::AgentErrorCode::InvalidArgument,
        std::string("the write stream failed: ").append(describe(status.error_code()))));
  }

  // Registration passes the same kIdleLimit to the route, so the seconds named here match the
  // limit in force: at present 20.
  std::optional<v1::WriteFileResponse> on_idle() override {
    return error_of<v1::WriteFileResponse>(rpc::make_agent_error(
        rpc::AgentErrorCode::InvalidArgument,
        fmt::format("the write stream sent nothing for {} seconds", WriteSlots::kIdleLimit.count())));
  }

  void on_end(Reply<v1::WriteFileResponse> reply) override {
    // The header's path and mode are first checked here, after the last item. On a refusal the
    // slot stays in this object and is given back with it.
    auto input = collector_.finish();
    if (!input) {
      reply.send(error_of<v1::WriteFileResponse>(std::move(input).error()));
      return;
    }
    // The callback owns the slot from here on, so the place stays counted while the write waits or
    // runs. Left in the member, it would be given back with the stream, even if the content were
    // still in memory. std::function needs a copyable callable, which the shared pointer allows.
    impl_->write_file(
        call_, std::move(input).value(),
        [reply, slot = std::move(slot_)](v1::WriteFileResponse r) { reply.send(r); }, pool_);
  }

 private:
  std::shared_ptr<const FilesServiceImpl> impl_;
  server::CallHandle call_;
  // The pool and the slots are held by reference and must outlive this stream; the slots must also
  // outlive a place that a queued write still holds.
  server::BlockingPool& pool_;
  WriteSlots& slots_;
  // Empty until a header with a valid account name has been given a place.
  std::shared_ptr<WriteSlots::Slot> slot_;
  WriteCollector collector_;
};

// The handler ignores the decoded request and fails the call with a status, unlike error_of, which
// answers inside the reply.
template <class Req, class Resp>
server::Route unimplemented_unary() {
  return unary<Req, Resp>(
      [](server::CallHandle, Req, Reply<Resp> reply) { reply.fail(rpc::files_unimplemented()); });
}

}  // namespace

void FilesServiceImpl::write_file(server::CallHandle call, ops::files::WriteFileInput input,
                                  Done<v1::WriteFileResponse> done,
                                  server::BlockingPool& pool) const {
  // Read the account before `input` is moved into the work below: the arguments of one call are
  // evaluated in no fixed order, so reading it there could find a moved-from value.
  ForAccount who{input.account};
  // The work holds its own share of the host, so it does not need this service object to stay
  // alive.
  run_blocking(
      std::move(call), std::move(who), labels::kFile, &file_status::to_agent_error,
      [host = host_, input = std::move(input)] { return ops::files::write_file(*host, input); },
      [done = std::move(done)](Outcome<std::uint64_t> outcome) {
        v1::WriteFileResponse reply;
        if (outcome) {
          reply.mutable_ok()->set_bytes_written(*outcome);
        } else {
          *reply.mutable_error() = std::move(outcome).error();
        }
        done(std::move(reply));
      },
      pool);
}

void FilesServiceImpl::delete_entry(server::CallHandle call, const v1::DeleteEntryRequest& request,
                                    Done<v1::DeleteEntryResponse> done,
                                    server::BlockingPool& pool) const {
  // The queued work takes the checked input and not `request`, a reference that may be gone by the
  // time the work runs.
  auto input = validated_delete(request);
  if (!input) {
    done(error_of<v1::DeleteEntryResponse>(std::move(input).error()));
    return;
  }
  ForAccount who{input->account};
  run_blocking(
      std::move(call), std::move(who), labels::kFile, &file_status::to_agent_error,
      [host = host_, input = std::move(input).value()] {
        return ops::files::delete_entry(*host, input);
      },
      [done = std::move(done)](Outcome<void> outcome) {
        v1::DeleteEntryResponse reply;
        if (outcome) {
          // Touching the empty ok message marks it as present, which is how the client tells
          // success from an error.
          reply.mutable_ok();
        } else {
          *reply.mutable_error() = std::move(outcome).error();
        }
        done(std::move(reply));
      },
      pool);
}

std::unique_ptr<ClientStream<v1::WriteFileRequest, v1::WriteFileResponse>>
FilesServiceImpl::write_stream(server::CallHandle call, server::BlockingPool& pool) const {
  // shared_from_this() needs the service to be owned by a shared_ptr already; on a plain object it
  // throws std::bad_weak_ptr. The stream's share keeps the service alive until the stream is gone.
  return std::make_unique<WriteStream>(shared_from_this(), std::move(call), pool, WriteSlots::global());
}

void register_files_service(server::RouteTable& routes,
                            std::shared_ptr<const FilesServiceImpl> impl) {
  // gRPC paths have the form "/package.Service/Method", so these strings must match the protocol
  // definition exactly.
  const std::string prefix = "/qorin.agent.v1.FilesService/";
  routes.add(prefix + "ListDirectory",
             unimplemented_unary<v1::ListDirectoryRequest, v1::ListDirectoryResponse>());
  routes.add(prefix + "ReadFile", server_streaming<v1::ReadFileRequest, v1::ReadFileResponse>(
                                      [](server::CallHandle, v1::ReadFileRequest,
                                         ItemWriter<v1::ReadFileResponse> items) {
                                        // The stream ends with the status and without a single
                                        // item.
                                        items.finish(rpc::files_unimplemented());
                                      }));
  // The factory runs for each call, since a WriteStream holds the slot and content of one stream.
  routes.add(prefix + "WriteFile",
             client_streaming<v1::WriteFileRequest, v1::WriteFileResponse>(
                 [impl](server::CallHandle call) { return impl->write_stream(std::move(call)); },
                 WriteSlots::kIdleLimit));
  routes.add(prefix + "DeleteEntry",
             unary<v1::DeleteEntryRequest, v1::DeleteEntryResponse>(
                 [impl](server::CallHandle call, v1::DeleteEntryRequest request,
                        Reply<v1::DeleteEntryResponse> reply) {
                   // `request` may be passed by reference although it dies with this handler:
                   // delete_entry has finished reading it when it returns.
                   impl->delete_entry(std::move(call), request,
                                      [reply](v1::DeleteEntryResponse r) { reply.send(r); });
                 }));
  routes.add(prefix + "MoveEntry",
             unimplemented_unary<v1::MoveEntryRequest, v1::MoveEntryResponse>());
  routes.add(prefix + "CreateDirectory",
             unimplemented_unary<v1::CreateDirectoryRequest, v1::CreateDirectoryResponse>());
  routes.add(prefix + "ChangePermissions",
             unimplemented_unary<v1::ChangePermissionsRequest, v1::ChangePermissionsResponse>());
  routes.add(prefix + "CreateArchive",
             unimplemented_unary<v1::CreateArchiveRequest, v1::CreateArchiveResponse>());
  routes.add(prefix + "ExtractArchive",
             unimplemented_unary<v1::ExtractArchiveRequest, v1::ExtractArchiveResponse>());
}

}  // namespace qorin::agent::services
