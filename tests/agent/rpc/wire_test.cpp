/*
 * Checks the wire codec in both directions: malformed and well-formed bytes go through
 * decode_message, and messages built in memory go through encode_message, with the results
 * compared byte by byte against hand-encoded expectations. The decoding half is table driven, one
 * table of inputs that must succeed and one of inputs that must fail with an exact status text,
 * each walked by a single loop that takes a fresh message per row. Separate tests then probe the
 * edges a table shows poorly: nesting depth, the size limit and large runs of unknown fields. The
 * encoding half fixes when a field is written or left out, how broken text is repaired, and that
 * gRPC byte buffers follow the same rules as plain strings.
 */
#include "agent/rpc/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "agent/v1/accounts.pb.h"
#include "agent/v1/backup.pb.h"
#include "agent/v1/cron.pb.h"
#include "agent/v1/db.pb.h"
#include "agent/v1/files.pb.h"
#include "agent/v1/firewall.pb.h"
#include "agent/v1/ftps.pb.h"
#include "agent/v1/monitor.pb.h"
#include "agent/v1/php.pb.h"
#include "agent/v1/sftp.pb.h"
#include "agent/v1/sites.pb.h"
#include "agent/v1/ssl.pb.h"
#include "agent/v1/system.pb.h"
#include "wire_testing.hpp"

