// The Accounts service calls that tests of other areas make to set a host up.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/v1/accounts.grpc.pb.h"

namespace qorin::e2e {

// Creates `name` through the service; the caller's test cannot go on without
// it, so a refusal fails it there.
inline void create_account(agent::v1::AccountsService::Stub& stub, const std::string& name) {
  grpc::ClientContext ctx;
  agent::v1::CreateAccountRequest req;
  req.set_username(name);
  agent::v1::CreateAccountResponse reply;
  ASSERT_TRUE(stub.CreateAccount(&ctx, req, &reply).ok());
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
}

}  // namespace qorin::e2e
