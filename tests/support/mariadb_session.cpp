#include "support/mariadb_session.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace qorin::test {
namespace {

using core::Err;
using Clock = std::chrono::steady_clock;

// Capability bits of the protocol that this client asks for.
constexpr std::uint32_t kLongFlag = 0x4;
constexpr std::uint32_t kProtocol41 = 0x200;
constexpr std::uint32_t kTransactions = 0x2000;
constexpr std::uint32_t kSecureConnection = 0x8000;
constexpr std::uint32_t kMultiStatements = 0x10000;
constexpr std::uint32_t kMultiResults = 0x20000;
constexpr std::uint32_t kPluginAuth = 0x80000;

constexpr std::uint16_t kMoreResultsExist = 0x0008;  // server status flag
constexpr std::uint8_t kLatin1SwedishCi = 8;
constexpr std::size_t kMaxChunk = 0xFFFFFF;  // a payload this long continues in the next packet
constexpr const char* kNativePassword = "mysql_native_password";

// The client's own error numbers for failures of the connection.
constexpr std::uint16_t kCannotConnect = 2002;
constexpr std::uint16_t kConnectionLost = 2013;

// Reads the protocol's integers and strings from a packet, refusing to run
// past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool at_end() const { return at_ >= bytes_.size(); }
  std::size_t left() const { return ok_ ? bytes_.size() - at_ : 0; }

