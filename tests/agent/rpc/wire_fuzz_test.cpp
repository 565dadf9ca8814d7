// Mutated encodings: the wire check must never crash, whatever it accepts must
// decode (otherwise a request would be refused without the reason the check
// gives), and the decoded message must hold what protobuf itself reads from
// the bytes, less the unknown fields, wherever protobuf reads them at all.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/rpc/catalogue.hpp"
#include "agent/rpc/wire.hpp"
#include "wire_testing.hpp"

namespace qorin::agent::rpc {
namespace {

using testing::B;
using testing::make;

struct Seed {
  const char* type;
  std::string bytes;
};

std::vector<Seed> seeds() {
  return {
      {"AllowPortRequest", B("08 BB 03 10 01 1A 09") + "0.0.0.0/0" + B("28 A3 3F 32 02 16 50 30 17 38 00")},
      {"UpdateSitePhpVersionRequest",
       B("0A 01 61 1A 03") + "8.3" + B("22 0E 0A 03") + "a.b" + B("10 02 1A 03") + "8.2" + B("28 01 28 10 32 14 0A 0C") +
           "memory_limit" + B("12 04") + "256M" + B("38 01")},
      {"CreateCronEntryRequest",
       B("0A 05") + "alice" + B("12 0F 0A 01 2A 12 01 2A 1A 01 2A 22 01 2A 2A 01 2A 1A 04") + "true" + B("20 00")},
      {"SetCronEnvironmentRequest", B("12 00 12 07 0A 01") + "A" + B("12 02") + "vv"},
      {"RestoreBackupRequest", B("0A 05") + "alice" + B("1A 04 08 02 40 01 22 02 61 62 2A 07") + "alice_a"},
      {"WriteFileRequest", B("0A 11 0A 05") + "alice" + B("12 05") + "a.txt" + B("18 A4 03 12 03") + "abc"},
      {"GetAgentInfoRequest", B("08 01 12 03 61 62 63 1D 01 02 03 04 21 01 02 03 04 05 06 07 08 2B 08 01 12 00 2C")},
      {"CreateSiteRequest", B("0A 05") + "alice" + B("1A 02 C3 A9 20 FF FF FF FF FF FF FF FF FF 01 42 00")},
      {"GetHostMetricsResponse", B("0A 12 09 00 00 00 00 00 00 29 40 41 01 00 00 00 00 00 00 00")},
      {"ListBackupsResponse", B("0A 0F 0A 0D 0A 01 62 2A 08 0A 04 08 01 32 00 10 05")},
      {"EnableSiteRequest", B("1A 00")},
      {"ListRulesRequest", B("0A 03 16 96 01 10 01")},
      // Unknown fields, groups among them, at the top and inside records.
      {"DisableSiteRequest", B("0A 01 61 1A 0B 78 01 10 03 7B 08 01 7C 0A 01 62 2D 00 00 00 00 42 00")},
      {"CreateCronEntryRequest", B("12 0A 0A 01 2A 7A 02 01 02 12 01 2A 20 05 7B 7B 7C 7C 1A 01 78")},
      // Keys and lengths padded beyond the five bytes protobuf's parser takes.
      {"EnableSiteRequest", B("8A 80 80 80 80 00 01 61 1A 84 80 80 80 80 00 10 01 78 00 12 01 62")},
  };
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const unsigned char interesting[] = {0x00, 0x01, 0x02, 0x07, 0x08, 0x0A, 0x0B, 0x0C,
                                              0x12, 0x7F, 0x80, 0xC0, 0xED, 0xF4, 0xFF};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto byte = [&]() -> char {
    return static_cast<char>(pick(2) ? interesting[pick(std::size(interesting))] : pick(256));
  };
  int steps = 1 + static_cast<int>(pick(3));
  for (int i = 0; i < steps; ++i) {
    switch (pick(6)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = byte();
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), byte());
        break;
      case 2:
        if (!s.empty()) s.erase(pick(s.size()), 1);
        break;
      case 3:
        if (!s.empty()) s.resize(pick(s.size()));
        break;
      case 4:
        if (!s.empty()) {
          std::size_t from = pick(s.size());
          std::size_t len = 1 + pick(s.size() - from);
          s.insert(pick(s.size() + 1), s.substr(from, len));
        }
        break;
      default:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
    }
  }
  return s;
}

// Every field of `m` set to a value that is not its default (records filled
// the same way, repeated fields given two elements).
void fill(google::protobuf::Message& m, int depth = 0) {
  using google::protobuf::FieldDescriptor;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int count = f->is_repeated() ? 2 : 1;
    for (int n = 0; n < count; ++n) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(&m, f, "a\xC3\xA9") : r->SetString(&m, f, "a\xC3\xA9");
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          r->SetBool(&m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          r->SetInt32(&m, f, -2);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          r->SetInt64(&m, f, 1700000000);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(&m, f, 300u + static_cast<unsigned>(n)) : r->SetUInt32(&m, f, 65535);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          r->SetUInt64(&m, f, 1ull << 40);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          r->SetDouble(&m, f, 1.5);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth < 4) fill(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
          break;
        default:
          FAIL() << "no sample value for " << f->full_name();
      }
    }
  }
}

// Every request and reply type of the catalogue, filled, plus the hand-made
// seeds above.
std::vector<Seed> all_seeds() {
  std::vector<Seed> out = seeds();
  for (const MethodInfo& m : catalogue()) {
    for (const auto* type : {m.request, m.response}) {
      auto msg = make(type->name());
      fill(*msg);
      out.push_back({type->name().c_str(), msg->SerializeAsString()});
    }
  }
  return out;
}

TEST(WireFuzz, CheckNeverCrashesAndAgreesWithProtobufOnWhatItAccepts) {
  std::mt19937 rng(20261212);
  int accepted = 0, refused = 0, padded = 0;
  for (const Seed& seed : all_seeds()) {
    auto msg = make(seed.type);
    auto reference = make(seed.type);
    ASSERT_FALSE(wire_fault(seed.bytes, *msg->GetDescriptor()).has_value()) << seed.type;
    const int rounds = seed.bytes.empty() ? 200 : 4000;
    for (int i = 0; i < rounds; ++i) {
      std::string input = mutate(seed.bytes, rng);
      auto fault = wire_fault(input, *msg->GetDescriptor());
      if (fault) {
        ++refused;
        ASSERT_EQ(fault->rfind("failed to decode Protobuf message: ", 0), 0u) << *fault;
        continue;
      }
      ++accepted;
      grpc::Status status = decode_message(input, *msg);
      ASSERT_TRUE(status.ok()) << status.error_message() << ": " << testing::H(input);
      if (!reference->ParseFromString(input)) {
        // Only padded keys or lengths may be beyond protobuf's own parser.
        ++padded;
        continue;
      }
      reference->DiscardUnknownFields();
      // The same known fields as protobuf's own reading, unknown fields dropped.
      ASSERT_EQ(testing::H(msg->SerializeAsString()), testing::H(reference->SerializeAsString()))
          << seed.type << ": " << testing::H(input);
    }
  }
  // Both sides of the check must have been exercised.
  EXPECT_GT(accepted, 10000);
  EXPECT_GT(refused, 10000);
  EXPECT_GT(padded, 0);
  EXPECT_LT(padded, accepted / 10);
}

}  // namespace
}  // namespace qorin::agent::rpc
