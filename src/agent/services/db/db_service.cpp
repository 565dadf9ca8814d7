#include "agent/services/db/db_service.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "agent/services/db/db_status.hpp"
#include "agent/services/db/validated_creation.hpp"
#include "agent/services/db/validated_database.hpp"
#include "agent/services/db/validated_password_change.hpp"
#include "agent/services/db/validated_removal.hpp"
#include "agent/services/db/wire_grant_repair_report.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "ops/db/db.hpp"

namespace qorin::agent::services {

namespace {

namespace db = qorin::ops::db;

template <class Resp>
void refuse(v1::AgentError error, const DbServiceImpl::Done<Resp>& done) {
  Resp reply;
  *reply.mutable_error() = std::move(error);
  done(std::move(reply));
}

// Runs `work` (which owns its inputs and its reference to the host) on the
// pool and answers with `convert` of its value (nothing for an operation
// without one), or with the failure in the error arm.
template <class Resp, class Work, class Convert>
void answer(server::CallHandle call, Work work, Convert convert, DbServiceImpl::Done<Resp> done,
            server::BlockingPool& pool) {
  run_blocking(
      std::move(call), labels::kDatabase, &db_status::to_agent_error, std::move(work),
      [convert = std::move(convert), done = std::move(done)](auto outcome) {
        using T = typename decltype(outcome)::value_type;
        Resp reply;
        if (!outcome) {
          *reply.mutable_error() = std::move(outcome).error();
        } else if constexpr (std::is_void_v<T>) {
          *reply.mutable_ok() = convert();
        } else {
          *reply.mutable_ok() = convert(*outcome);
        }
        done(std::move(reply));
      },
      pool);
}

template <class Ok>
Ok empty_ok() {
  return Ok();
}

}  // namespace

void DbServiceImpl::create_database(server::CallHandle call,
                                    const v1::CreateDatabaseRequest& request,
                                    Done<v1::CreateDatabaseResponse> done,
                                    server::BlockingPool& pool) const {
  auto creation = validated_creation(request);
  if (!creation) return refuse(std::move(creation).error(), done);
  v1::CreateDatabaseOk ok;
  ok.set_database_name(creation->database.str());
  ok.set_db_username(creation->user.str());
  answer<v1::CreateDatabaseResponse>(
      std::move(call),
      [host = host_, creation = std::move(creation).value()] {
        return db::create_database(*host, creation);
      },
      [ok = std::move(ok)] { return ok; }, std::move(done), pool);
}

void DbServiceImpl::drop_database(server::CallHandle call, const v1::DropDatabaseRequest& request,
                                  Done<v1::DropDatabaseResponse> done,
                                  server::BlockingPool& pool) const {
  auto removal = validated_removal(request);
  if (!removal) return refuse(std::move(removal).error(), done);
  answer<v1::DropDatabaseResponse>(
      std::move(call),
      [host = host_, removal = std::move(removal).value()] {
        return db::drop_database(*host, removal.database, removal.user);
      },
      empty_ok<v1::DropDatabaseOk>, std::move(done), pool);
}

void DbServiceImpl::list_databases(server::CallHandle call, const v1::ListDatabasesRequest& request,
                                   Done<v1::ListDatabasesResponse> done,
                                   server::BlockingPool& pool) const {
  auto account = validated_account(request.account_username());
  if (!account) return refuse(std::move(account).error(), done);
  answer<v1::ListDatabasesResponse>(
      std::move(call),
      [host = host_, account = std::move(account).value()] {
        return db::list_databases(*host, account);
      },
      [](const std::vector<db::DatabaseSummary>& databases) {
        v1::ListDatabasesOk ok;
        for (const auto& database : databases) ok.add_databases()->set_name(database.name.str());
        return ok;
      },
      std::move(done), pool);
}

void DbServiceImpl::set_database_password(server::CallHandle call,
                                          const v1::SetDatabasePasswordRequest& request,
                                          Done<v1::SetDatabasePasswordResponse> done,
                                          server::BlockingPool& pool) const {
  auto change = validated_password_change(request);
  if (!change) return refuse(std::move(change).error(), done);
  answer<v1::SetDatabasePasswordResponse>(
      std::move(call),
      [host = host_, change = std::move(change).value()] {
        return db::set_database_password(*host, change.user, change.password);
      },
      empty_ok<v1::SetDatabasePasswordOk>, std::move(done), pool);
}

void DbServiceImpl::get_database_size(server::CallHandle call,
                                      const v1::GetDatabaseSizeRequest& request,
                                      Done<v1::GetDatabaseSizeResponse> done,
                                      server::BlockingPool& pool) const {
  auto database = validated_database(request);
  if (!database) return refuse(std::move(database).error(), done);
  answer<v1::GetDatabaseSizeResponse>(
      std::move(call),
      [host = host_, database = std::move(database).value()] {
        return db::database_size(*host, database);
      },
      [](const db::DatabaseSizeReport& report) {
        v1::GetDatabaseSizeOk ok;
        ok.set_size_bytes(report.bytes);
        return ok;
      },
      std::move(done), pool);
}

void DbServiceImpl::repair_database_grants(server::CallHandle call,
                                           const v1::RepairDatabaseGrantsRequest& request,
                                           Done<v1::RepairDatabaseGrantsResponse> done,
                                           server::BlockingPool& pool) const {
  answer<v1::RepairDatabaseGrantsResponse>(
      std::move(call),
      [host = host_, report_only = request.report_only()] {
        return db::repair_grants(*host, report_only);
      },
      wire_grant_repair_report, std::move(done), pool);
}

namespace {

template <class Req, class Resp>
server::Route db_route(std::shared_ptr<const DbServiceImpl> impl,
                       void (DbServiceImpl::*method)(server::CallHandle, const Req&,
                                                     DbServiceImpl::Done<Resp>,
                                                     server::BlockingPool&) const) {
  return unary<Req, Resp>(
      [impl = std::move(impl), method](server::CallHandle call, Req request, Reply<Resp> reply) {
        ((*impl).*method)(
            std::move(call), request, [reply](Resp r) { reply.send(r); },
            server::BlockingPool::global());
      });
}

}  // namespace

void register_db_service(server::RouteTable& routes, std::shared_ptr<const DbServiceImpl> impl) {
  const std::string prefix = "/qorin.agent.v1.DbService/";
  routes.add(prefix + "CreateDatabase",
             db_route<v1::CreateDatabaseRequest>(impl, &DbServiceImpl::create_database));
  routes.add(prefix + "DropDatabase",
             db_route<v1::DropDatabaseRequest>(impl, &DbServiceImpl::drop_database));
  routes.add(prefix + "ListDatabases",
             db_route<v1::ListDatabasesRequest>(impl, &DbServiceImpl::list_databases));
  routes.add(prefix + "SetDatabasePassword",
             db_route<v1::SetDatabasePasswordRequest>(impl, &DbServiceImpl::set_database_password));
  routes.add(prefix + "GetDatabaseSize",
             db_route<v1::GetDatabaseSizeRequest>(impl, &DbServiceImpl::get_database_size));
  routes.add(prefix + "RepairDatabaseGrants",
             db_route<v1::RepairDatabaseGrantsRequest>(impl, &DbServiceImpl::repair_database_grants));
}

}  // namespace qorin::agent::services
