/*
 * Pins the agent's RPC route table against two independent sources: a hand-written list of methods
 * and the service descriptors generated by protobuf. The catalogue tests compare names, order,
 * paths, message types and streaming kinds, then check that lookups by path lead back to the same
 * entries. The routing tests run raw request targets through route_path and then through
 * service_for_path and find_method, the two lookups that tell an unknown service from an unknown
 * method. Order matters throughout, because entries are compared by position, so a new method must
 * be added to the hand-written tables at its route position.
 */
#include "agent/rpc/catalogue.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace qorin::agent::rpc {
namespace {

using google::protobuf::DescriptorPool;

// Holds bare names; the tests add the "qorin.agent.v1." package prefix and derive the path and
// message names from them.
struct Expected {
  const char* service;
  const char* method;
  MethodKind kind;
};

constexpr MethodKind U = MethodKind::Unary;
constexpr MethodKind S = MethodKind::ServerStreaming;
constexpr MethodKind C = MethodKind::ClientStreaming;

// Transcribed from the protocol's method catalogue, in route order.
const Expected kCatalogue[] = {
    {"SystemService", "GetAgentInfo", U},
    {"AccountsService", "CreateAccount", U},
    {"AccountsService", "SuspendAccount", U},
    {"AccountsService", "UnsuspendAccount", U},
    {"AccountsService", "GetAccountSuspensionState", U},
    {"AccountsService", "DeleteAccount", U},
    {"AccountsService", "SetAccountQuota", U},
    {"AccountsService", "GetAccountUsage", U},
    {"AccountsService", "RepairAccountHomeGroups", U},
    {"SitesService", "CreateSite", U},
    {"SitesService", "UpdateSitePhpVersion", U},
    {"SitesService", "EnableSite", U},
    {"SitesService", "DisableSite", U},
    {"SitesService", "DeleteSite", U},
    {"SitesService", "TailSiteLog", S},
    {"SitesService", "ReloadWebServer", U},
    {"SslService", "InstallCertificate", U},
    {"SslService", "RemoveCertificate", U},
    {"SslService", "GenerateSelfSigned", U},
    {"PhpService", "ListPhpVersions", U},
    {"PhpService", "InstallPhpVersion", S},
    {"FilesService", "ListDirectory", U},
    {"FilesService", "ReadFile", S},
    {"FilesService", "WriteFile", C},
    {"FilesService", "DeleteEntry", U},
    {"FilesService", "MoveEntry", U},
    {"FilesService", "CreateDirectory", U},
    {"FilesService", "ChangePermissions", U},
    {"FilesService", "CreateArchive", U},
    {"FilesService", "ExtractArchive", U},
    {"DbService", "CreateDatabase", U},
    {"DbService", "DropDatabase", U},
    {"DbService", "ListDatabases", U},
    {"DbService", "SetDatabasePassword", U},
    {"DbService", "GetDatabaseSize", U},
    {"DbService", "RepairDatabaseGrants", U},
    {"SftpService", "CreateSftpUser", U},
    {"SftpService", "SetSftpPassword", U},
    {"SftpService", "DeleteSftpUser", U},
    {"SftpService", "SetAccountLoginsLocked", U},
    {"FtpsService", "EnableFtps", U},
    {"FtpsService", "DisableFtps", U},
    {"FtpsService", "GetFtpsStatus", U},
    {"FtpsService", "ReloadFtpsTls", U},
    {"FtpsService", "CreateFtpsUser", U},
    {"FtpsService", "SetFtpsPassword", U},
    {"FtpsService", "DeleteFtpsUser", U},
    {"CronService", "ListCronEntries", U},
    {"CronService", "CreateCronEntry", U},
    {"CronService", "UpdateCronEntry", U},
    {"CronService", "DeleteCronEntry", U},
    {"CronService", "SetCronEntryEnabled", U},
    {"CronService", "GetCronEntryOutput", U},
    {"CronService", "GetCronEnvironment", U},
    {"CronService", "SetCronEnvironment", U},
    {"CronService", "SetAccountCronSuspended", U},
    {"FirewallService", "ListRules", U},
    {"FirewallService", "AllowPort", U},
    {"FirewallService", "DenyPort", U},
    {"FirewallService", "BanAddress", U},
    {"FirewallService", "UnbanAddress", U},
    {"FirewallService", "ListBans", U},
    {"MonitorService", "GetHostMetrics", U},
    {"MonitorService", "GetServiceStatuses", U},
    {"MonitorService", "GetAccountsDiskUsage", U},
    {"MonitorService", "GetSftpJailStatus", U},
    {"MonitorService", "GetQuotaEnforceability", U},
    {"MonitorService", "GetServerFingerprintInputs", U},
    {"BackupService", "CreateBackup", S},
    {"BackupService", "RestoreBackup", S},
    {"BackupService", "ListBackups", U},
    {"BackupService", "DeleteBackup", U},
    {"BackupService", "ProbeDestination", U},
};

// Must follow the order in which services first appear in kCatalogue, since the descriptor test
// walks the catalogue service by service in this order.
const char* const kRegistrationOrder[] = {
    "SystemService", "AccountsService", "SitesService", "SslService",      "PhpService",
    "FilesService",  "DbService",       "SftpService",  "FtpsService",     "CronService",
    "FirewallService", "MonitorService", "BackupService",
};

TEST(Catalogue, ListsEveryMethodInRouteOrderWithItsPathAndKind) {
  const auto& methods = catalogue();
  // Has to stop the test on a mismatch, because the loop indexes kCatalogue with positions taken
  // from the catalogue.
  ASSERT_EQ(methods.size(), std::size(kCatalogue));
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const Expected& e = kCatalogue[i];
    const MethodInfo& m = methods[i];
    SCOPED_TRACE(std::string(e.service) + "/" + e.method);
    EXPECT_EQ(m.service, std::string("qorin.agent.v1.") + e.service);
    EXPECT_EQ(m.method, e.method);
    EXPECT_EQ(m.path, std::string("/qorin.agent.v1.") + e.service + "/" + e.method);
    EXPECT_EQ(m.kind, e.kind);
    // Both pointers are dereferenced just below, so a null one must end the test here and not
    // crash it.
    ASSERT_NE(m.request, nullptr);
    ASSERT_NE(m.response, nullptr);
    // Message names come from the method alone, without the service: CreateSite needs
    // qorin.agent.v1.CreateSiteRequest and CreateSiteResponse. Two services therefore cannot share
    // a method name without sharing its messages.
    EXPECT_EQ(m.request->full_name(), std::string("qorin.agent.v1.") + e.method + "Request");
    EXPECT_EQ(m.response->full_name(), std::string("qorin.agent.v1.") + e.method + "Response");
  }
}

