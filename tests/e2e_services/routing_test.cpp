// Every one of the 13 services through the real binary's socket, each called
// with its generated client stub: the methods that have handlers answer in
// their reply envelope with the status OK; a known path of a service whose
// handlers are not built answers UNIMPLEMENTED to the allowed peer; a path
// naming no service or no method answers UNIMPLEMENTED.
//
// The requests name an invalid account (or hold another invalid value), so a
// handler that exists refuses them in-band before any host work.
#include <gtest/gtest.h>

#include <functional>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/cron.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/files.grpc.pb.h"
#include "agent/v1/firewall.grpc.pb.h"
#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/monitor.grpc.pb.h"
#include "agent/v1/php.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "agent/v1/system.grpc.pb.h"
#include "e2e_services/daemon.hpp"

namespace qorin::e2e {
namespace {

namespace v1 = agent::v1;

constexpr const char* kBadAccount = "Not An Account";

// What one call gave: its status and, for an OK call, which arm the reply set
// (0 for none) and the reply's AgentError if that arm was taken.
struct Answer {
  grpc::Status status;
  int result_case = 0;
  v1::AgentError error;
};

template <class Resp>
Answer answer(const grpc::Status& status, const Resp& reply) {
  Answer a{status, static_cast<int>(reply.result_case()), {}};
  if (reply.has_error()) a.error = reply.error();
  return a;
}

template <class Stub, class Req, class Resp>
Answer unary(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
             const Req& req) {
  grpc::ClientContext ctx;
  Resp reply;
  grpc::Status status = (stub.*method)(&ctx, req, &reply);
  return answer(status, reply);
}

enum class Expect {
  // Served in every build: OK with one arm of the reply's result set.
  Served,
  // A service whose handlers may not be built yet: either UNIMPLEMENTED with
  // no text, or (once built) OK with one arm set.
  ServedOrUnimplemented,
};

struct ServiceCall {
  std::string service;
  Expect expect;
  std::function<Answer(const std::shared_ptr<grpc::Channel>&)> call;
};

std::vector<ServiceCall> one_call_per_service() {
  using E = Expect;
  return {
      {"SystemService", E::Served,
       [](auto ch) {
         auto stub = v1::SystemService::NewStub(ch);
         return unary(*stub, &v1::SystemService::Stub::GetAgentInfo, v1::GetAgentInfoRequest());
       }},
      {"AccountsService", E::Served,
       [](auto ch) {
         auto stub = v1::AccountsService::NewStub(ch);
         v1::GetAccountUsageRequest req;
         req.set_username(kBadAccount);
         return unary(*stub, &v1::AccountsService::Stub::GetAccountUsage, req);
       }},
      {"SitesService", E::ServedOrUnimplemented,
       [](auto ch) {
         auto stub = v1::SitesService::NewStub(ch);
         v1::DeleteSiteRequest req;
         req.set_account_username(kBadAccount);
         return unary(*stub, &v1::SitesService::Stub::DeleteSite, req);
       }},
      {"SslService", E::ServedOrUnimplemented,
       [](auto ch) {
         auto stub = v1::SslService::NewStub(ch);
         v1::RemoveCertificateRequest req;
         req.set_account_username(kBadAccount);
         return unary(*stub, &v1::SslService::Stub::RemoveCertificate, req);
       }},
      {"PhpService", E::ServedOrUnimplemented,
       [](auto ch) {
         auto stub = v1::PhpService::NewStub(ch);
         return unary(*stub, &v1::PhpService::Stub::ListPhpVersions, v1::ListPhpVersionsRequest());
       }},
      {"FilesService", E::Served,
       [](auto ch) {
         auto stub = v1::FilesService::NewStub(ch);
         v1::DeleteEntryRequest req;
         req.set_account_username(kBadAccount);
         req.set_path("a.txt");
         return unary(*stub, &v1::FilesService::Stub::DeleteEntry, req);
       }},
      {"DbService", E::Served,
       [](auto ch) {
         auto stub = v1::DbService::NewStub(ch);
         v1::ListDatabasesRequest req;
         req.set_account_username(kBadAccount);
         return unary(*stub, &v1::DbService::Stub::ListDatabases, req);
       }},
      {"SftpService", E::ServedOrUnimplemented,
       [](auto ch) {
         auto stub = v1::SftpService::NewStub(ch);
         v1::DeleteSftpUserRequest req;
         req.set_account_username(kBadAccount);
         return unary(*stub, &v1::SftpService::Stub::DeleteSftpUser, req);
       }},
      {"FtpsService", E::ServedOrUnimplemented,
       [](auto ch) {
         auto stub = v1::FtpsService::NewStub(ch);
         v1::GetFtpsStatusRequest req;
         req.set_hostname("not a host name");
         return unary(*stub, &v1::FtpsService::Stub::GetFtpsStatus, req);
       }},
      {"CronService", E::ServedOrUnimplemented,
       [](auto ch) {
         auto stub = v1::CronService::NewStub(ch);
         v1::ListCronEntriesRequest req;
         req.set_account_username(kBadAccount);
         return unary(*stub, &v1::CronService::Stub::ListCronEntries, req);
       }},
      {"FirewallService", E::ServedOrUnimplemented,
       [](auto ch) {
         auto stub = v1::FirewallService::NewStub(ch);
         v1::AllowPortRequest req;  // no port, no SSH ports: refused before any work
         return unary(*stub, &v1::FirewallService::Stub::AllowPort, req);
       }},
      {"MonitorService", E::Served,
       [](auto ch) {
         auto stub = v1::MonitorService::NewStub(ch);
         return unary(*stub, &v1::MonitorService::Stub::GetSftpJailStatus,
                      v1::GetSftpJailStatusRequest());
       }},
      {"BackupService", E::ServedOrUnimplemented,
       [](auto ch) {
         auto stub = v1::BackupService::NewStub(ch);
         v1::ListBackupsRequest req;
         req.set_account_username(kBadAccount);
         return unary(*stub, &v1::BackupService::Stub::ListBackups, req);
       }},
  };
}

TEST(Routing, EachServiceAnswersThroughItsGeneratedStub) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  Daemon d;
  ASSERT_TRUE(d.listening);
  const auto calls = one_call_per_service();
  ASSERT_EQ(calls.size(), 13u);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.service);
    Answer a = c.call(d.channel);
    if (c.expect == Expect::ServedOrUnimplemented &&
        a.status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      EXPECT_EQ(a.status.error_message(), "");
      continue;
    }
    ASSERT_TRUE(a.status.ok()) << a.status.error_code() << " " << a.status.error_message();
    EXPECT_NE(a.result_case, 0) << "the reply set no arm of its result";
  }
}

