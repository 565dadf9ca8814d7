// DbService: an account's MariaDB databases and users, and the repair of
// grants written without escaping. Each method checks its request (a
// refusal is answered at once, code 1, and nothing runs), runs one database
// operation on the blocking pool and answers with its result or its failure
// in the reply; the status stays OK.
//
// The methods that name an account answer for a hosting account only,
// refused as every other area refuses a name that is none (root, system
// users, nobody, homes outside /home): a database made for such a name would
// outlive every deletion, which drops the databases of accounts alone. No
// method takes a lock: the server orders concurrent statements itself. A
// statement the server makes wait (a DROP DATABASE behind a tenant's open
// transaction) holds one pool thread of the account's database share, never
// another account's request nor the account's own host work.
#pragma once

#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/v1/db.pb.h"
#include "ops/db/create_database.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::agent::services {

class DbServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // `host` is shared by every request's work and holds no mutable state.
  // `restore_owns` (none: no restore owns any name) tells a creation that a
  // restore's reload of the name is still due (see create_database).
  explicit DbServiceImpl(std::shared_ptr<const ops::db::DbHost> host,
                         ops::db::RestoreOwnsDatabase restore_owns = {})
      : host_(std::move(host)), restore_owns_(std::move(restore_owns)) {}

  // Each checks the request, runs its operation on `pool` and hands `done`
  // the reply there (or at once, for a refused request). Work whose call is
  // over before it starts is not started, and `done` is not called.

  // Answers the full database and user names.
  void create_database(server::CallHandle call, const v1::CreateDatabaseRequest& request,
                       Done<v1::CreateDatabaseResponse> done,
                       server::BlockingPool& pool = server::BlockingPool::global()) const;
  void drop_database(server::CallHandle call, const v1::DropDatabaseRequest& request,
                     Done<v1::DropDatabaseResponse> done,
                     server::BlockingPool& pool = server::BlockingPool::global()) const;
  // The account's databases, sorted by name.
  void list_databases(server::CallHandle call, const v1::ListDatabasesRequest& request,
                      Done<v1::ListDatabasesResponse> done,
                      server::BlockingPool& pool = server::BlockingPool::global()) const;
  void set_database_password(server::CallHandle call,
                             const v1::SetDatabasePasswordRequest& request,
                             Done<v1::SetDatabasePasswordResponse> done,
                             server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_database_size(server::CallHandle call, const v1::GetDatabaseSizeRequest& request,
                         Done<v1::GetDatabaseSizeResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  // Checks nothing: the repair works on the whole server.
  void repair_database_grants(server::CallHandle call,
                              const v1::RepairDatabaseGrantsRequest& request,
                              Done<v1::RepairDatabaseGrantsResponse> done,
                              server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<const ops::db::DbHost> host_;
  ops::db::RestoreOwnsDatabase restore_owns_;
};

// Adds the six methods to the route table, in route order.
void register_db_service(server::RouteTable& routes, std::shared_ptr<const DbServiceImpl> impl);

}  // namespace qorin::agent::services