TEST(Catalogue, CountsSixtySevenUnaryFiveServerStreamingOneClientStreaming) {
  int unary = 0, server = 0, client = 0;
  // The conditional picks one of the three counters as an lvalue and the increment applies to it.
  // Whatever is neither unary nor server streaming lands in the client count.
  for (const auto& m : catalogue()) {
    (m.kind == MethodKind::Unary ? unary : m.kind == MethodKind::ServerStreaming ? server : client)++;
  }
  // The three add up to the 73 rows of kCatalogue, so adding a method means changing one of these
  // numbers as well.
  EXPECT_EQ(unary, 67);
  EXPECT_EQ(server, 5);
  EXPECT_EQ(client, 1);
}

// The generated service definitions (what a panel builds its clients from)
// must agree with the route table: same methods, order, types and streaming.
TEST(Catalogue, AgreesWithTheGeneratedServiceDefinitions) {
  // This pool knows only the .proto files whose generated code is linked into the test binary; a
  // service from any other file is looked up as null and stops the test.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Runs on across services and is not reset: SystemService takes index 0, AccountsService 1 to 8,
  // and SitesService starts at 9.
  std::size_t next = 0;
  for (const char* name : kRegistrationOrder) {
    const auto* service = pool->FindServiceByName(std::string("qorin.agent.v1.") + name);
    ASSERT_NE(service, nullptr) << name;
    for (int i = 0; i < service->method_count(); ++i, ++next) {
      const auto* gm = service->method(i);
      // Guards the index below when the generated services have more methods than the catalogue.
      ASSERT_LT(next, catalogue().size());
      const MethodInfo& m = catalogue()[next];
      SCOPED_TRACE(gm->full_name());
      EXPECT_EQ(m.service, service->full_name());
      EXPECT_EQ(m.method, gm->name());
      // Compares descriptor addresses, not names. A pool holds one descriptor per message type, so
      // this passes only if the catalogue took its descriptors from the generated pool too.
      EXPECT_EQ(m.request, gm->input_type());
      EXPECT_EQ(m.response, gm->output_type());
      // A unary method needs both flags false. A method streaming in both directions would fail
      // here, since one kind cannot equal both enumerators.
      EXPECT_EQ(gm->client_streaming(), m.kind == MethodKind::ClientStreaming);
      EXPECT_EQ(gm->server_streaming(), m.kind == MethodKind::ServerStreaming);
    }
  }
  // Catches the opposite mismatch: catalogue entries left over after the last generated method.
  EXPECT_EQ(next, catalogue().size());
}

// The order is part of the contract because service_for_path answers with an index into this list.
TEST(Catalogue, ServiceNamesFollowRegistrationOrder) {
  const auto& names = service_names();
  ASSERT_EQ(names.size(), std::size(kRegistrationOrder));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], std::string("qorin.agent.v1.") + kRegistrationOrder[i]);
  }
}

TEST(Catalogue, FindsEveryMethodByItsExactPath) {
  for (const auto& m : catalogue()) {
    // Compares addresses, so find_method must return the catalogue's own entry and catalogue()
    // must hand out the same storage on every call. A duplicate path would fail too, as both
    // entries cannot be the one found.
    EXPECT_EQ(find_method(m.path), &m) << m.path;
    // The expected index is the distance from begin() to the service's name. Subtracting the
    // iterators is valid only because service_names() returns the same container each time.
    EXPECT_EQ(service_for_path(m.path), std::optional<std::size_t>(
                  std::find(service_names().begin(), service_names().end(), m.service) -
                  service_names().begin()));
  }
}