TEST(Routing, ServedMethodsAnswerInTheirEnvelope) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  Daemon d;
  ASSERT_TRUE(d.listening);

  auto files = v1::FilesService::NewStub(d.channel);
  v1::DeleteEntryRequest del;
  del.set_account_username(kBadAccount);
  Answer refused = unary(*files, &v1::FilesService::Stub::DeleteEntry, del);
  ASSERT_TRUE(refused.status.ok());
  EXPECT_EQ(refused.error.code(), 1);
  EXPECT_EQ(refused.error.message(), "invalid account name");

  // A client stream that ends before any item: refused in-band.
  {
    grpc::ClientContext ctx;
    v1::WriteFileResponse reply;
    auto writer = files->WriteFile(&ctx, &reply);
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error().message(), "the first message of a write stream carries the header");
  }

  // A known Files path without work: UNIMPLEMENTED with its own text.
  Answer listing =
      unary(*files, &v1::FilesService::Stub::ListDirectory, v1::ListDirectoryRequest());
  EXPECT_EQ(listing.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(listing.status.error_message(),
            "this agent implements FilesService.WriteFile and FilesService.DeleteEntry only; "
            "see proto/agent/v1/files.proto");

  auto system = v1::SystemService::NewStub(d.channel);
  Answer info = unary(*system, &v1::SystemService::Stub::GetAgentInfo, v1::GetAgentInfoRequest());
  ASSERT_TRUE(info.status.ok());
  EXPECT_EQ(info.result_case, static_cast<int>(v1::GetAgentInfoResponse::kOk));
}

TEST(Routing, PathsNamingNoServiceOrNoMethodAreUnimplemented) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  Daemon d;
  ASSERT_TRUE(d.listening);
  for (const std::string path :
       {"/qorin.agent.v1.NoSuchService/GetAgentInfo", "/no.such.Service/Method",
        "/qorin.agent.v1.MonitorService/NoSuchMethod", "/qorin.agent.v1.FilesService/writefile",
        "/qorin.agent.v1.monitorservice/GetHostMetrics"}) {
    auto r = call_unary(d.channel, path, "");
    EXPECT_EQ(r.code, grpc::StatusCode::UNIMPLEMENTED) << path;
  }
}

}  // namespace
}  // namespace qorin::e2e
