// SetAccountLoginsLocked: the login locking of the accounts area, served by
// the SFTP service.
#include "agent/services/sftp/logins_status.hpp"
#include "agent/services/sftp/sftp_service.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "ops/db/process_db_host.hpp"
#include "ops/logins/process_logins_host.hpp"
#include "ops/logins/set_account_logins_locked.hpp"
#include "ops/sftp/process_sftp_host.hpp"

namespace qorin::agent::services {

// logins may be null, which selects the process host. host and db get no such substitute and are
// stored as given.
SftpServiceImpl::SftpServiceImpl(std::shared_ptr<ops::sftp::SftpHost> host,
                                 const distro::adapter::DistroAdapter& adapter,
                                 std::shared_ptr<const ops::logins::LoginsHost> logins,
                                 std::shared_ptr<const ops::db::DbHost> db)
    : host_(std::move(host)), adapter_(&adapter), logins_(std::move(logins)), db_(std::move(db)) {
  // The test reads the member, not the parameter: the parameter was moved from in the initialiser
  // list and is null by now, so testing it would replace a host the caller supplied.
  if (!logins_) logins_ = std::make_shared<const ops::logins::ProcessLoginsHost>();
}

// Delegates with a null logins host so that the other constructor supplies the default.
SftpServiceImpl::SftpServiceImpl(const distro::adapter::DistroAdapter& adapter)
    : SftpServiceImpl(std::make_shared<ops::sftp::ProcessSftpHost>(), adapter, nullptr,
                      std::make_shared<const ops::db::ProcessDbHost>(adapter)) {}

void SftpServiceImpl::set_account_logins_locked(server::CallHandle call,
                                                const v1::SetAccountLoginsLockedRequest& request,
                                                Done<v1::SetAccountLoginsLockedResponse> done,
                                                server::BlockingPool& pool) const {
  auto account = validated_account(request.account_username());
  // A bad account name is answered at once through done, and no work is queued.
  if (!account) return refuse(std::move(account).error(), done);
  // Copies the account, because the original is moved into the work closure below. A request with
  // locked true changes the share to Precedence; an unlock keeps the default share.
  ForAccount who{*account};
  // The lock ends the account's other work: it never queues behind it.
  if (request.locked()) who.share = ForAccount::Share::Precedence;
  answer<v1::SetAccountLoginsLockedResponse>(
      std::move(call), std::move(who), labels::kLogin, &logins_status::to_agent_error,
      [logins = logins_, db = db_, adapter = adapter_, account = std::move(account).value(),
       locked = request.locked()] {
        // The operation borrows the database host as a raw pointer, which stays valid because the
        // closure holds its own shared pointer during the call.
        return ops::logins::set_account_logins_locked(*logins, *adapter, account, locked, db.get());
      },
      [](const ops::logins::AccountLockOutcome& outcome) {
        v1::SetAccountLoginsLockedOk ok;
        // The field is set only when the outcome holds a count. A held count of 0 is still set, so
        // it differs from no count at all.
        if (outcome.processes_signalled) ok.set_processes_signalled(*outcome.processes_signalled);
        return ok;
      },
      std::move(done), pool);
}

}  // namespace qorin::agent::services
