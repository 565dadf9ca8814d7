/*
 * Adds handlers to the daemon's route table that let a test hold, fill, cut or break a call at a
 * chosen moment. Handlers whose work may wait pass it to the blocking pool, and stream producers
 * take their writer along in a shared pointer. Several routes read the request as a directory and
 * use marker files there to keep in step with the test: one side creates a file, the other polls
 * for it. A marker is therefore created only after the step it reports.
 */
#include "testbed_routes.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/rpc/wire.hpp"
#include "agent/server/blocking_pool.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "agent/v1/system.pb.h"

namespace qorin::e2e {

using namespace agent::server;

namespace {

// The temporary stream closes before the function returns, so the file exists by then. Pollers
// look only at its existence, not at the byte.
void touch(const std::string& path) { std::ofstream(path).put('x'); }

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes `text` to `path` whole: a reader never sees a part of it.
void publish(const std::string& path, const std::string& text) {
  // The stream must be closed before the rename, which the end of this statement ensures. Both
  // names are in one directory, so the rename swaps the finished file in as one step.
  std::ofstream(path + ".part") << text;
  std::filesystem::rename(path + ".part", path);
}

// Waits for the first of `paths` to appear; its index, or -1 after a long while.
int await_any(const std::vector<std::string>& paths) {
  // 24000 rounds of 5 ms sleep give up after about two minutes. When several paths exist in the
  // same round, the one listed first wins.
  for (int i = 0; i < 24000; ++i) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      if (exists(paths[p])) return static_cast<int>(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

char letter(TryWrite result) {
  switch (result) {
    case TryWrite::Queued:
      return 'q';
    case TryWrite::Dropped:
      return 'd';
    case TryWrite::Closed:
      return 'c';
  }
  return '?';
}

std::string numbered_item(int index) {
  std::string item = std::to_string(index) + ":";
  // Index 7 becomes "7:" followed by dots up to 1024 bytes. The colon ends the number, so a reader
  // can parse the index with std::stoi.
  item.resize(1024, '.');
  return item;
}

void offer_burst(StreamWriter& writer, const std::string& dir) {
  int queued = 0;
  int dropped = 0;
  for (int i = 0; i < kTryWriteBurst; ++i) {
    switch (writer.try_write(numbered_item(i))) {
      case TryWrite::Queued:
        ++queued;
        break;
      case TryWrite::Dropped:
        ++dropped;
        break;
      // A closed stream counts as neither, so queued plus dropped then falls short of
      // kTryWriteBurst and the test can tell.
      case TryWrite::Closed:
        break;
    }
  }
  publish(dir + "/burst", std::to_string(queued) + " " + std::to_string(dropped));
  const auto await_room = [&writer] {
    return writer.wait_for_room(std::chrono::seconds(60)) ? 'r' : 'f';
  };
  std::string after;
  // The index follows the order of the list: 0 is drained, 1 is cancelled. A timeout gives -1 and
  // leaves the letters empty, but the result is still published.
  switch (await_any({dir + "/drained", dir + "/cancelled"})) {
    case 0:
      after += await_room();
      for (std::size_t i = 0; i < kTryWriteCapacity; ++i) {
        // Numbering goes on where the burst ended, from 20000 to 20003, so these items can't be
        // mistaken for ones from the burst.
        after += letter(writer.try_write(numbered_item(kTryWriteBurst + static_cast<int>(i))));
      }
      writer.finish();
      after += letter(writer.try_write(numbered_item(-1)));
      break;
    case 1: {
      // The server learns of the cancel a moment after the client: until then
      // a write may still be queued (the transport took what was waiting) or
      // dropped. Only Closed ends the wait.
      TryWrite result = TryWrite::Dropped;
      // Starting from Dropped makes the loop run at least once. If the tries run out, the letter
      // recorded below is the last q or d instead of c.
      for (int i = 0; i < 24000 && result != TryWrite::Closed; ++i) {
        result = writer.try_write(numbered_item(-1));
        if (result != TryWrite::Closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      after += letter(result);
      // The cancel test expects "cr": waiting for room on a closed stream returns true at once or
      // later, not a timeout.
      after += await_room();
      break;
    }
    default:
      break;
  }
  publish(dir + "/after", after);
}

void fill(StreamWriter& writer, const std::string& dir) {
  const std::string item(16 * 1024, 'x');
  while (true) {
    TryWrite result = writer.try_write(item);
    if (result == TryWrite::Closed) {
      touch(dir + "/closed");
      return;
    }
    // The first drop shows that the stream is full, so the marker below tells the test that the
    // next write has to wait for room.
    if (result == TryWrite::Dropped) break;
  }
  touch(dir + "/full");
  // Only a false return leaves this loop, so the released marker shows that a waiting producer was
  // let go.
  while (writer.write(item)) {
  }
  touch(dir + "/released");
}

// The route creates a new receiver per call, so the joined text is never shared between calls.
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
    // An empty dir_ means that no directory has come yet, so a first message "answer" is taken as
    // the directory, not as the command.
    if (dir_.empty()) {
      dir_ = std::move(encoded);
    } else if (encoded == "answer") {
      return Received::answer("answered");
    }
    return Received::more();
  }
  void on_end(UnaryResponder responder) override {
    // The marker comes before the reply, so a client that has the reply can already find the file.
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
               // The work polls for the release file without a time limit, so a test that starts
               // this route has to create it to let the work end.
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
                     // The work throws instead of returning an error string, so this exercises the
                     // bridge's handling of exceptions and not the string mapping above.
                     throw std::runtime_error("boom");
                   },
                   [done](agent::services::Outcome<std::string> outcome) {
                     agent::v1::GetAgentInfoResponse reply;
                     // The error travels inside a normal reply, where the test can decode it. A
                     // successful outcome would leave the message empty.
                     if (!outcome) *reply.mutable_error() = outcome.error();
                     done.reply(agent::rpc::encode_message(reply));
                   });
             })));
  routes.add(kCount, Route::of(ServerStreamHandler([](CallHandle, std::string n,
                                                      StreamWriter out) {
               auto writer = std::make_shared<StreamWriter>(std::move(out));
               // std::stoi runs while the closure is built, still on the handler's thread, so a
               // body that is not a number throws there and nothing is submitted.
               BlockingPool::global().submit([writer, count = std::stoi(n)] {
                 for (int i = 0; i < count; ++i) {
                   // A false return means the stream takes no more items, so the producer leaves
                   // without calling finish.
                   if (!writer->write(std::to_string(i))) return;
                 }
                 writer->finish();
               });
             })));
  routes.add(kTryWrite, Route::of(ServerStreamHandler([](CallHandle, std::string dir,
                                                         StreamWriter out) {
                                   auto writer = std::make_shared<StreamWriter>(std::move(out));
                                   BlockingPool::global().submit(
                                       [writer, dir] { offer_burst(*writer, dir); });
                                 }),
                                 kTryWriteCapacity));
  routes.add(kFill, Route::of(ServerStreamHandler([](CallHandle, std::string dir,
                                                     StreamWriter out) {
               auto writer = std::make_shared<StreamWriter>(std::move(out));
               BlockingPool::global().submit([writer, dir] { fill(*writer, dir); });
             })));
  routes.add(kConcat, Route::of(ClientStreamHandler([](CallHandle) {
               return std::unique_ptr<ClientStreamReceiver>(new Concat());
             })));
  routes.add(kMarkEnd, Route::of(ClientStreamHandler([](CallHandle) {
               return std::unique_ptr<ClientStreamReceiver>(new MarkEnd());
             })));
}

}  // namespace qorin::e2e
