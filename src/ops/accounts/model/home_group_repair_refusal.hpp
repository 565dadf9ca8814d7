// Why a home was left alone by the group repair: it does not look exactly
// like a home this agent created.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorin::ops::accounts {

enum class HomeGroupRepairRefusal : std::uint8_t {
  RecordedHomeElsewhere = 0,
  Missing = 1,
  Symlink = 2,
  NotADirectory = 3,
  OtherFilesystem = 4,
  OtherOwner = 5,
};

std::string_view to_string(HomeGroupRepairRefusal refusal);

}  // namespace qorin::ops::accounts
