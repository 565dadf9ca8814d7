/*
 * Serves the version listing as a single reply and an installation as a stream of items. The
 * listing goes through answer; the installation first parses the version on the caller's thread,
 * then gives run_blocking one closure that does the work and reports progress, and another that
 * writes the outcome. Both closures share ownership of the stream, which WriterStream connects to
 * the route's writer. On the refusal path and in the outcome closure alike, the closing item is
 * written before finish.
 */
#include "agent/services/php/php_service.hpp"

#include <string>
#include <utility>

#include "agent/rpc/envelope.hpp"
#include "agent/services/php/php_status.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "core/validation/web.hpp"
#include "ops/php/install_php_version.hpp"
#include "ops/php/list_php_versions.hpp"

namespace qorin::agent::services {

namespace {

namespace php = qorin::ops::php;
using Item = v1::InstallPhpVersionResponse;

// The stage text is copied into the item, so the item does not depend on the view's lifetime. The
// percentage is passed on as given, without clamping.
Item progress_item(std::string_view stage, std::uint32_t percent) {
  Item item;
  item.mutable_progress()->set_percent(percent);
  item.mutable_progress()->set_stage(std::string(stage));
  return item;
}

// Keeps the order of the input. An empty vector gives a successful reply with no versions, not an
// error.
v1::ListPhpVersionsOk listed(const std::vector<php::InstalledPhpVersion>& versions) {
  v1::ListPhpVersionsOk ok;
  for (const auto& v : versions) {
    v1::PhpVersion* record = ok.add_versions();
    record->set_version(v.version);
    record->set_socket_directory(v.socket_directory);
  }
  return ok;
}

}  // namespace

void PhpServiceImpl::list_php_versions(server::CallHandle call, const v1::ListPhpVersionsRequest&,
                                       Done<v1::ListPhpVersionsResponse> done,
                                       server::BlockingPool& pool) const {
  // The written-out return type gives answer a PhpResult whatever the exact return type of
  // list_php_versions.
  answer<v1::ListPhpVersionsResponse>(
      std::move(call), labels::kPhp, &php_status::to_agent_error,
      [host = host_,
       adapter = adapter_]() -> php::PhpResult<std::vector<php::InstalledPhpVersion>> {
        return php::list_php_versions(*adapter, *host);
      },
      listed, std::move(done), pool);
}

void PhpServiceImpl::install_php_version(server::CallHandle call,
                                         const v1::InstallPhpVersionRequest& request,
                                         std::shared_ptr<InstallStream> stream,
                                         server::BlockingPool& pool) const {
  // Parsing comes before any pool work, so a malformed version is refused without queueing a task.
  auto version = core::validation::PhpVersion::parse(request.version());
  if (!version) {
    stream->write(
        rpc::error_reply<Item>(rpc::AgentErrorCode::InvalidArgument, version.error().message()));
    stream->finish();
    return;
  }
  // The parsed version is copied into the closure because request is only a reference and may be
  // gone when the task runs. It must be a copy, not a move: version->str() is evaluated among the
  // same call's arguments, in no fixed order.
  run_blocking(
      std::move(call), labels::kPhp, &php_status::to_agent_error,
      [host = host_, adapter = adapter_, version = *version, stream] {
        return php::install_php_version(*adapter, *host, version,
                                        [&stream](std::string_view stage, std::uint32_t percent) {
                                          // The callback borrows the closure's stream by
                                          // reference, so it may be called only while
                                          // install_php_version is running. The result of write is
                                          // ignored, so a closed stream does not stop the
                                          // installation.
                                          stream->write(progress_item(stage, percent));
                                        });
      },
      [stream, text = version->str()](Outcome<void> outcome) {
        Item last;
        // Success carries no value, so the version text comes from the capture. A failure already
        // holds an AgentError and is moved in as it is.
        if (outcome) {
          last.mutable_ok()->set_version(text);
        } else {
          *last.mutable_error() = std::move(outcome).error();
        }
        stream->write(last);
        stream->finish();
      },
      pool);
}

namespace {

// Lets install_php_version depend on the InstallStream interface alone, while the route's writer
// is held by value here.
class WriterStream final : public PhpServiceImpl::InstallStream {
 public:
  explicit WriterStream(ItemWriter<Item> writer) : writer_(std::move(writer)) {}
  bool write(const Item& item) override { return writer_.write(item); }
  void finish() override { writer_.finish(); }

 private:
  ItemWriter<Item> writer_;
};

}  // namespace

void register_php_service(server::RouteTable& routes, std::shared_ptr<const PhpServiceImpl> impl) {
  const std::string prefix = "/qorin.agent.v1.PhpService/";
  routes.add(prefix + "ListPhpVersions", method_route(impl, &PhpServiceImpl::list_php_versions));
  routes.add(prefix + "InstallPhpVersion",
             server_streaming<v1::InstallPhpVersionRequest, Item>(
                 [impl](server::CallHandle call, v1::InstallPhpVersionRequest request,
                        ItemWriter<Item> items) {
                   // request lives only as long as this handler's call, so the method must copy
                   // what its task needs. No pool is named, so the global one applies.
                   impl->install_php_version(std::move(call), request,
                                             std::make_shared<WriterStream>(std::move(items)));
                 },
                 kInstallStreamCapacity));
}

}  // namespace qorin::agent::services
