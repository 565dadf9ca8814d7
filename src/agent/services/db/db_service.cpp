/*
 * Serves the database calls of the agent, most of them in the same steps: check the request, then
 * hand the work to answer. A failed check goes to refuse and the method returns with nothing
 * queued. Otherwise answer receives one callable that runs the database operation, one that shapes
 * its success into the reply, and the function that turns a DbError into the wire error. The
 * callables own what they use, because the work can run on a pool thread after the method has
 * returned.
 */
#include "agent/services/db/db_service.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "agent/services/db/db_status.hpp"
#include "agent/services/db/validated_creation.hpp"
#include "agent/services/db/validated_database.hpp"
#include "agent/services/db/validated_password_change.hpp"
#include "agent/services/db/validated_removal.hpp"
#include "agent/services/db/wire_grant_repair_report.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "ops/db/db.hpp"

namespace qorin::agent::services {

namespace db = qorin::ops::db;

namespace {
// The account of a request whose checks passed, so its name is well-formed:
// the bridge refuses a name that is no hosting account, as every other area
// does, and keeps the account's statements within its database share.
ForAccount database_work_of(std::string_view username) {
  // Calling value() without a test relies on the caller having checked the same username first;
  // for one that fails validation there is no value to take.
  return ForAccount{validated_account(username).value(), ForAccount::Check::Hosting,
                    ForAccount::Share::Database};
}
}  // namespace

void DbServiceImpl::create_database(server::CallHandle call,
                                    const v1::CreateDatabaseRequest& request,
                                    Done<v1::CreateDatabaseResponse> done,
                                    server::BlockingPool& pool) const {
  auto creation = validated_creation(request);
  if (!creation) return refuse(std::move(creation).error(), done);
  v1::CreateDatabaseOk ok;
  // Copied out before the call below, which moves creation into the work lambda. The success
  // callable needs nothing from the operation, so the reply is complete before the work starts and
  // is used only if it succeeds.
  ok.set_database_name(creation->database.str());
  ok.set_db_username(creation->user.str());
  // The host is captured as a shared_ptr copy instead of through this, so queued work keeps it
  // alive on its own.
  answer<v1::CreateDatabaseResponse>(
      std::move(call), database_work_of(request.account_username()), labels::kDatabase,
      &db_status::to_agent_error,
      [host = host_, creation = std::move(creation).value(), restore_owns = restore_owns_] {
        return db::create_database(*host, creation, restore_owns);
      },
      [ok = std::move(ok)] { return ok; }, std::move(done), pool);
}

void DbServiceImpl::drop_database(server::CallHandle call, const v1::DropDatabaseRequest& request,
                                  Done<v1::DropDatabaseResponse> done,
                                  server::BlockingPool& pool) const {
  // Both names are checked before the operation starts, so a bad user name cannot leave the
  // database dropped alone.
  auto removal = validated_removal(request);
  if (!removal) return refuse(std::move(removal).error(), done);
  answer<v1::DropDatabaseResponse>(
      std::move(call), database_work_of(request.account_username()), labels::kDatabase,
      &db_status::to_agent_error,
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
  // The username is read from the request again rather than from account: the work lambda moves
  // account out in the same argument list, and C++ does not fix the order in which arguments are
  // evaluated.
  answer<v1::ListDatabasesResponse>(
      std::move(call), database_work_of(request.account_username()), labels::kDatabase,
      &db_status::to_agent_error,
      [host = host_, account = std::move(account).value()] {
        return db::list_databases(*host, account);
      },
      [](const std::vector<db::DatabaseSummary>& databases) {
        v1::ListDatabasesOk ok;
        // The order of the operation's result is kept, and an empty result gives a successful
        // reply with no databases.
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
  // The operation receives just the user and the password; the account served to check the user
  // name and to assign the work to its share.
  answer<v1::SetDatabasePasswordResponse>(
      std::move(call), database_work_of(request.account_username()), labels::kDatabase,
      &db_status::to_agent_error,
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
      std::move(call), database_work_of(request.account_username()), labels::kDatabase,
      &db_status::to_agent_error,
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
  // Passes no ForAccount, unlike the other methods, so the work is tied to no account's share.
  // report_only is copied out of the request now, since the lambda runs later.
  answer<v1::RepairDatabaseGrantsResponse>(
      std::move(call), labels::kDatabase, &db_status::to_agent_error,
      [host = host_, report_only = request.report_only()] {
        return db::repair_grants(*host, report_only);
      },
      wire_grant_repair_report, std::move(done), pool);
}

void register_db_service(server::RouteTable& routes, std::shared_ptr<const DbServiceImpl> impl) {
  // Each path is the package and service name, then the method name, as in
  // /qorin.agent.v1.DbService/DropDatabase. That is how gRPC addresses a method, so the strings
  // must match the names in the proto definition exactly.
  const std::string prefix = "/qorin.agent.v1.DbService/";
  routes.add(prefix + "CreateDatabase", method_route(impl, &DbServiceImpl::create_database));
  routes.add(prefix + "DropDatabase", method_route(impl, &DbServiceImpl::drop_database));
  routes.add(prefix + "ListDatabases", method_route(impl, &DbServiceImpl::list_databases));
  routes.add(prefix + "SetDatabasePassword",
             method_route(impl, &DbServiceImpl::set_database_password));
  routes.add(prefix + "GetDatabaseSize", method_route(impl, &DbServiceImpl::get_database_size));
  routes.add(prefix + "RepairDatabaseGrants",
             method_route(impl, &DbServiceImpl::repair_database_grants));
}

}  // namespace qorin::agent::services