namespace qorin::agent::rpc {
namespace {

using testing::B;
using testing::H;
using testing::make;

// ---------------------------------------------------------------------------
// Requests of every service: hand-encoded bytes decode to the expected fields
// and re-encode by the writer rules (tag order, defaults left out, optional
// zeros kept, flags as 1, unknown fields dropped).

struct DecodeCase {
  // Goes into SCOPED_TRACE, so a failure inside the shared loop can be tied to its row.
  const char* name;
  // Unqualified message name handed to make, which lets one loop cover many message types.
  const char* type;
  // A std::string rather than a C string, because the wire bytes may hold zeros.
  std::string input;
  std::string fields;  // TextFormat short form of the decoded message
  // Canonical bytes of the decoded message. They differ from input wherever the input was legal
  // but not in the writer's form, such as padded varints, fields out of order or flags other than
  // 1.
  std::string reencoded;
};

// The text is 36 characters long, which is why the backup row puts length byte 24 (hex) in front
// of it. A value of another length would need that byte changed in both input and reencoded.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 14 bytes in all (5 + 2 + 5 + 2), matching the length 0E where it is embedded as a nested site.
// The final flag is 5 on purpose: it must decode as true and come back as 28 01, so this string
// can serve as input but not as the expected output.
const std::string kSiteSpec = B("0A 03") + "a.b" + B("10 02 1A 03") + "8.2" + B("28 05");

// A key byte is the field number times 8 plus the wire type, so 0A is field 1 with a length and 10
// is field 2 as a varint. Varints carry seven bits per byte, lowest first: 08 BB 03 is field 1
// with 0x3B + 3 * 128 = 443. Row order does not matter, since no row sees another row's message.
std::vector<DecodeCase> decode_cases() {
  // Several rows pin how oversized varints narrow. 81 80 80 80 10 is 2^32 + 1, so a 32-bit port
  // keeps 1. A flag is tested on the whole 64-bit value instead: 80 80 80 80 10 is 2^32, whose low
  // half is zero, yet recursive must be true. Narrowing before the test against zero would turn it
  // false.
  return {
      // System
      {"agent info request skips unknown fields of every wire type", "GetAgentInfoRequest",
       B("08 01 12 03 61 62 63 1D 01 02 03 04 21 01 02 03 04 05 06 07 08 2B 08 01 12 00 2C"), "", ""},
      // Accounts
      {"create account with an explicit zero quota", "CreateAccountRequest", B("0A 05") + "alice" + B("10 00"),
       R"(username: "alice")", B("0A 05") + "alice"},
      {"fields in any order, rewritten in tag order", "CreateAccountRequest",
       B("10 80 80 80 80 10 0A 05") + "alice", R"(username: "alice" quota_bytes: 4294967296)",
       B("0A 05") + "alice" + B("10 80 80 80 80 10")},
      {"a repeated scalar keeps the last value", "SuspendAccountRequest", B("0A 01 61 0A 01 62"), R"(username: "b")",
       B("0A 01 62")},
      {"repair flag from any non-zero varint", "RepairAccountHomeGroupsRequest", B("08 07"), "report_only: true",
       B("08 01")},
      // Monitor
      {"host metrics request with unknown fields", "GetHostMetricsRequest", B("08 96 01 1A 02 FF FF 25 00 00 00 00"),
       "", ""},
      {"service statuses request, empty", "GetServiceStatusesRequest", "", "", ""},
      // Ftps
      {"enable ftps", "EnableFtpsRequest",
       B("0A 0B") + "ftp.example" + B("10 90 4E 18 F4 4E 28 32"),
       R"(hostname: "ftp.example" passive_port_min: 10000 passive_port_max: 10100 max_clients: 50)",
       B("0A 0B") + "ftp.example" + B("10 90 4E 18 F4 4E 28 32")},
      {"ftps user", "CreateFtpsUserRequest", B("0A 05") + "alice" + B("12 03") + "ftp" + B("1A 02") + "pw",
       R"(account_username: "alice" ftps_username: "ftp" password: "pw")",
       B("0A 05") + "alice" + B("12 03") + "ftp" + B("1A 02") + "pw"},
      // Sftp
      {"lock logins with a flag of 2", "SetAccountLoginsLockedRequest", B("0A 05") + "alice" + B("10 02"),
       R"(account_username: "alice" locked: true)", B("0A 05") + "alice" + B("10 01")},
      {"sftp user", "DeleteSftpUserRequest", B("0A 05") + "alice" + B("12 02") + "up",
       R"(account_username: "alice" sftp_username: "up")", B("0A 05") + "alice" + B("12 02") + "up"},
      // Firewall
      {"allow port with packed ssh ports", "AllowPortRequest",
       B("08 BB 03 10 01 1A 09") + "0.0.0.0/0" + B("28 A3 3F 32 02 16 50"),
       R"(port: 443 protocol: 1 source_cidr: "0.0.0.0/0" panel_port: 8099 ssh_ports: 22 ssh_ports: 80)",
       B("08 BB 03 10 01 1A 09") + "0.0.0.0/0" + B("28 A3 3F 32 02 16 50")},
      {"unpacked ssh ports read as the same list", "AllowPortRequest", B("30 16 30 50"),
       "ssh_ports: 22 ssh_ports: 80", B("32 02 16 50")},
      {"packed and unpacked ssh ports mixed, in byte order", "DenyPortRequest", B("30 16 32 01 50 30 17"),
       "ssh_ports: 22 ssh_ports: 80 ssh_ports: 23", B("32 03 16 50 17")},
      {"a port beyond 32 bits keeps its low bits", "AllowPortRequest", B("08 81 80 80 80 10"), "port: 1", B("08 01")},
      {"port_to present at zero", "AllowPortRequest", B("38 00"), "port_to: 0", B("38 00")},
      {"port_to absent", "AllowPortRequest", B("08 01"), "port: 1", B("08 01")},
      {"field 4 is skipped as unknown", "AllowPortRequest", B("20 05 08 01"), "port: 1", B("08 01")},
      {"field 4 of another wire type is skipped too", "DenyPortRequest", B("22 01 78 08 01"), "port: 1", B("08 01")},
      {"a negative protocol takes ten bytes", "AllowPortRequest", B("10 FF FF FF FF FF FF FF FF FF 01"),
       "protocol: -1", B("10 FF FF FF FF FF FF FF FF FF 01")},
      {"list rules", "ListRulesRequest", B("0A 02 16 50 10 A3 3F"), "ssh_ports: 22 ssh_ports: 80 panel_port: 8099",
       B("0A 02 16 50 10 A3 3F")},
      {"ban address", "BanAddressRequest", B("0A 07") + "1.2.3.4" + B("10 3C 1A 01 78"),
       R"(address: "1.2.3.4" duration_seconds: 60 reason: "x")", B("0A 07") + "1.2.3.4" + B("10 3C 1A 01 78")},
      // Sites
      {"create site example", "CreateSiteRequest",
       B("0A 05 61 6C 69 63 65 12 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D 20 01"),
       R"(account_username: "alice" domain: "example.com" backend_type: 1)",
       B("0A 05 61 6C 69 63 65 12 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D 20 01")},
      {"backend type -1", "CreateSiteRequest", B("20 FF FF FF FF FF FF FF FF FF 01"), "backend_type: -1",
       B("20 FF FF FF FF FF FF FF FF FF 01")},
      {"php version change with a nested site and settings", "UpdateSitePhpVersionRequest",
       B("1A 03") + "8.3" + B("22 0E") + kSiteSpec + B("28 10 32 14 0A 0C") + "memory_limit" + B("12 04") + "256M" +
           B("38 01"),
       R"(php_version: "8.3" site { aliases: "a.b" backend_type: 2 php_version: "8.2" has_certificate: true } )"
       R"(max_children: 16 overrides { name: "memory_limit" value: "256M" } remove_previous_pool: true)",
       B("1A 03") + "8.3" + B("22 0E 0A 03") + "a.b" + B("10 02 1A 03") + "8.2" + B("28 01 28 10 32 14 0A 0C") +
           "memory_limit" + B("12 04") + "256M" + B("38 01")},
      {"history lines beyond 32 bits keep their low bits", "TailSiteLogRequest", B("18 02 20 85 80 80 80 10"),
       "kind: 2 history_lines: 5", B("18 02 20 05")},
      {"enable site with an empty description", "EnableSiteRequest", B("1A 00"), "site { }", B("1A 00")},
      {"unknown fields inside a record are dropped", "DisableSiteRequest", B("1A 04 78 01 10 03"),
       "site { backend_type: 3 }", B("1A 02 10 03")},
      {"a padded record length holding unknown fields", "DisableSiteRequest", B("1A 84 80 00 78 01 10 03"),
       "site { backend_type: 3 }", B("1A 02 10 03")},
      {"a padded text length beside an unknown field", "EnableSiteRequest", B("0A 85 80 00") + "alice" + B("78 01"),
       R"(account_username: "alice")", B("0A 05") + "alice"},
      // Php
      {"install php version", "InstallPhpVersionRequest", B("0A 03") + "8.3", R"(version: "8.3")", B("0A 03") + "8.3"},
      // Ssl
      {"install certificate", "InstallCertificateRequest",
       B("0A 05") + "alice" + B("1A 01") + "C" + B("22 01") + "K" + B("2A 00"),
       R"(account_username: "alice" certificate_pem: "C" private_key_pem: "K" site { })",
       B("0A 05") + "alice" + B("1A 01") + "C" + B("22 01") + "K" + B("2A 00")},
      {"generate self-signed", "GenerateSelfSignedRequest", B("12 01") + "d" + B("1A 02 10 01"),
       R"(domain: "d" site { backend_type: 1 })", B("12 01") + "d" + B("1A 02 10 01")},
      // Db
      {"create database", "CreateDatabaseRequest",
       B("0A 05") + "alice" + B("12 04") + "shop" + B("1A 03") + "app" + B("22 02") + "pw",
       R"(account_username: "alice" database_name: "shop" db_username: "app" password: "pw")",
       B("0A 05") + "alice" + B("12 04") + "shop" + B("1A 03") + "app" + B("22 02") + "pw"},
      {"a repair with report_only false is the empty message", "RepairDatabaseGrantsRequest", B("08 00"), "", ""},
      // Cron
      {"create cron entry with a present zero allowance", "CreateCronEntryRequest",
       B("0A 05") + "alice" + B("12 0F 0A 01 2A 12 01 2A 1A 01 2A 22 01 2A 2A 01 2A 1A 04") + "true" + B("20 00"),
       R"(account_username: "alice" schedule { minute: "*" hour: "*" day_of_month: "*" month: "*" day_of_week: "*" } )"
       R"(command: "true" max_entries: 0)",
       B("0A 05") + "alice" + B("12 0F 0A 01 2A 12 01 2A 1A 01 2A 22 01 2A 2A 01 2A 1A 04") + "true" + B("20 00")},
      {"create cron entry without allowance", "CreateCronEntryRequest", B("0A 05") + "alice",
       R"(account_username: "alice")", B("0A 05") + "alice"},
      {"environment with an empty variable kept", "SetCronEnvironmentRequest",
       B("12 00 12 07 0A 01") + "A" + B("12 02") + "vv",
       R"(variables { } variables { name: "A" value: "vv" })", B("12 00 12 07 0A 01") + "A" + B("12 02") + "vv"},
      {"unknown groups inside a repeated record", "SetCronEnvironmentRequest", B("12 07 7B 08 01 7C 0A 01 41"),
       R"(variables { name: "A" })", B("12 03 0A 01 41")},
      {"update cron entry", "UpdateCronEntryRequest", B("12 01") + "e" + B("1A 00 28 01"),
       R"(entry_id: "e" schedule { } enabled: true)", B("12 01") + "e" + B("1A 00 28 01")},
      // Backup
      {"create backup to the local destination", "CreateBackupRequest",
       B("0A 05") + "alice" + B("12 24") + kUuid + B("1A 02 08 01"),
       R"(account_username: "alice" backup_id: ")" + kUuid + R"(" destination { kind: 1 })",
       B("0A 05") + "alice" + B("12 24") + kUuid + B("1A 02 08 01")},
      {"restore keeps duplicate database names in order", "RestoreBackupRequest",
       B("2A 07") + "alice_a" + B("2A 07") + "alice_a",
       R"(allowed_databases: "alice_a" allowed_databases: "alice_a")",
       B("2A 07") + "alice_a" + B("2A 07") + "alice_a"},
      {"probe destination without kind", "ProbeDestinationRequest", B("0A 02 40 01"),
       "destination { s3_path_style: true }", B("0A 02 40 01")},
      {"list backups", "ListBackupsRequest", B("0A 05") + "alice", R"(account_username: "alice")", B("0A 05") + "alice"},
      // Files
      {"write item with header and chunk", "WriteFileRequest",
       B("0A 11 0A 05") + "alice" + B("12 05") + "a.txt" + B("18 A4 03 12 03") + "abc",
       R"(header { account_username: "alice" path: "a.txt" mode: 420 } chunk: "abc")",
       B("0A 11 0A 05") + "alice" + B("12 05") + "a.txt" + B("18 A4 03 12 03") + "abc"},
      {"an empty write item is valid", "WriteFileRequest", "", "", ""},
      {"chunks are bytes, not text", "WriteFileRequest", B("12 02 FF FE"), R"(chunk: "\377\376")", B("12 02 FF FE")},
      {"mode beyond 32 bits keeps its low bits", "WriteFileHeader", B("18 FF 83 80 80 10"), "mode: 511", B("18 FF 03")},
      {"recursive from a varint whose low 32 bits are zero", "DeleteEntryRequest", B("18 80 80 80 80 10"),
       "recursive: true", B("18 01")},
      // Padded keys and lengths are valid varints, though protobuf's own
      // parser takes them only up to five bytes.
      {"a key padded to six bytes", "CreateAccountRequest", B("90 80 80 80 80 00 07"), "quota_bytes: 7", B("10 07")},
      {"a key padded to ten bytes", "CreateAccountRequest", B("8A 80 80 80 80 80 80 80 80 00 01 61"),
       R"(username: "a")", B("0A 01 61")},
      {"a text length padded to six bytes", "CreateAccountRequest", B("0A 81 80 80 80 80 00 61"), R"(username: "a")",
       B("0A 01 61")},
      {"a packed run's length padded to seven bytes", "ListRulesRequest", B("0A 82 80 80 80 80 80 00 16 50"),
       "ssh_ports: 22 ssh_ports: 80", B("0A 02 16 50")},
      {"a record length padded to six bytes", "EnableSiteRequest", B("1A 82 80 80 80 80 00 10 01"),
       "site { backend_type: 1 }", B("1A 02 10 01")},
      {"unserved method's request still decodes", "ListDirectoryRequest", B("0A 05") + "alice" + B("12 01") + ".",
       R"(account_username: "alice" path: ".")", B("0A 05") + "alice" + B("12 01") + "."},
  };
}

// Each row makes a round trip: bytes to message, message to text for checking the fields, then
// message back to bytes for checking the writer.
TEST(Decode, RequestsOfEveryServiceDecodeAndReencode) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    // A new message per row, so fields decoded by an earlier row cannot satisfy or spoil this one.
    auto msg = make(c.type);
    grpc::Status status = decode_message(c.input, *msg);
    // An ASSERT leaves the whole test function, so the first row that fails to decode also stops
    // the rows after it. The EXPECT checks below let the loop carry on.
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The text form shows presence as well as values: an optional port_to set to zero prints as
    // "port_to: 0", while an absent one prints nothing.
    EXPECT_EQ(msg->ShortDebugString(), c.fields);
    // encode_message is compared here and protobuf's own serializer below. Protobuf would write
    // out unknown fields still held by the message, so the second comparison can catch leftovers
    // that encode_message drops by itself.
    EXPECT_EQ(H(encode_message(*msg)), H(c.reencoded));
    // Unknown fields are gone from the decoded message itself, at every level.
    EXPECT_EQ(H(msg->SerializeAsString()), H(c.reencoded));
  }
}

