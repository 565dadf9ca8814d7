// The steps every cron operation shares: the account's crontab read into a
// document, and a document rendered and installed whole.
#pragma once

#include <functional>

#include "core/validation/name.hpp"
#include "distro/distro.hpp"
#include "ops/cron/cron_host.hpp"
#include "ops/cron/model/crontab_document.hpp"

namespace qorin::ops::cron {

// The crontab parsed; an account without one reads as an empty document.
// `meanwhile`, when set, runs while the crontab program lists the table.
CronResult<CrontabDocument> read_document(const CronHost& host, const CronAccount& account,
                                          const std::function<void()>& meanwhile = {});

// Renders with the adapter's shell and installs. A text over
// CrontabSpool::kOutputLimit is CrontabRefused with -2 and is not installed.
CronResult<void> install_document(const CronHost& host, const distro::DistroAdapter& adapter,
                                  const CronAccount& account,
                                  const CrontabDocument& document);

}  // namespace qorin::ops::cron
