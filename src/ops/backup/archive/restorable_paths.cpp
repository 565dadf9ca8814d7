#include "ops/backup/archive/restorable_paths.hpp"

#include <algorithm>
#include <utility>

namespace qorin::ops::backup {

namespace {

constexpr std::string_view kHome = "home/";

bool octal(char c) { return c >= '0' && c <= '7'; }

// The slashes a name ends with once `plain` (no escape in it) is added to
// a name that ended with `before` of them.
std::size_t ending_slashes(std::string_view plain, std::size_t before) {
  const std::size_t last = plain.find_last_not_of('/');
  return last == std::string_view::npos ? before + plain.size() : plain.size() - last - 1;
}

}  // namespace

void ListedBytes::add(std::string_view piece) {
  while (!piece.empty()) {
    if (pending_ == 0) {
      // Up to the next backslash every byte stands for itself.
      const std::size_t stop = piece.find('\\');
      const std::string_view plain = piece.substr(0, stop);
      bytes_ += plain.size();
      slashes_ = ending_slashes(plain, slashes_);
      if (stop == std::string_view::npos) return;
      piece.remove_prefix(stop);
    }
    take(piece.front());
    piece.remove_prefix(1);
  }
}

void ListedBytes::take(char c) {
  if (pending_ != 0) {
    if (pending_ == 1 && std::string_view("abfnrtv\\").find(c) != std::string_view::npos) {
      pending_ = 0;
      ++bytes_;
      slashes_ = 0;
      return;
    }
    if (octal(c)) {
      if (pending_ < 3) {
        ++pending_;
        return;
      }
      pending_ = 0;
      ++bytes_;
      slashes_ = 0;
      return;
    }
    // Not an escape after all: its backslash and digits are bytes of their own.
    bytes_ += pending_;
    pending_ = 0;
    slashes_ = 0;
  }
  if (c == '\\') {
    pending_ = 1;
    slashes_ = 0;
    return;
  }
  ++bytes_;
  slashes_ = c == '/' ? slashes_ + 1 : 0;
}

std::size_t listed_name_bytes(std::string_view listed) {
  ListedBytes count;
  count.add(listed);
  return count.all();
}

void RestorablePaths::piece(std::string_view bytes) {
  if (kept_.size() < kKeptListedName) kept_.append(bytes.substr(0, kKeptListedName - kept_.size()));
  // Only what lies past "home/" is counted.
  const std::size_t skip = length_ < kHome.size() ? std::min(kHome.size() - length_, bytes.size()) : 0;
  below_.add(bytes.substr(skip));
  length_ += bytes.size();
  slashes_ = ending_slashes(bytes, slashes_);
}

BackupResult<void> RestorablePaths::name_end() {
  // The finished name; the check starts afresh for the next.
  const RestorablePaths name = std::exchange(*this, RestorablePaths());
  if (!std::string_view(name.kept_).starts_with(kHome)) return core::Unit{};
  const std::size_t bytes = name.below_.without_trailing_slashes();
  if (bytes <= kLongestRestorablePath) return core::Unit{};
  // The path below the home as listed, without its trailing slashes, as far
  // as it was kept.
  const std::size_t end = std::min(std::max(name.length_ - name.slashes_, kHome.size()), name.kept_.size());
  return core::Err{BackupError::path_too_long(name.kept_.substr(kHome.size(), end - kHome.size()), bytes)};
}

}  // namespace qorin::ops::backup