// ---------------------------------------------------------------------------
// Decode failures: the status and the exact text.

struct FaultCase {
  // Shown through SCOPED_TRACE when a check for this row fails.
  const char* name;
  const char* type;
  // Broken at one chosen point. Some rows put valid fields before that point, so that there is
  // something partly read to discard.
  std::string input;
  std::string text;  // after "failed to decode Protobuf message: "
};

// Groups of field 15, which no message of the protocol defines.
std::string nested_groups(int depth) {
  // 7B is 15 * 8 + 3, the start of a group, and 7C is 15 * 8 + 4, its end. Depth 2 gives 7B 7B 7C
  // 7C, so the result is twice depth bytes long and properly closed. Depth must not be negative,
  // as the cast would turn it into a huge size.
  return std::string(static_cast<std::size_t>(depth), '\x7B') + std::string(static_cast<std::size_t>(depth), '\x7C');
}

// The expected text tells where the fault was met. A bad key has no field yet, so its text stands
// alone at the top level; a bad value is prefixed with Message.field. Inside records the prefixes
// pile up innermost first: in 22 02 2A 00 the key 2A gives has_certificate a length where a varint
// belongs, so SiteSpec.has_certificate comes before UpdateSitePhpVersionRequest.site.
std::vector<FaultCase> fault_cases() {
  // Two kinds of overrun have different texts. A length reaching past the end of the input is
  // "buffer underflow". A value crossing the end of its own record or packed run is "delimited
  // length exceeded": in 0A 01 96 01 the run is one byte long but its varint needs two. An
  // unclosed group ends as "invalid varint", because the reader looks for one more key and finds
  // no bytes.
  return {
      {"wrong wire type names the message and the field", "CreateAccountRequest", B("08 01"),
       "CreateAccountRequest.username: invalid wire type: Varint (expected LengthDelimited)"},
      {"a group where text belongs", "CreateAccountRequest", B("0B 0C"),
       "CreateAccountRequest.username: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"an end group where text belongs", "CreateAccountRequest", B("0C"),
       "CreateAccountRequest.username: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"a 64-bit value where a number belongs", "CreateAccountRequest", B("11 00 00 00 00 00 00 00 00"),
       "CreateAccountRequest.quota_bytes: invalid wire type: SixtyFourBit (expected Varint)"},
      {"a 32-bit value for the port list", "ListRulesRequest", B("0D 00 00 00 00"),
       "ListRulesRequest.ssh_ports: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"an optional field of the wrong type", "CreateCronEntryRequest", B("22 00"),
       "CreateCronEntryRequest.max_entries: invalid wire type: LengthDelimited (expected Varint)"},
      {"invalid UTF-8", "CreateAccountRequest", B("0A 01 FF"),
       "CreateAccountRequest.username: invalid string value: data is not UTF-8 encoded"},
      {"an encoded surrogate is not UTF-8", "CreateAccountRequest", B("0A 03 ED A0 80"),
       "CreateAccountRequest.username: invalid string value: data is not UTF-8 encoded"},
      {"an overlong encoding is not UTF-8", "CreateAccountRequest", B("0A 02 C0 AF"),
       "CreateAccountRequest.username: invalid string value: data is not UTF-8 encoded"},
      {"a truncated varint value", "CreateAccountRequest", B("10 FF"), "CreateAccountRequest.quota_bytes: invalid varint"},
      {"a varint of eleven bytes", "CreateAccountRequest", B("10 FF FF FF FF FF FF FF FF FF FF 01"),
       "CreateAccountRequest.quota_bytes: invalid varint"},
      {"a varint overflowing 64 bits", "CreateAccountRequest", B("10 FF FF FF FF FF FF FF FF FF 02"),
       "CreateAccountRequest.quota_bytes: invalid varint"},
      {"a truncated key", "CreateAccountRequest", B("0A 00 90"), "invalid varint"},
      {"a text longer than the input", "CreateAccountRequest", B("0A 05 61"), "CreateAccountRequest.username: buffer underflow"},
      {"field number 0", "CreateAccountRequest", B("00 00"), "invalid tag value: 0"},
      {"wire type 6", "CreateAccountRequest", B("0E"), "invalid wire type value: 6"},
      {"wire type 7", "GetAgentInfoRequest", B("0F"), "invalid wire type value: 7"},
      {"a key above 32 bits", "GetAgentInfoRequest", B("80 80 80 80 80 01"), "invalid key value: 34359738368"},
      {"a lone end group", "GetAgentInfoRequest", B("2C"), "unexpected end group tag"},
      {"a group closed by another number", "GetAgentInfoRequest", B("0B 14"), "unexpected end group tag"},
      {"an unclosed group", "GetAgentInfoRequest", B("0B 08 01"), "invalid varint"},
      {"an unknown fixed value cut short", "GetAgentInfoRequest", B("1D 01 02"), "buffer underflow"},
      {"an unknown text longer than the input", "GetAgentInfoRequest", B("12 05 61"), "buffer underflow"},
      {"a nested record names both levels, innermost first", "UpdateSitePhpVersionRequest", B("22 02 2A 00"),
       "SiteSpec.has_certificate: UpdateSitePhpVersionRequest.site: invalid wire type: LengthDelimited (expected Varint)"},
      {"nested invalid UTF-8", "UpdateCronEntryRequest", B("1A 03 2A 01 C0"),
       "CronSchedule.day_of_week: UpdateCronEntryRequest.schedule: invalid string value: data is not UTF-8 encoded"},
      {"a repeated record's field", "SetCronEnvironmentRequest", B("12 00 12 03 12 01 FF"),
       "CronEnvironmentVariable.value: SetCronEnvironmentRequest.variables: invalid string value: data is not UTF-8 encoded"},
      {"a destination field", "CreateBackupRequest", B("1A 02 42 00"),
       "BackupDestination.s3_path_style: CreateBackupRequest.destination: invalid wire type: LengthDelimited (expected Varint)"},
      {"a write header field", "WriteFileRequest", B("0A 02 1A 00"),
       "WriteFileHeader.mode: WriteFileRequest.header: invalid wire type: LengthDelimited (expected Varint)"},
      {"a key error inside a record names only the enclosing field", "EnableSiteRequest", B("1A 02 00 00"),
       "EnableSiteRequest.site: invalid tag value: 0"},
      {"a value running past its record", "UpdateSitePhpVersionRequest", B("22 01 10 05"),
       "UpdateSitePhpVersionRequest.site: delimited length exceeded"},
      {"a record longer than the input", "UpdateSitePhpVersionRequest", B("22 05 10 01"),
       "UpdateSitePhpVersionRequest.site: buffer underflow"},
      {"a packed run ending inside a varint", "ListRulesRequest", B("0A 01 96 01"),
       "ListRulesRequest.ssh_ports: delimited length exceeded"},
      {"a packed run longer than the input", "ListRulesRequest", B("0A 05 01"), "ListRulesRequest.ssh_ports: buffer underflow"},
      {"a reply's oneof arm is named by the oneof", "GetAgentInfoResponse", B("0A 02 08 01"),
       "AgentInfo.version: GetAgentInfoResponse.result: invalid wire type: Varint (expected LengthDelimited)"},
      {"101 nested groups", "GetHostMetricsRequest", nested_groups(101), "recursion limit reached"},
      {"100 nested groups below one record", "UpdateSitePhpVersionRequest",
       B("22 C8 01") + nested_groups(100), "UpdateSitePhpVersionRequest.site: recursion limit reached"},
      {"a key padded beyond ten bytes", "CreateAccountRequest", B("90 80 80 80 80 80 80 80 80 80 00 07"),
       "invalid varint"},
      {"a length padded beyond ten bytes", "CreateAccountRequest", B("0A 81 80 80 80 80 80 80 80 80 80 00 61"),
       "CreateAccountRequest.username: invalid varint"},
  };
}