  std::uint64_t fixed(std::size_t width) {
    if (!take(width)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at_ - width + i])) << (8 * i);
    }
    return value;
  }
  // A length-encoded integer; `null` is set for the 0xFB that stands for
  // NULL in a row.
  std::uint64_t lenenc(bool* null = nullptr) {
    const auto first = static_cast<unsigned char>(fixed(1));
    if (null != nullptr) *null = first == 0xFB;
    if (first < 0xFB) return first;
    if (first == 0xFC) return fixed(2);
    if (first == 0xFD) return fixed(3);
    if (first == 0xFE) return fixed(8);
    if (first != 0xFB || null == nullptr) ok_ = false;
    return 0;
  }
  std::string bytes(std::size_t n) {
    if (!take(n)) return {};
    return std::string(bytes_.substr(at_ - n, n));
  }
  std::string until_nul() {
    const std::size_t end = ok_ ? bytes_.find('\0', at_) : std::string_view::npos;
    if (end == std::string_view::npos) {
      ok_ = false;
      return {};
    }
    std::string text(bytes_.substr(at_, end - at_));
    at_ = end + 1;
    return text;
  }
  std::string rest() { return bytes(left()); }

 private:
  bool take(std::size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

void put_fixed(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string sha1(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// mysql_native_password's answer to the server's 20-byte challenge:
// SHA1(password) XOR SHA1(challenge + SHA1(SHA1(password))). Nothing for
// an empty password.
std::string native_password_answer(const std::string& password, std::string_view challenge) {
  if (password.empty()) return {};
  const std::string once = sha1(password);
  std::string answer = sha1(std::string(challenge.substr(0, 20)) + sha1(once));
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(answer[i] ^ once[i]);
  return answer;
}

SqlError server_error(std::string_view packet) {
  Reader r(packet);
  r.fixed(1);  // 0xFF
  SqlError e;
  e.code = static_cast<std::uint16_t>(r.fixed(2));
  // Protocol 4.1 puts '#' and the SQLSTATE before the text.
  if (r.left() >= 6 && packet[3] == '#') {
    r.fixed(1);
    e.state = r.bytes(5);
  } else {
    e.state = "HY000";
  }
  e.message = r.rest();
  return e;
}

bool is_eof(std::string_view packet) { return !packet.empty() && static_cast<unsigned char>(packet[0]) == 0xFE && packet.size() < 9; }
bool is_error(std::string_view packet) { return !packet.empty() && static_cast<unsigned char>(packet[0]) == 0xFF; }
bool is_ok(std::string_view packet) { return !packet.empty() && packet[0] == '\0'; }

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string seconds_text(std::chrono::milliseconds bound) {
  return std::to_string(bound.count() / 1000) + "." + std::to_string(bound.count() % 1000 / 100) + " s";
}

}  // namespace

core::Result<MariadbSession, SqlError> MariadbSession::open(const Login& login) {
  const auto deadline = Clock::now() + login.bound;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{SqlError{kCannotConnect, "HY000", std::string("socket: ") + std::strerror(errno)}};
  MariadbSession session(fd, login.bound);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (login.socket.size() >= sizeof addr.sun_path) {
    return Err{SqlError{kCannotConnect, "HY000", "socket path too long: " + login.socket}};
  }
  std::memcpy(addr.sun_path, login.socket.c_str(), login.socket.size() + 1);
  // A non-blocking connect to a Unix socket is refused with EAGAIN while
  // the server's backlog is full, where a blocking one would wait: wait too,
  // within the bound.
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN || Clock::now() >= deadline) {
      return Err{SqlError{kCannotConnect, "HY000",
                          "Can't connect to local server through socket '" + login.socket + "' (" +
                              std::to_string(error) + ")"}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto in = session.log_in(login, deadline);
  if (!in) return Err{std::move(in.error())};
  return session;
}

core::Result<core::Unit, SqlError> MariadbSession::log_in(const Login& login, Deadline deadline) {
  sequence_ = 0;
  auto greeting = read_packet(deadline);
  if (!greeting) return Err{std::move(greeting.error())};
  // A server that refuses at once (too many connections) sends its error
  // instead of the greeting.
  if (is_error(*greeting)) return Err{server_error(*greeting)};
  Reader g(*greeting);
  if (g.fixed(1) != 10) return Err{lost("the server speaks another protocol version")};
  g.until_nul();  // server version
  connection_id_ = static_cast<std::uint32_t>(g.fixed(4));
  std::string challenge = g.bytes(8);
  g.fixed(1);  // filler
  std::uint32_t server_caps = static_cast<std::uint32_t>(g.fixed(2));
  g.fixed(1);  // the server's character set
  g.fixed(2);  // status
  server_caps |= static_cast<std::uint32_t>(g.fixed(2)) << 16;
  const auto challenge_size = static_cast<std::size_t>(g.fixed(1));
  g.bytes(10);  // reserved, and MariaDB's extended capabilities
  if ((server_caps & kSecureConnection) != 0) {
    challenge += g.bytes(std::max<std::size_t>(13, challenge_size > 8 ? challenge_size - 8 : 0));
    while (!challenge.empty() && challenge.back() == '\0') challenge.pop_back();
  }
  std::string plugin = (server_caps & kPluginAuth) != 0 && !g.at_end() ? g.until_nul() : kNativePassword;
  if (!g.ok()) return Err{lost("the server's greeting is malformed")};
  if ((server_caps & kProtocol41) == 0) return Err{lost("the server does not speak protocol 4.1")};

  // Without CLIENT_DEPRECATE_EOF: result sets end in EOF packets, as the
  // real client has them. No LOCAL INFILE: the server may not read the
  // test's files.
  const std::uint32_t caps = kLongFlag | kProtocol41 | kTransactions | kSecureConnection | kMultiStatements |
                             kMultiResults | kPluginAuth;
  // Answered in the server's own plugin when it is the one known here;
  // otherwise in mysql_native_password, and the server switches if the
  // account wants another.
  const std::string answer =
      native_password_answer(login.password, plugin == kNativePassword ? std::string_view(challenge) : "");
  std::string response;
  put_fixed(response, caps, 4);
  put_fixed(response, 1U << 30, 4);  // the largest packet this client takes
  response.push_back(static_cast<char>(kLatin1SwedishCi));
  response.append(23, '\0');  // filler, and no MariaDB extended capabilities
  response += login.user;
  response.push_back('\0');
  response.push_back(static_cast<char>(answer.size()));
  response += answer;
  response += kNativePassword;
  response.push_back('\0');
  if (auto sent = write_packet(response, deadline); !sent) return Err{std::move(sent.error())};

  for (;;) {
    auto reply = read_packet(deadline);
    if (!reply) return Err{std::move(reply.error())};
    if (is_ok(*reply)) return core::Unit{};
    if (is_error(*reply)) return Err{server_error(*reply)};
    if (static_cast<unsigned char>((*reply)[0]) != 0xFE) {
      return Err{lost("the server asked for an authentication step this client does not take")};
    }
    // The account's plugin differs from the one answered in: the server
    // names it with a fresh challenge.
    Reader s(*reply);
    s.fixed(1);
    plugin = s.until_nul();
    std::string fresh = s.rest();
    while (!fresh.empty() && fresh.back() == '\0') fresh.pop_back();
    if (!s.ok() || plugin != kNativePassword) {
      return Err{lost("the server asked for the authentication plugin '" + plugin + "', which this client lacks")};
    }
    if (auto sent = write_packet(native_password_answer(login.password, fresh), deadline); !sent) {
      return Err{std::move(sent.error())};
    }
  }
}

MariadbSession::MariadbSession(MariadbSession&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      bound_(other.bound_),
      sequence_(other.sequence_),
      connection_id_(other.connection_id_),
      buffer_(std::move(other.buffer_)) {}

MariadbSession& MariadbSession::operator=(MariadbSession&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    bound_ = other.bound_;
    sequence_ = other.sequence_;
    connection_id_ = other.connection_id_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

MariadbSession::~MariadbSession() { close_fd(); }

void MariadbSession::close_fd() {
  if (fd_ < 0) return;
  // COM_QUIT, without waiting: a session still busy with a sent statement
  // takes it once the statement ends, or notices the closed socket.
  const char quit[] = {1, 0, 0, 0, 1};
  (void)::send(fd_, quit, sizeof quit, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd_);
  fd_ = -1;
}

SqlError MariadbSession::lost(std::string why) {
  close_fd();
  return SqlError{kConnectionLost, "HY000", "Lost connection to server: " + std::move(why)};
}

core::Result<core::Unit, SqlError> MariadbSession::fill(std::size_t want, Deadline deadline) {
  while (buffer_.size() < want) {
    if (fd_ < 0) return Err{SqlError{kConnectionLost, "HY000", "Lost connection to server: already lost"}};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) return Err{lost(std::string("poll: ") + std::strerror(errno))};
    if (ready <= 0) {
      if (Clock::now() >= deadline) return Err{lost("no answer within " + seconds_text(bound_))};
      continue;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Err{lost(n == 0 ? "the server closed it" : std::string(std::strerror(errno)))};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return core::Unit{};
}

core::Result<std::string, SqlError> MariadbSession::read_packet(Deadline deadline) {
  std::string payload;
  for (;;) {
    // A 3-byte length and the sequence number, then the bytes.
    if (auto head = fill(4, deadline); !head) return Err{std::move(head.error())};
    Reader header(std::string_view(buffer_).substr(0, 4));
    const auto size = static_cast<std::size_t>(header.fixed(3));
    sequence_ = static_cast<std::uint8_t>(header.fixed(1) + 1);
    if (auto body = fill(4 + size, deadline); !body) return Err{std::move(body.error())};
    payload.append(buffer_, 4, size);
    buffer_.erase(0, 4 + size);
    if (size < kMaxChunk) return payload;
  }
}

core::Result<core::Unit, SqlError> MariadbSession::write_packet(std::string_view payload, Deadline deadline) {
  std::string wire;
  // A payload of kMaxChunk bytes or more goes in chunks, the last one
  // shorter (empty when the payload divides evenly).
  std::size_t at = 0;
  do {
    const std::size_t size = std::min(payload.size() - at, kMaxChunk);
    put_fixed(wire, size, 3);
    wire.push_back(static_cast<char>(sequence_++));
    wire.append(payload.substr(at, size));
    at += size;
    if (size < kMaxChunk) break;
  } while (true);
  std::size_t sent = 0;
  while (sent < wire.size()) {
    if (fd_ < 0) return Err{SqlError{kConnectionLost, "HY000", "Lost connection to server: already lost"}};
    const ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Err{lost(std::strerror(errno))};
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) == 0 && Clock::now() >= deadline) {
      return Err{lost("the server took nothing within " + seconds_text(bound_))};
    }
  }
  return core::Unit{};
}

core::Result<core::Unit, SqlError> MariadbSession::send_query(std::string_view sql, Deadline deadline) {
  sequence_ = 0;
  std::string command(1, '\x03');
  command.append(sql);
  return write_packet(command, deadline);
}

bool MariadbSession::start(std::string_view sql) { return static_cast<bool>(send_query(sql, Clock::now() + bound_)); }

SqlReply MariadbSession::query(std::string_view sql) {
  const auto deadline = Clock::now() + bound_;
  SqlReply reply;
  const auto fail = [&](SqlError e) {
    reply.error = std::move(e);
    return std::move(reply);
  };
  if (auto sent = send_query(sql, deadline); !sent) return fail(std::move(sent.error()));

  for (;;) {
    auto first = read_packet(deadline);
    if (!first) return fail(std::move(first.error()));
    if (is_error(*first)) return fail(server_error(*first));
    if (is_ok(*first)) {
      Reader ok(*first);
      ok.fixed(1);
      ok.lenenc();  // affected rows
      ok.lenenc();  // last insert id
      const auto status = static_cast<std::uint16_t>(ok.fixed(2));
      if (!ok.ok()) return fail(lost("a malformed OK packet"));
      if ((status & kMoreResultsExist) == 0) return reply;
      continue;
    }
    // A result set: its column count, a definition per column and an EOF,
    // then its rows and an EOF (or an error, when the statement failed
    // while it sent them).
    Reader head(*first);
    const std::uint64_t columns = head.lenenc();
    if (!head.ok() || columns == 0) return fail(lost("a malformed result set header"));
    for (std::uint64_t i = 0; i < columns; ++i) {
      auto definition = read_packet(deadline);
      if (!definition) return fail(std::move(definition.error()));
    }
    auto end_of_columns = read_packet(deadline);
    if (!end_of_columns) return fail(std::move(end_of_columns.error()));
    if (!is_eof(*end_of_columns)) return fail(lost("no EOF after the column definitions"));
    SqlResultSet set;
    std::uint16_t status = 0;
    for (;;) {
      auto row = read_packet(deadline);
      if (!row) return fail(std::move(row.error()));
      if (is_error(*row)) {
        reply.result_sets.push_back(std::move(set));
        return fail(server_error(*row));
      }
      if (is_eof(*row)) {
        Reader eof(*row);
        eof.fixed(1);
        eof.fixed(2);  // warnings
        status = static_cast<std::uint16_t>(eof.fixed(2));
        break;
      }
      Reader fields(*row);
      SqlRow values;
      values.reserve(columns);
      for (std::uint64_t i = 0; i < columns; ++i) {
        bool null = false;
        const std::uint64_t size = fields.lenenc(&null);
        if (null) {
          values.emplace_back(std::nullopt);
        } else {
          values.emplace_back(fields.bytes(size));
        }
      }
      if (!fields.ok() || !fields.at_end()) return fail(lost("a malformed row"));
      set.rows.push_back(std::move(values));
    }
    reply.result_sets.push_back(std::move(set));
    if ((status & kMoreResultsExist) == 0) return reply;
  }
}

bool MariadbSession::ended_by_server(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  return true;
}

}  // namespace qorin::test
