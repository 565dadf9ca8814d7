// The WriteFile streams that may be open at once. A stream holds its
// content in memory (up to kMaxWriteBytes) from its first chunk until its
// write has run, so open streams are counted: kAccountWrites per account and
// kHostWrites on the host. One account's streams then hold at most
// kAccountWrites MiB, and all of them kHostWrites MiB; a stream past a bound
// is refused at its header, before it holds anything, and a place is taken
// only for a header whose account name is valid. A stream that sends
// nothing for kIdleLimit is ended and its place given back: stalled streams
// of a few accounts would otherwise hold every place of the host for as
// long as their clients keep them open.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"

namespace qorin::agent::services {

class WriteSlots {
 public:
  static constexpr std::size_t kAccountWrites = 24;
  static constexpr std::size_t kHostWrites = 256;
  static constexpr std::chrono::seconds kIdleLimit{20};

  // A place taken; given back when the last copy of the pointer goes.
  class Slot {
   public:
    Slot(WriteSlots& slots, std::string account) : slots_(slots), account_(std::move(account)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { slots_.give_back(account_); }

   private:
    WriteSlots& slots_;
    std::string account_;
  };

  enum class Refusal { AccountFull, HostFull };

  WriteSlots(std::size_t per_account = kAccountWrites, std::size_t per_host = kHostWrites)
      : per_account_(per_account), per_host_(per_host) {}
  WriteSlots(const WriteSlots&) = delete;
  WriteSlots& operator=(const WriteSlots&) = delete;

  // A place for one stream of `account` (the name as the header gives it),
  // or which bound refused it. The slots must outlive every place taken.
  core::Result<std::shared_ptr<Slot>, Refusal> take(std::string_view account);

  std::size_t account_count(std::string_view account) const;
  std::size_t host_count() const;

  // The daemon's one set, for the life of the process.
  static WriteSlots& global();

 private:
  void give_back(const std::string& account);

  const std::size_t per_account_;
  const std::size_t per_host_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> accounts_;  // an entry goes with its last place
  std::size_t all_ = 0;
};

}  // namespace qorin::agent::services