// Checks the status code, the full text and the state of the message after a failure. The last
// matters for rows such as 12 00 12 03 12 01 FF, where one complete variable has been read before
// the second one fails; it must be gone as well.
TEST(Decode, MalformedRequestsGiveInternalWithTheFaultText) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    auto msg = make(c.type);
    grpc::Status status = decode_message(c.input, *msg);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    // Compared for equality, not as a substring, so a changed prefix or an extra level in the path
    // fails the row.
    EXPECT_EQ(status.error_message(), "failed to decode Protobuf message: " + c.text);
    // Nothing partly read is left behind.
    EXPECT_EQ(msg->ByteSizeLong(), 0u);
  }
}

// The accepted side of the depth boundary. The fault table holds the rejected side, one level
// deeper in both forms.
TEST(Decode, NestingUpToTheLimitIsAccepted) {
  {
    // At the top level, 100 open groups are allowed and 101 are refused.
    auto msg = make("GetHostMetricsRequest");
    EXPECT_TRUE(decode_message(nested_groups(100), *msg).ok());
  }
  {
    auto msg = make("UpdateSitePhpVersionRequest");
    // A record uses up one level itself, so 99 groups fit inside it and 100 do not. The length C6
    // 01 is 0x46 + 128 = 198, the bytes of 99 starts and 99 ends; changing the depth means
    // changing this length too.
    std::string input = B("22 C6 01") + nested_groups(99);
    grpc::Status status = decode_message(input, *msg);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
}

// Skipping has to cope with close to the largest allowed input made of tiny pieces, without
// storing them and without losing its place before a known field.
TEST(Decode, UnknownFieldsFillingTheWholeLimitAreSkipped) {
  // Empty groups, small varints and nested groups of field 15, which no
  // message defines: at the top, and inside a record beside a known field.
  std::string unknown;
  // Each round adds 4 + 90 + 90 = 184 bytes, so the loop overshoots its bound by less than 184.
  // That ends at 4194280 bytes, leaving room under the limit for the known field, the record key
  // and the record length added below. Ninety levels stay under the depth limit even one record
  // down.
  while (unknown.size() < kMaxMessageBytes - 200) {
    unknown += B("7B 7C 78 00") + std::string(90, '\x7B') + std::string(90, '\x7C');
  }
  auto site = make("EnableSiteRequest");
  ASSERT_TRUE(decode_message(unknown, *site).ok());
  // A size of zero shows that the unknown fields were dropped, as protobuf counts retained unknown
  // fields in ByteSizeLong.
  EXPECT_EQ(site->ByteSizeLong(), 0u);

  // The known field comes last, so it is found only if all the unknown bytes before it were
  // skipped by exactly the right length.
  std::string record = unknown + B("10 02");
  std::string nested = B("1A");
  std::uint64_t len = record.size();
  // Writes the length as a varint by hand: seven bits at a time from the low end, with the high
  // bit set while more follow. The record is 4194282 bytes here, which gives EA FF FF 01.
  for (; len >= 0x80; len >>= 7) nested.push_back(static_cast<char>((len & 0x7F) | 0x80));
  nested.push_back(static_cast<char>(len));
  nested += record;
  // Guards the test itself: without it, a larger filler could make the next decode fail on size
  // instead of testing the skipping.
  ASSERT_LE(nested.size(), kMaxMessageBytes);
  ASSERT_TRUE(decode_message(nested, *site).ok());
  EXPECT_EQ(site->ShortDebugString(), "site { backend_type: 2 }");
}

// The limit is inclusive: exactly 4194304 bytes decode and one more is refused before the contents
// count.
TEST(Decode, SizeLimitIsExactlyFourMebibytes) {
  v1::WriteFileRequest item;
  // One key byte and four length bytes surround the chunk, so 4194299 payload bytes make 4194304
  // in total.
  item.set_chunk(std::string(kMaxMessageBytes - 5, 'x'));  // key + four-byte length
  std::string exact = item.SerializeAsString();
  // Confirms the five bytes of overhead assumed above. If the framing had another size, the test
  // would miss the boundary and still look valid.
  ASSERT_EQ(exact.size(), kMaxMessageBytes);
  v1::WriteFileRequest out;
  EXPECT_TRUE(decode_message(exact, out).ok());
  EXPECT_EQ(out.chunk().size(), kMaxMessageBytes - 5);

  // One payload byte more. Its length still takes four varint bytes, so the message grows by
  // exactly one.
  item.set_chunk(std::string(kMaxMessageBytes - 4, 'x'));
  std::string over = item.SerializeAsString();
  ASSERT_EQ(over.size(), kMaxMessageBytes + 1);
  grpc::Status status = decode_message(over, out);
  // Size has its own code, apart from the INTERNAL that malformed contents give.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // The helper builds the same text from a size alone, so a caller that knows the length without
  // having decoded anything reports it in the same way.
  EXPECT_EQ(message_too_large(4194305).error_message(), status.error_message());
}

// ---------------------------------------------------------------------------
// Replies and records: the writer rules.

TEST(Encode, EmptyOkAndErrorArms) {
  v1::SuspendAccountResponse ok;
  // Calling mutable_ok selects the oneof arm although nothing is set in it. The arm must be
  // written as key 0A with length 0, or the reader could not tell success from an unset result.
  ok.mutable_ok();
  EXPECT_EQ(H(encode_message(ok)), "0A 00");

  v1::SuspendAccountResponse error;
  error.mutable_error()->set_code(9);
  error.mutable_error()->set_message("m");
  // The arm's five bytes are 08 09 for the code and 12 01 6D for the text.
  EXPECT_EQ(H(encode_message(error)), "12 05 08 09 12 01 6D");

  v1::SuspendAccountResponse unset;
  // With no arm chosen there is nothing to write, so the encoding is empty and not 0A 00.
  EXPECT_EQ(encode_message(unset), "");
}

TEST(Encode, ErrorCodeReadsBackWithItsSign) {
  v1::AgentError error;
  // Negative 32-bit integers are sign-extended to 64 bits before being written, which takes ten
  // varint bytes. The low seven bits of -3 are 7D, so the first byte is FD with the continuation
  // bit.
  error.set_code(-3);
  std::string bytes = encode_message(error);
  EXPECT_EQ(H(bytes), "08 FD FF FF FF FF FF FF FF FF 01");
  v1::AgentError back;
  ASSERT_TRUE(decode_message(bytes, back).ok());
  EXPECT_EQ(back.code(), -3);
}

TEST(Encode, ProgressStreamsEndWithOkOrErrorArm) {
  // The stage text is 15 bytes (0F), and with its own key and length the progress arm is 17 (11).
  v1::CreateBackupResponse progress;
  progress.mutable_progress()->set_stage("archiving_files");
  EXPECT_EQ(H(encode_message(progress)), H(B("0A 11 12 0F") + "archiving_files"));  // 0 percent left out

  v1::CreateBackupResponse ok;
  ok.mutable_ok();
  // The first byte alone identifies the arm: 12 is field 2 and 1A is field 3. The rest depends on
  // contents that are not of interest here.
  EXPECT_EQ(encode_message(ok)[0], '\x12');
  v1::RestoreBackupResponse failed;
  failed.mutable_error()->set_code(5);
  EXPECT_EQ(encode_message(failed)[0], '\x1A');
  v1::InstallPhpVersionResponse installed;
  installed.mutable_ok()->set_version("8.3");
  EXPECT_EQ(H(encode_message(installed)), "12 05 0A 03 38 2E 33");
}

TEST(Encode, SystemAndAccountReplies) {
  v1::GetAgentInfoResponse info;
  // The pointer refers to the arm held by info, so the setters below fill the reply in place.
  auto* ok = info.mutable_ok();
  ok->set_version("1.0.0-beta.1");
  ok->set_distro_id("debian");
  ok->set_distro_family(1);
  ok->set_backup_destination_kind(1);
  ok->set_local_backup_root("/var/backups/qorin");
  // The length 2E is 46: 14 bytes of version, 8 of distro id, 4 for the two numbers and 20 for the
  // path. Editing one of the texts means updating its own length and this outer one.
  EXPECT_EQ(H(encode_message(info)), H(B("0A 2E 0A 0C") + "1.0.0-beta.1" + B("12 06") + "debian" +
                                       B("18 01 20 01 2A 12") + "/var/backups/qorin"));

  // The field numbered 2 is left unset, so the output jumps from key 08 to key 18.
  v1::GetAccountUsageOk usage;
  usage.set_used_bytes(10);
  usage.set_quota_state(2);
  EXPECT_EQ(H(encode_message(usage)), "08 0A 18 02");

  v1::GetAccountSuspensionStateOk state;
  state.set_stored_password(4);
  // Key 40 is field 8 as a varint; none of the unset fields before it leaves a trace.
  EXPECT_EQ(H(encode_message(state)), "40 04");

  v1::DeleteAccountResponse deleted;
  deleted.mutable_ok();
  EXPECT_EQ(H(encode_message(deleted)), "0A 00");
}

// Negative zero equals zero by value but differs in its sign bit, so a test on the bits would
// write it. NaN is unequal to zero and therefore has to be written.
TEST(Encode, MonitorDoublesLeaveOutBothZerosButWriteNaN) {
  v1::GetHostMetricsResponse reply;
  reply.mutable_ok()->set_cpu_percent(-0.0);
  reply.mutable_ok()->set_load_average_1m(0.0);
  // Touching the doubles selected the ok arm, so the empty arm remains after both zeros are left
  // out.
  EXPECT_EQ(H(encode_message(reply)), "0A 00");

  v1::HostMetrics nan;
  nan.set_cpu_percent(std::numeric_limits<double>::quiet_NaN());
  std::string bytes = encode_message(nan);
  // One key byte and eight value bytes. The value bytes are left unchecked, because NaN has more
  // than one bit pattern.
  ASSERT_EQ(bytes.size(), 9u);
  EXPECT_EQ(bytes[0], '\x09');

  v1::HostMetrics metrics;
  metrics.set_cpu_percent(12.5);
  metrics.set_load_average_15m(-0.0);
  // 12.5 is 4029000000000000 in hex as a double and goes out lowest byte first. The negative zero
  // set beside it adds nothing.
  EXPECT_EQ(H(encode_message(metrics)), "09 00 00 00 00 00 00 29 40");

  v1::GetSftpJailStatusOk jail;
  jail.set_state(1);
  EXPECT_EQ(H(encode_message(jail)), "08 01");
}

TEST(Encode, FirewallAndLoginRecords) {
  v1::FirewallRule rule;
  rule.set_port(443);
  rule.set_protocol(1);
  rule.set_source_cidr("0.0.0.0/0");
  EXPECT_EQ(H(encode_message(rule)), H(B("08 BB 03 10 01 1A 09") + "0.0.0.0/0"));

  v1::BanEntry ban;
  ban.set_address("192.0.2.1");
  // Until the expiry is set it is absent, which must stay distinct from an expiry of zero seconds.
  EXPECT_EQ(H(encode_message(ban)), H(B("0A 09") + "192.0.2.1"));
  // This field tracks presence, so setting it to zero adds 20 00, where a plain number would be
  // left out.
  ban.set_expires_in_seconds(0);
  EXPECT_EQ(H(encode_message(ban)), H(B("0A 09") + "192.0.2.1" + B("20 00")));

  v1::SetAccountLoginsLockedResponse locked;
  // A count of zero is kept as 08 00 inside the arm. The unlocked reply below never sets the count
  // and gives an empty arm, so readers can tell the two apart.
  locked.mutable_ok()->set_processes_signalled(0);
  EXPECT_EQ(H(encode_message(locked)), "0A 02 08 00");
  v1::SetAccountLoginsLockedResponse unlocked;
  unlocked.mutable_ok();
  EXPECT_EQ(H(encode_message(unlocked)), "0A 00");

  v1::GetFtpsStatusOk status;
  status.set_active(true);
  status.set_tls_required(true);
  // Keys 08 and 48 are fields 1 and 9. Flags that are false in between are not written.
  EXPECT_EQ(H(encode_message(status)), "08 01 48 01");
}

TEST(Encode, SitesPhpAndSslReplies) {
  v1::TailSiteLogResponse history;
  history.mutable_log_line()->set_line("ok");
  // True is written as 10 01. In the followed reply below the flag stays false and its bytes are
  // missing, which shortens the arm from 6 to 4.
  history.mutable_log_line()->set_from_history(true);
  EXPECT_EQ(H(encode_message(history)), "0A 06 0A 02 6F 6B 10 01");
  v1::TailSiteLogResponse followed;
  followed.mutable_log_line()->set_line("ok");
  EXPECT_EQ(H(encode_message(followed)), "0A 04 0A 02 6F 6B");
  v1::TailSiteLogResponse empty_line;
  empty_line.mutable_log_line();
  // An empty log line is still a log line: the arm is written with length 0 and is not dropped.
  EXPECT_EQ(H(encode_message(empty_line)), "0A 00");

  v1::InstallCertificateResponse cert;
  cert.mutable_ok()->set_expires_at_unix(1700000000);
  // 1700000000 needs five varint bytes, which with the key makes the arm 6 bytes long.
  EXPECT_EQ(H(encode_message(cert)), "0A 06 08 80 E2 CF AA 06");
  // mutable_ok returns the arm already selected, so this overwrites the earlier time. A plain zero
  // is then left out while the arm itself stays.
  cert.mutable_ok()->set_expires_at_unix(0);
  EXPECT_EQ(H(encode_message(cert)), "0A 00");

  v1::ListPhpVersionsResponse versions;
  auto* v = versions.mutable_ok()->add_versions();
  v->set_version("8.3");
  v->set_socket_directory("/run/qorin/php");
  // Lengths nest from the inside out: the path is 14 bytes (0E), the version record 5 + 16 = 21
  // (15), and the ok arm 21 + 2 = 23 (17).
  EXPECT_EQ(H(encode_message(versions)), H(B("0A 17 0A 15 0A 03 38 2E 33 12 0E") + "/run/qorin/php"));
}

TEST(Encode, DbAndCronReplies) {
  v1::ListDatabasesResponse none;
  none.mutable_ok();
  // An empty list is a success, so the ok arm still appears although it has no entries.
  EXPECT_EQ(H(encode_message(none)), "0A 00");

  v1::RepairDatabaseGrantsOk report;
  report.set_examined(3);
  // The lists are filled in a different order from their tags on purpose: the output must have
  // repaired (1A), planned (22) and then refused (2A).
  report.add_refused()->set_refusal(1);
  report.add_repaired()->set_database("a_b");
  // An added but empty element counts as an entry and is written as 22 00. Leaving it out would
  // shorten the list for the reader.
  report.add_planned();
  EXPECT_EQ(H(encode_message(report)), H(B("08 03 1A 05 0A 03") + "a_b" + B("22 00 2A 02 20 01")));

  v1::GetCronEntryOutputOk ran;
  // Output and exit status both track presence, so an empty text and a status of zero are written
  // as 0A 00 and 10 00. The message named never, with nothing set, encodes to no bytes at all.
  ran.set_output("");
  ran.set_exit_status(0);
  ran.set_finished_at_unix(1);
  EXPECT_EQ(H(encode_message(ran)), "0A 00 10 00 18 01");
  v1::GetCronEntryOutputOk never;
  EXPECT_EQ(encode_message(never), "");
  v1::GetCronEntryOutputOk killed;
  // Minus one sets all 64 bits after sign extension, giving nine FF bytes and a final 01.
  killed.set_exit_status(-1);
  EXPECT_EQ(H(encode_message(killed)), "10 FF FF FF FF FF FF FF FF FF 01");

  v1::CronEntry entry;
  entry.set_entry_id("e");
  // Creating the schedule without filling it is enough to make it present, hence 12 00.
  entry.mutable_schedule();
  EXPECT_EQ(H(encode_message(entry)), H(B("0A 01") + "e" + B("12 00")));
}

TEST(Encode, BackupAndFilesReplies) {
  v1::BackupInfo unreadable;
  unreadable.set_backup_id("b");
  unreadable.mutable_unreadable()->set_kind(2);
  unreadable.mutable_unreadable()->set_version(2);
  // Kind and version share the value 2 but have separate keys, 08 and 10; together they fill the 4
  // bytes of the nested record.
  EXPECT_EQ(H(encode_message(unreadable)), H(B("0A 01") + "b" + B("32 04 08 02 10 02")));

  v1::ReadableBackup readable;
  // An empty manifest still marks the record as present, so it must not vanish from the output.
  readable.mutable_manifest();
  EXPECT_EQ(H(encode_message(readable)), "0A 00");

  v1::UnreadableReason version_zero;
  version_zero.set_kind(2);
  // The version was never set and is a plain number, so a version of zero cannot be told from an
  // absent one on the wire.
  EXPECT_EQ(H(encode_message(version_zero)), "08 02");

  v1::RestoreBackupOk restored;
  restored.set_home_restored(true);
  EXPECT_EQ(H(encode_message(restored)), "08 01");

  v1::ListBackupsResponse no_backups;
  no_backups.mutable_ok();
  EXPECT_EQ(H(encode_message(no_backups)), "0A 00");

  v1::WriteFileResponse written;
  written.mutable_ok()->set_bytes_written(5);
  EXPECT_EQ(H(encode_message(written)), "0A 02 08 05");
  // Writing zero bytes is still a success: the count disappears but the ok arm remains.
  written.mutable_ok()->set_bytes_written(0);
  EXPECT_EQ(H(encode_message(written)), "0A 00");
}

// decode_message refuses text that is not UTF-8, so an unrepaired error message would make the
// whole reply unreadable for such a reader. The round trips below succeed only because encoding
// replaces the bad bytes first.
TEST(Encode, TextThatIsNotUtf8IsRepairedSoTheReplyStaysReadable) {
  // The UTF-8 form of U+FFFD, the standard replacement character.
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A sequence that starts correctly but is cut short becomes one replacement: E2 82 gives one.
  // Bytes that cannot start or continue a valid sequence are replaced one by one: after ED, A0 is
  // out of range, so ED A0 80 gives three. The literal with FF before b is split in two because a
  // hex escape would otherwise take in the b as another digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
      {"a\xFF" "b", "a" + kReplacement + "b"},
      {"\xC0\xAF", kReplacement + kReplacement},                           // overlong
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},         // surrogate
      {"x\xE2\x82", "x" + kReplacement},                                     // cut short: one stretch
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(H(c.in));
    v1::DeleteSiteResponse reply;
    reply.mutable_error()->set_code(5);
    reply.mutable_error()->set_message(c.in);
    v1::DeleteSiteResponse back;
    // Success of the decode is itself a check here, as text left unrepaired would be refused with
    // INTERNAL.
    ASSERT_TRUE(decode_message(encode_message(reply), back).ok());
    EXPECT_EQ(H(back.error().message()), H(c.out));
  }

  v1::GetSftpJailStatusOk jail;
  // Repeated text is repaired element by element: the good entry passes unchanged and only the bad
  // one is altered.
  jail.add_missing("fine");
  jail.add_missing("bad\xFF");
  v1::GetSftpJailStatusOk jail_back;
  ASSERT_TRUE(decode_message(encode_message(jail), jail_back).ok());
  EXPECT_EQ(jail_back.missing(0), "fine");
  EXPECT_EQ(jail_back.missing(1), "bad" + kReplacement);

  v1::GetCronEntryOutputOk output;
  output.set_output("\x80");
  // A single stray byte grows to the three bytes of the replacement, so the length prefix must be
  // computed after the repair.
  EXPECT_EQ(H(encode_message(output)), H(B("0A 03") + kReplacement));
  v1::GetCronEntryOutputOk no_output;
  no_output.set_exit_status(1);
  EXPECT_EQ(H(encode_message(no_output)), "10 01");  // an absent text stays absent

  // The message given is not changed, and bytes fields are not text.
  EXPECT_EQ(jail.missing(1), "bad\xFF");
  v1::ReadFileResponse chunk;
  // These two bytes are not valid UTF-8 but belong to a bytes field, so they must arrive
  // untouched.
  chunk.mutable_file_chunk()->set_data("\xFF\xFE");
  EXPECT_EQ(H(encode_message(chunk)), "0A 04 0A 02 FF FE");
}

