/*
 * Gives each refusal reason a fixed English phrase, which the home-group repair appends to its
 * warning log line. The views point at string literals, so they stay valid for the whole program.
 */
#include "ops/accounts/model/home_group_repair_refusal.hpp"

namespace qorin::ops::accounts {

std::string_view to_string(HomeGroupRepairRefusal refusal) {
  switch (refusal) {
    case HomeGroupRepairRefusal::RecordedHomeElsewhere:
      return "the account's recorded home is not the path this agent creates homes at";
    case HomeGroupRepairRefusal::Missing:
      return "the path this agent would have created the home at does not exist";
    case HomeGroupRepairRefusal::Symlink:
      return "the path is a symlink, not the home directory itself";
    case HomeGroupRepairRefusal::NotADirectory:
      return "the path exists but is not a directory";
    case HomeGroupRepairRefusal::OtherFilesystem:
      return "the path sits on a different filesystem than the home root";
    case HomeGroupRepairRefusal::OtherOwner:
      return "the path is not owned by the account's own uid";
  }
  // Reached only by a value that matches no enumerator, such as a cast from 6.
  return "the path exists but is not a directory";
}

}  // namespace qorin::ops::accounts
