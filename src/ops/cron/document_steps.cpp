/*
 * Joins the host's raw crontab text to the document model, parsing on the way in and rendering on
 * the way out.
 */
#include "ops/cron/document_steps.hpp"

#include "ops/cron/crontab_spool.hpp"

namespace qorin::ops::cron {

CronResult<CrontabDocument> read_document(const CronHost& host, const CronAccount& account,
                                          const std::function<void()>& meanwhile) {
  auto text = meanwhile ? host.read_crontab(account, meanwhile) : host.read_crontab(account);
  if (!text) return core::Err{text.error()};
  // No crontab is parsed as empty text, so callers need no separate case for it.
  return CrontabDocument::parse(text->value_or(std::string()));
}

CronResult<void> install_document(const CronHost& host, const distro::DistroAdapter& adapter,
                                  const CronAccount& account,
                                  const CrontabDocument& document) {
  const std::string text = document.render(account.name(), adapter.sh_binary());
  // Checked before the host is called, so the limit holds whatever host is passed in.
  if (text.size() > CrontabSpool::kOutputLimit) {
    return core::Err{CronError::crontab_refused(CronError::kTooLarge)};
  }
  return host.install_crontab(account, text);
}

}  // namespace qorin::ops::cron
