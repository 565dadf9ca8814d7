// FilesService: writes and removals of one file inside an account's home.
// WriteFile and DeleteEntry do work; the other seven methods answer
// UNIMPLEMENTED once their request has decoded.
#pragma once

#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/v1/files.pb.h"
#include "ops/files/files_host.hpp"

namespace qorin::agent::services {

class FilesServiceImpl : public std::enable_shared_from_this<FilesServiceImpl> {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  explicit FilesServiceImpl(std::shared_ptr<ops::files::FilesHost> host) : host_(std::move(host)) {}

  // Writes a collected stream's file on `pool` and hands `done` the reply
  // there. Work whose call is over before it starts is not started.
  void write_file(server::CallHandle call, ops::files::WriteFileInput input,
                  Done<v1::WriteFileResponse> done,
                  server::BlockingPool& pool = server::BlockingPool::global()) const;

  // Checks the request; a refusal is answered at once (no work). Otherwise
  // removes the file on `pool` and hands `done` the reply there.
  void delete_entry(server::CallHandle call, const v1::DeleteEntryRequest& request,
                    Done<v1::DeleteEntryResponse> done,
                    server::BlockingPool& pool = server::BlockingPool::global()) const;

  // The receiver of one WriteFile stream. A refused or undecodable item is
  // answered in-band with the status OK at once, and nothing after it is
  // read; no host work runs unless the whole stream was accepted.
  std::unique_ptr<ClientStream<v1::WriteFileRequest, v1::WriteFileResponse>> write_stream(
      server::CallHandle call, server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<ops::files::FilesHost> host_;
};

// Adds the nine methods to the route table, in route order.
void register_files_service(server::RouteTable& routes,
                            std::shared_ptr<const FilesServiceImpl> impl);

}  // namespace qorin::agent::services
