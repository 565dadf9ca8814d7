/*
 * Counts open places per account and in total under one mutex, so both counts move together.
 * take() tests both bounds before changing either count, and a Slot's destructor undoes its work
 * through give_back().
 */
#include "agent/services/files/write_slots.hpp"

namespace qorin::agent::services {

core::Result<std::shared_ptr<WriteSlots::Slot>, WriteSlots::Refusal> WriteSlots::take(std::string_view account) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string key(account);
  auto found = accounts_.find(key);
  // Tested first, so AccountFull is the answer when both bounds are reached.
  if (found != accounts_.end() && found->second >= per_account_) return core::Err{Refusal::AccountFull};
  if (all_ >= per_host_) return core::Err{Refusal::HostFull};
  // A new account starts at 0 here, so its first place makes the count 1.
  ++accounts_[key];
  ++all_;
  return std::make_shared<Slot>(*this, key);
}

void WriteSlots::give_back(const std::string& account) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = accounts_.find(account);
  if (found == accounts_.end()) return;
  if (--found->second == 0) accounts_.erase(found);
  --all_;
}

std::size_t WriteSlots::account_count(std::string_view account) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = accounts_.find(std::string(account));
  return found == accounts_.end() ? 0 : found->second;
}

std::size_t WriteSlots::host_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return all_;
}

WriteSlots& WriteSlots::global() {
  static WriteSlots* slots = new WriteSlots;  // never destroyed: streams may end after exit starts
  return *slots;
}

}  // namespace qorin::agent::services