// The two expectations are separate because a path can name a known service and still match no
// method. A row without a service has no method either.
struct RouteCase {
  const char* uri;
  const char* service;  // the service the router finds, or nullptr
  const char* method;   // the method the route table finds, or nullptr
};

// Matching is literal: case counts, "%20" is not decoded, and doubled or trailing slashes are not
// tidied. The query is cut first, so "SystemService?/GetAgentInfo" shrinks to a path with no slash
// after the service name and finds no service, while "SystemService/?q" keeps its slash and finds
// the service but no method.
const RouteCase kRoutes[] = {
    // The query is not part of the path.
    {"/qorin.agent.v1.SystemService/GetAgentInfo?x=1", "SystemService", "GetAgentInfo"},
    {"/qorin.agent.v1.SystemService/GetAgentInfo?", "SystemService", "GetAgentInfo"},
    {"/qorin.agent.v1.SystemService/GetAgentInfo?/a/b", "SystemService", "GetAgentInfo"},
    // A known service with no method of that spelling: the route table answers.
    {"/qorin.agent.v1.SystemService/getagentinfo", "SystemService", nullptr},
    {"/qorin.agent.v1.SystemService/GetAgentInfo/", "SystemService", nullptr},
    {"/qorin.agent.v1.SystemService//GetAgentInfo", "SystemService", nullptr},
    {"/qorin.agent.v1.SystemService/", "SystemService", nullptr},
    {"/qorin.agent.v1.SystemService/?q", "SystemService", nullptr},
    {"/qorin.agent.v1.SystemService/GetAgentInfo%20", "SystemService", nullptr},
    {"/qorin.agent.v1.AccountsService/GetAgentInfo", "AccountsService", nullptr},
    {"/qorin.agent.v1.BackupService/CreateAccount", "BackupService", nullptr},
    // No service: the server's router answers.
    {"/qorin.agent.v1.systemservice/getagentinfo", nullptr, nullptr},
    {"/qorin.agent.v1.systemservice/GetAgentInfo", nullptr, nullptr},
    {"//qorin.agent.v1.SystemService/GetAgentInfo", nullptr, nullptr},
    {"/qorin.agent.v1.SystemService", nullptr, nullptr},
    {"qorin.agent.v1.SystemService/GetAgentInfo", nullptr, nullptr},
    {"/SystemService/GetAgentInfo", nullptr, nullptr},
    {"/qorin.agent.v1.NoSuchService/GetAgentInfo", nullptr, nullptr},
    {"/grpc.health.v1.Health/Check", nullptr, nullptr},
    {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", nullptr, nullptr},
    {"/qorin.agent.v1.SystemService?/GetAgentInfo", nullptr, nullptr},
    {"", nullptr, nullptr},
    {"?x=1", nullptr, nullptr},
    {"/", nullptr, nullptr},
};

TEST(Routing, MatchesPathsExactlyAfterDroppingTheQuery) {
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.uri);
    // Holding a view is fine here because the uri it may point into is a string literal from the
    // table.
    std::string_view path = route_path(c.uri);
    auto service = service_for_path(path);
    if (c.service == nullptr) {
      EXPECT_FALSE(service.has_value());
    } else {
      ASSERT_TRUE(service.has_value());
      EXPECT_EQ(service_names()[*service], std::string("qorin.agent.v1.") + c.service);
    }
    // Looked up even when no service was found, so the table also proves that find_method does not
    // match such a path by itself.
    const MethodInfo* m = find_method(path);
    if (c.method == nullptr) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->method, c.method);
    }
  }
}

// The first question mark ends the path, so "/a/b?c?d" gives "/a/b" with the second one dropped as
// part of the query. When nothing is left, the result is "/" and not an empty string.
TEST(Routing, RoutePathKeepsThePathAndMakesAnEmptyOneTheRoot) {
  EXPECT_EQ(route_path(""), "/");
  EXPECT_EQ(route_path("?a=b"), "/");
  EXPECT_EQ(route_path("/a/b?c?d"), "/a/b");
  EXPECT_EQ(route_path("/a/b"), "/a/b");
}

// Reaches the .proto files through the request messages and collects every service declared in
// them, so a service added to one of those files but not registered shows up as an extra name. The
// set absorbs the repeats from methods that share a file, and comparing whole sets also reveals a
// missing service.
TEST(Catalogue, PackageOffersNoServiceBesideTheThirteen) {
  std::set<std::string> expected;
  for (const char* name : kRegistrationOrder) expected.insert(std::string("qorin.agent.v1.") + name);
  std::set<std::string> found;
  for (const auto& m : catalogue()) {
    const auto* file = m.request->file();
    for (int i = 0; i < file->service_count(); ++i) found.insert(file->service(i)->full_name());
    EXPECT_EQ(file->package(), "qorin.agent.v1");
  }
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace qorin::agent::rpc
