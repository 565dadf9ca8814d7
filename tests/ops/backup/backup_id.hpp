#pragma once
// The backup id the unit tests of this area share: the sources of one test
// binary are compiled together, so each may not define it again.

#include <string>

namespace qorin::ops::backup {

inline const std::string kId = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

}  // namespace qorin::ops::backup
