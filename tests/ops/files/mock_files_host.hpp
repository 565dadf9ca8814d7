// A FilesHost that records what it is asked, for the tests of the file
// operations and of the Files service.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ops/files/files_host.hpp"

namespace qorin::ops::files::testing {

class MockFilesHost : public FilesHost {
 public:
  using AccountName = core::validation::AccountName;
  using RelativePath = core::validation::RelativePath;
  template <class T>
  using Result = core::Result<T, FilesOpError>;

  MOCK_METHOD((Result<void>), create_parents_as_account, (const AccountName&, const RelativePath&),
              (override));
  MOCK_METHOD((Result<void>), write_as_account,
              (const AccountName&, const RelativePath&, std::string_view, std::uint32_t),
              (override));
  MOCK_METHOD((Result<void>), remove_as_account, (const AccountName&, const RelativePath&),
              (override));
  MOCK_METHOD((Result<std::filesystem::path>), resolve_in_account_home,
              (const AccountName&, std::string_view), (override));
};

}  // namespace qorin::ops::files::testing
