#include "testbed_routes.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/rpc/wire.hpp"
#include "agent/server/blocking_pool.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "agent/v1/system.pb.h"

namespace qorin::e2e {

using namespace agent::server;

namespace {

void touch(const std::string& path) { std::ofstream(path).put('x'); }

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

class Concat final : public ClientStreamReceiver {
 public:
  Received on_message(std::string encoded) override {
    joined_ += encoded;
    return Received::more();
  }
  void on_end(UnaryResponder responder) override { responder.reply(joined_); }

 private:
  std::string joined_;
};

class MarkEnd final : public ClientStreamReceiver {
 public:
  Received on_message(std::string encoded) override {
    if (dir_.empty()) {
      dir_ = std::move(encoded);
    } else if (encoded == "answer") {
      return Received::answer("answered");
    }
    return Received::more();
  }
  void on_end(UnaryResponder responder) override {
    touch(dir_ + "/ended");
    responder.reply("ended");
  }

 private:
  std::string dir_;
};

class ThrowingReceiver final : public ClientStreamReceiver {
 public:
  Received on_message(std::string) override { throw std::runtime_error("receiver fault"); }
  void on_end(UnaryResponder) override {}
};

}  // namespace

void add_test_routes(RouteTable& routes) {
  routes.add(kUnaryThrows, Route::of(UnaryHandler([](CallHandle, std::string, UnaryResponder) {
               throw std::runtime_error("handler fault");
             })));
  routes.add(kStreamThrows, Route::of(ServerStreamHandler([](CallHandle, std::string, StreamWriter) {
               throw std::runtime_error("handler fault");
             })));
  routes.add(kReceiverThrows, Route::of(ClientStreamHandler([](CallHandle) {
               return std::unique_ptr<ClientStreamReceiver>(new ThrowingReceiver());
             })));
  routes.add(kEcho, Route::of(UnaryHandler([](CallHandle, std::string req, UnaryResponder done) {
               done.reply(std::move(req));
             })));
  routes.add(kHold, Route::of(UnaryHandler([](CallHandle call, std::string dir,
                                              UnaryResponder done) {
               agent::services::run_blocking(
                   call, agent::services::labels::kAccount, [](std::string e) {
                     return agent::rpc::make_agent_error(agent::rpc::AgentErrorCode::HostFailure, e);
                   },
                   [dir]() -> core::Result<std::string, std::string> {
                     touch(dir + "/started");
                     while (!exists(dir + "/release")) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     }
                     touch(dir + "/finished");
                     return std::string("done");
                   },
                   [done](agent::services::Outcome<std::string> outcome) {
                     if (outcome) done.reply(*outcome);
                   });
             })));
  routes.add(kBridgeEcho, Route::of(UnaryHandler([](CallHandle call, std::string body,
                                                    UnaryResponder done) {
               agent::services::run_blocking(
                   call, agent::services::labels::kFile, [](std::string e) {
                     return agent::rpc::make_agent_error(agent::rpc::AgentErrorCode::HostFailure, e);
                   },
                   [body]() -> core::Result<std::string, std::string> { return body; },
                   [done](agent::services::Outcome<std::string> outcome) {
                     if (outcome) done.reply(*outcome);
                   });
             })));
  routes.add(kThrow, Route::of(UnaryHandler([](CallHandle call, std::string label,
                                               UnaryResponder done) {
               agent::services::run_blocking(
                   call, label, [](std::string e) {
                     return agent::rpc::make_agent_error(agent::rpc::AgentErrorCode::HostFailure, e);
                   },
                   []() -> core::Result<std::string, std::string> {
                     throw std::runtime_error("boom");
                   },
                   [done](agent::services::Outcome<std::string> outcome) {
                     agent::v1::GetAgentInfoResponse reply;
                     if (!outcome) *reply.mutable_error() = outcome.error();
                     done.reply(agent::rpc::encode_message(reply));
                   });
             })));
  routes.add(kCount, Route::of(ServerStreamHandler([](CallHandle, std::string n,
                                                      StreamWriter out) {
               auto writer = std::make_shared<StreamWriter>(std::move(out));
               BlockingPool::global().submit([writer, count = std::stoi(n)] {
                 for (int i = 0; i < count; ++i) {
                   if (!writer->write(std::to_string(i))) return;
                 }
                 writer->finish();
               });
             })));
  routes.add(kConcat, Route::of(ClientStreamHandler([](CallHandle) {
               return std::unique_ptr<ClientStreamReceiver>(new Concat());
             })));
  routes.add(kMarkEnd, Route::of(ClientStreamHandler([](CallHandle) {
               return std::unique_ptr<ClientStreamReceiver>(new MarkEnd());
             })));
}

}  // namespace qorin::e2e