TEST(Wire, ByteBuffersDecodeAcrossSlicesAndRespectTheLimit) {
  std::string bytes = B("0A 05") + "alice" + B("10 07");
  // The cut after three bytes falls inside the name: the first slice ends with its letter a and
  // the second starts with "lice". Reading therefore has to join text across slices.
  grpc::Slice parts[] = {grpc::Slice(bytes.substr(0, 3)), grpc::Slice(bytes.substr(3))};
  grpc::ByteBuffer buffer(parts, 2);
  v1::CreateAccountRequest request;
  ASSERT_TRUE(decode_message(buffer, request).ok());
  EXPECT_EQ(request.username(), "alice");
  EXPECT_EQ(request.quota_bytes(), 7u);

  // The same wrong wire type as in the fault table, here to show that decode errors also come
  // through the buffer overload.
  grpc::Slice bad(B("08 01"));
  grpc::ByteBuffer bad_buffer(&bad, 1);
  EXPECT_EQ(decode_message(bad_buffer, request).error_code(), grpc::StatusCode::INTERNAL);

  // All zeros would also be malformed, since a zero key means field number 0. Getting OUT_OF_RANGE
  // and not INTERNAL shows that the size is checked before the contents are read.
  grpc::Slice big(std::string(kMaxMessageBytes + 1, '\0'));
  grpc::ByteBuffer big_buffer(&big, 1);
  grpc::Status status = decode_message(big_buffer, request);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");

  v1::SuspendAccountResponse ok;
  ok.mutable_ok();
  grpc::ByteBuffer encoded = encode_byte_buffer(ok);
  std::vector<grpc::Slice> slices;
  // Dump exposes the buffer as slices, which allows the count to be checked as well as the bytes.
  ASSERT_TRUE(encoded.Dump(&slices).ok());
  // The encoder must hand over one contiguous slice; the next check relies on this by reading just
  // slices[0].
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(H(std::string(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size())), "0A 00");
}

TEST(Encode, UnknownFieldsAreNeverEchoed) {
  v1::SiteSpec site;
  // Parsed with protobuf itself and not with decode_message, because protobuf keeps the unknown 78
  // 05 in the message. The encoder thus really has something to drop.
  ASSERT_TRUE(site.ParseFromString(B("10 01 78 05")));  // field 15 unknown
  EXPECT_EQ(H(encode_message(site)), "10 01");
}

}  // namespace
}  // namespace qorin::agent::rpc
