// The field layout of every message of qorin.agent.v1, transcribed from the
// protocol's message tables, against the generated descriptors. The panel and
// the agent meet only in these definitions: a renamed field, a changed number
// or type, a lost `optional` marker or a reserved tag put back into use breaks
// a panel built from the published definitions without any other test failing.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/rpc/catalogue.hpp"

namespace qorin::agent::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Each field as "{tag} {name} [repeated |optional ]{type}[ in {oneof}]", in
// tag order; a reserved tag as "{tag} reserved".
struct Layout {
  // The bare message name, without its package. The first test puts "qorin.agent.v1." in front to
  // look it up, and the second compares it as it stands with the names found in the files, so a
  // qualified name here would fail both.
  const char* message;
  // Compared character for character with what describe() builds, so the single spaces, the "; "
  // between parts and the rising tag order all matter. A message with neither fields nor reserved
  // tags has the empty string.
  const char* fields;
};

// One row for each message, in no required order, since one test looks rows up by name and the
// other compares sets. Messages with equal layouts still need a row each, as the four FTPS status
// replies show. A new message needs a row here and a higher count in the last test; a removed
// field whose tag is reserved turns into "{tag} reserved" in its row. Coded values such as kind,
// state and refusal are listed as int32 because the package may define no enums.
const Layout kLayouts[] = {
    {"AgentError", "1 code int32; 2 message string; 3 detail string"},
    {"Progress", "1 percent uint32; 2 stage string"},
    {"CreateAccountRequest", "1 username string; 2 quota_bytes uint64"},
    {"SuspendAccountRequest", "1 username string"},
    {"UnsuspendAccountRequest", "1 username string"},
    {"GetAccountSuspensionStateRequest", "1 username string"},
    {"DeleteAccountRequest", "1 username string"},
    {"GetAccountUsageRequest", "1 username string"},
    {"RepairAccountHomeGroupsRequest", "1 report_only bool"},
    {"AgentInfo",
     "1 version string; 2 distro_id string; 3 distro_family int32; "
     "4 backup_destination_kind uint32; 5 local_backup_root string"},
    {"CreateAccountOk", "1 home string; 2 uid uint32"},
    {"DeleteAccountOk", "1 home_bytes uint64"},
    {"GetAccountUsageOk", "1 used_bytes uint64; 2 quota_bytes uint64; 3 quota_state int32; 4 quota_reason int32"},
    {"GetAccountSuspensionStateOk",
     "1 password_locked bool; 2 sites repeated SiteSuspensionFact; 3 sites_listed bool; "
     "4 cron_entries uint32; 5 cron_suspended_entries uint32; 6 cron_foreign_lines uint32; "
     "7 logins repeated LoginSuspensionFact; 8 stored_password int32; "
     "9 unrecognised_entries uint32"},
    {"SiteSuspensionFact", "1 domain string; 2 suspended bool"},
    {"LoginSuspensionFact", "1 user_name string; 2 locked bool; 3 protocol int32"},
    {"RepairAccountHomeGroupsOk",
     "1 examined uint32; 2 already_correct uint32; 3 repaired repeated RepairedHome; "
     "4 planned repeated RepairedHome; 5 refused repeated RefusedHome"},
    {"RepairedHome", "1 account string; 2 home string"},
    {"RefusedHome", "1 account string; 2 home string; 3 refusal int32"},
    {"HostMetrics",
     "1 cpu_percent double; 2 memory_used_bytes uint64; 3 memory_total_bytes uint64; "
     "4 disk_used_bytes uint64; 5 disk_total_bytes uint64; 6 network_received_bytes uint64; "
     "7 network_transmitted_bytes uint64; 8 load_average_1m double; 9 load_average_5m double; "
     "10 load_average_15m double"},
    {"GetServiceStatusesOk", "1 statuses repeated ServiceStatus"},
    {"ServiceStatus", "1 role int32; 2 running bool; 3 reserved; 4 state int32; 5 detail string"},
    {"GetAccountsDiskUsageOk", "1 accounts repeated AccountDiskUsage"},
    {"AccountDiskUsage", "1 account string; 2 bytes uint64; 3 reserved"},
    {"GetSftpJailStatusOk", "1 state int32; 2 missing repeated string"},
    {"GetQuotaEnforceabilityOk", "1 state int32; 2 reason int32"},
    {"GetServerFingerprintInputsOk", "1 machine_id FingerprintInput; 2 primary_interface FingerprintInput"},
    {"FingerprintInput", "1 present bool; 2 value string"},
    {"EnableFtpsRequest",
     "1 hostname string; 2 passive_port_min uint32; 3 passive_port_max uint32; "
     "4 passive_address string; 5 max_clients uint32"},
    {"GetFtpsStatusRequest", "1 hostname string"},
    {"CreateFtpsUserRequest", "1 account_username string; 2 ftps_username string; 3 password string"},
    {"SetFtpsPasswordRequest", "1 account_username string; 2 ftps_username string; 3 password string"},
    {"CreateSftpUserRequest", "1 account_username string; 2 sftp_username string; 3 password string"},
    {"SetSftpPasswordRequest", "1 account_username string; 2 sftp_username string; 3 password string"},
    {"SetAccountLoginsLockedRequest", "1 account_username string; 2 locked bool"},
    {"ListRulesRequest", "1 ssh_ports repeated uint32; 2 panel_port uint32"},
    {"AllowPortRequest",
     "1 port uint32; 2 protocol int32; 3 source_cidr string; 4 reserved; 5 panel_port uint32; "
     "6 ssh_ports repeated uint32; 7 port_to optional uint32"},
    {"DenyPortRequest",
     "1 port uint32; 2 protocol int32; 3 source_cidr string; 4 reserved; 5 panel_port uint32; "
     "6 ssh_ports repeated uint32; 7 port_to optional uint32"},
    {"BanAddressRequest", "1 address string; 2 duration_seconds uint32; 3 reason string"},
    {"UnbanAddressRequest", "1 address string"},
    {"EnableFtpsOk",
     "1 active bool; 2 greeting bool; 3 certificate_present bool; "
     "4 certificate_self_signed bool; 5 certificate_path string; 6 passive_port_min uint32; "
     "7 passive_port_max uint32; 8 ipv4_only bool; 9 tls_required bool"},
    {"DisableFtpsOk",
     "1 active bool; 2 greeting bool; 3 certificate_present bool; "
     "4 certificate_self_signed bool; 5 certificate_path string; 6 passive_port_min uint32; "
     "7 passive_port_max uint32; 8 ipv4_only bool; 9 tls_required bool"},
    {"GetFtpsStatusOk",
     "1 active bool; 2 greeting bool; 3 certificate_present bool; "
     "4 certificate_self_signed bool; 5 certificate_path string; 6 passive_port_min uint32; "
     "7 passive_port_max uint32; 8 ipv4_only bool; 9 tls_required bool"},
    {"ReloadFtpsTlsOk",
     "1 active bool; 2 greeting bool; 3 certificate_present bool; "
     "4 certificate_self_signed bool; 5 certificate_path string; 6 passive_port_min uint32; "
     "7 passive_port_max uint32; 8 ipv4_only bool; 9 tls_required bool"},
    {"CreateFtpsUserOk", "1 user_name string"},
    {"CreateSftpUserOk", "1 user_name string"},
    {"SetAccountLoginsLockedOk", "1 processes_signalled optional uint32"},
    {"ListRulesOk", "1 rules repeated FirewallRule"},
    {"FirewallRule", "1 port uint32; 2 protocol int32; 3 source_cidr string; 4 port_to optional uint32"},
    {"ListBansOk", "1 bans repeated BanEntry"},
    {"BanEntry", "1 address string; 2 reason string; 3 reserved; 4 expires_in_seconds optional uint32"},
    {"SiteSpec",
     "1 aliases repeated string; 2 backend_type int32; 3 php_version string; "
     "4 proxy_upstream string; 5 has_certificate bool"},
    {"PhpSetting", "1 name string; 2 value string"},
    {"CreateSiteRequest",
     "1 account_username string; 2 domain string; 3 aliases repeated string; "
     "4 backend_type int32; 5 php_version string; 6 proxy_upstream string; "
     "7 max_children uint32; 8 overrides repeated PhpSetting"},
    {"UpdateSitePhpVersionRequest",
     "1 account_username string; 2 domain string; 3 php_version string; 4 site SiteSpec; "
     "5 max_children uint32; 6 overrides repeated PhpSetting; 7 remove_previous_pool bool"},
    {"EnableSiteRequest", "1 account_username string; 2 domain string; 3 site SiteSpec"},
    {"DisableSiteRequest", "1 account_username string; 2 domain string; 3 site SiteSpec"},
    {"DeleteSiteRequest", "1 account_username string; 2 domain string; 3 retired_php_version string"},
    {"TailSiteLogRequest", "1 account_username string; 2 domain string; 3 kind int32; 4 history_lines uint32"},
    {"InstallPhpVersionRequest", "1 version string"},
    {"InstallCertificateRequest",
     "1 account_username string; 2 domain string; 3 certificate_pem string; "
     "4 private_key_pem string; 5 site SiteSpec"},
    {"RemoveCertificateRequest", "1 account_username string; 2 domain string; 3 site SiteSpec"},
    {"GenerateSelfSignedRequest", "1 account_username string; 2 domain string; 3 site SiteSpec"},
    {"CreateSiteOk", "1 document_root string"},
    {"TailSiteLogLine", "1 line string; 2 from_history bool"},
    {"ListPhpVersionsOk", "1 versions repeated PhpVersion"},
    {"PhpVersion", "1 version string; 2 socket_directory string; 3 reserved"},
    {"InstallPhpVersionOk", "1 version string"},
    {"InstallCertificateOk", "1 expires_at_unix int64"},
    {"GenerateSelfSignedOk", "1 expires_at_unix int64"},
    {"CreateDatabaseRequest",
     "1 account_username string; 2 database_name string; 3 db_username string; 4 password string"},
    {"DropDatabaseRequest", "1 account_username string; 2 database_name string; 3 db_username string"},
    {"ListDatabasesRequest", "1 account_username string"},
    {"SetDatabasePasswordRequest", "1 account_username string; 2 db_username string; 3 password string"},
    {"GetDatabaseSizeRequest", "1 account_username string; 2 database_name string"},
    {"RepairDatabaseGrantsRequest", "1 report_only bool"},
    {"CreateDatabaseOk", "1 database_name string; 2 db_username string"},
    {"ListDatabasesOk", "1 databases repeated DatabaseInfo"},
    {"DatabaseInfo", "1 name string; 2 reserved; 3 reserved"},
    {"GetDatabaseSizeOk", "1 size_bytes uint64"},
    {"RepairDatabaseGrantsOk",
     "1 examined uint32; 2 already_correct uint32; 3 repaired repeated RepairedGrant; "
     "4 planned repeated RepairedGrant; 5 refused repeated RefusedGrant"},
    {"RepairedGrant", "1 database string; 2 user string; 3 also_matched repeated string"},
    {"RefusedGrant", "1 host string; 2 database_pattern string; 3 user string; 4 refusal int32"},
    {"CronSchedule", "1 minute string; 2 hour string; 3 day_of_month string; 4 month string; 5 day_of_week string"},
    {"CronEnvironmentVariable", "1 name string; 2 value string"},
    {"ListCronEntriesRequest", "1 account_username string"},
    {"GetCronEnvironmentRequest", "1 account_username string"},
    {"CreateCronEntryRequest",
     "1 account_username string; 2 schedule CronSchedule; 3 command string; "
     "4 max_entries optional uint32"},
    {"UpdateCronEntryRequest",
     "1 account_username string; 2 entry_id string; 3 schedule CronSchedule; 4 command string; "
     "5 enabled bool"},
    {"DeleteCronEntryRequest", "1 account_username string; 2 entry_id string"},
    {"GetCronEntryOutputRequest", "1 account_username string; 2 entry_id string"},
    {"SetCronEntryEnabledRequest", "1 account_username string; 2 entry_id string; 3 enabled bool"},
    {"SetCronEnvironmentRequest", "1 account_username string; 2 variables repeated CronEnvironmentVariable"},
    {"SetAccountCronSuspendedRequest", "1 account_username string; 2 suspended bool"},
    {"ListCronEntriesOk", "1 entries repeated CronEntry"},
    {"CronEntry",
     "1 entry_id string; 2 schedule CronSchedule; 3 command string; 4 enabled bool; 5 reserved; "
     "6 reserved; 7 suspended bool"},
    {"CreateCronEntryOk", "1 entry_id string"},
    {"GetCronEntryOutputOk",
     "1 output optional string; 2 exit_status optional int32; 3 finished_at_unix optional int64"},
    {"GetCronEnvironmentOk", "1 variables repeated CronEnvironmentVariable"},
    {"BackupDestination",
     "1 kind int32; 2 path string; 3 s3_bucket string; 4 s3_region string; "
     "5 s3_endpoint string; 6 s3_access_key_id string; 7 s3_secret_access_key string; "
     "8 s3_path_style bool"},
    {"CreateBackupRequest", "1 account_username string; 2 backup_id string; 3 destination BackupDestination"},
    {"RestoreBackupRequest",
     "1 account_username string; 2 backup_id string; 3 destination BackupDestination; "
     "4 expected_sha256 string; 5 allowed_databases repeated string"},
    {"ListBackupsRequest", "1 account_username string"},
    {"DeleteBackupRequest", "1 account_username string; 2 backup_id string; 3 destination BackupDestination"},
    {"ProbeDestinationRequest", "1 destination BackupDestination"},
    {"CreateBackupOk", "1 artifact_bytes uint64; 2 artifact_sha256 string; 3 database_count uint64"},
    {"RestoreBackupOk", "1 home_restored bool; 2 databases_restored uint32; 3 databases_selected uint32; 4 reserved"},
    {"ListBackupsOk", "1 backups repeated BackupInfo"},
    {"BackupInfo",
     "1 backup_id string; 2 artifact_bytes uint64; 3 created_at_unix int64; "
     "4 artifact_sha256 string; 5 readable ReadableBackup in state; "
     "6 unreadable UnreadableReason in state"},
    {"ReadableBackup", "1 manifest BackupManifest; 2 artifact_bytes uint64; 3 artifact_sha256 string"},
    {"BackupManifest",
     "1 version uint32; 2 account string; 3 backup_id string; 4 created_at_unix int64; "
     "5 home_bytes uint64; 6 databases repeated ManifestDatabase; 7 agent_version string; "
     "8 account_uid optional uint32"},
    {"ManifestDatabase", "1 name string; 2 bytes uint64; 3 sha256 string"},
    {"UnreadableReason", "1 kind int32; 2 version uint32"},
    {"ProbeDestinationOk", "1 reserved; 2 reserved"},
    {"ListDirectoryRequest", "1 account_username string; 2 path string"},
    {"ReadFileRequest", "1 account_username string; 2 path string; 3 max_bytes uint64"},
    {"WriteFileRequest", "1 header WriteFileHeader; 2 chunk bytes"},
    {"WriteFileHeader", "1 account_username string; 2 path string; 3 mode uint32"},
    {"DeleteEntryRequest", "1 account_username string; 2 path string; 3 recursive bool"},
    {"MoveEntryRequest", "1 account_username string; 2 source_path string; 3 destination_path string"},
    {"CreateDirectoryRequest", "1 account_username string; 2 path string; 3 mode uint32"},
    {"ChangePermissionsRequest", "1 account_username string; 2 path string; 3 mode uint32; 4 recursive bool"},
    {"CreateArchiveRequest",
     "1 account_username string; 2 source_paths repeated string; 3 destination_path string; "
     "4 format int32"},
    {"ExtractArchiveRequest",
     "1 account_username string; 2 archive_path string; 3 destination_path string; "
     "4 format int32"},
    {"WriteFileOk", "1 bytes_written uint64"},
    {"ListDirectoryOk", "1 entries repeated DirectoryEntry"},
    {"DirectoryEntry",
     "1 name string; 2 is_directory bool; 3 size_bytes uint64; 4 mode uint32; "
     "5 modified_unix uint64"},
    {"ReadFileChunk", "1 data bytes"},
    {"CreateArchiveOk", "1 archive_bytes uint64"},
    {"ExtractArchiveOk", "1 entries_extracted uint32"},
    {"SetAccountQuotaRequest", "1 username string; 2 quota_bytes uint64"},
    {"DeleteFtpsUserRequest", "1 account_username string; 2 ftps_username string"},
    {"DeleteSftpUserRequest", "1 account_username string; 2 sftp_username string"},
    {"GetAgentInfoRequest", ""},
    {"GetHostMetricsRequest", ""},
    {"GetServiceStatusesRequest", ""},
    {"GetAccountsDiskUsageRequest", ""},
    {"GetSftpJailStatusRequest", ""},
    {"GetQuotaEnforceabilityRequest", ""},
    {"GetServerFingerprintInputsRequest", ""},
    {"DisableFtpsRequest", ""},
    {"ReloadFtpsTlsRequest", ""},
    {"ListBansRequest", ""},
    {"ReloadWebServerRequest", ""},
    {"ListPhpVersionsRequest", ""},
    {"SuspendAccountOk", ""},
    {"UnsuspendAccountOk", ""},
    {"SetAccountQuotaOk", ""},
    {"UpdateSitePhpVersionOk", ""},
    {"EnableSiteOk", ""},
    {"DisableSiteOk", ""},
    {"DeleteSiteOk", ""},
    {"ReloadWebServerOk", ""},
    {"RemoveCertificateOk", ""},
    {"DeleteEntryOk", ""},
    {"MoveEntryOk", ""},
    {"CreateDirectoryOk", ""},
    {"ChangePermissionsOk", ""},
    {"DropDatabaseOk", ""},
    {"SetDatabasePasswordOk", ""},
    {"UpdateCronEntryOk", ""},
    {"DeleteCronEntryOk", ""},
    {"SetCronEntryEnabledOk", ""},
    {"SetCronEnvironmentOk", ""},
    {"SetAccountCronSuspendedOk", ""},
    {"SetSftpPasswordOk", ""},
    {"DeleteSftpUserOk", ""},
    {"SetFtpsPasswordOk", ""},
    {"DeleteFtpsUserOk", ""},
    {"AllowPortOk", ""},
    {"DenyPortOk", ""},
    {"BanAddressOk", ""},
    {"UnbanAddressOk", ""},
    {"DeleteBackupOk", ""},
    {"GetAgentInfoResponse", "1 ok AgentInfo in result; 2 error AgentError in result"},
    {"CreateAccountResponse", "1 ok CreateAccountOk in result; 2 error AgentError in result"},
    {"SuspendAccountResponse", "1 ok SuspendAccountOk in result; 2 error AgentError in result"},
    {"UnsuspendAccountResponse", "1 ok UnsuspendAccountOk in result; 2 error AgentError in result"},
    {"GetAccountSuspensionStateResponse", "1 ok GetAccountSuspensionStateOk in result; 2 error AgentError in result"},
    {"DeleteAccountResponse", "1 ok DeleteAccountOk in result; 2 error AgentError in result"},
    {"SetAccountQuotaResponse", "1 ok SetAccountQuotaOk in result; 2 error AgentError in result"},
    {"GetAccountUsageResponse", "1 ok GetAccountUsageOk in result; 2 error AgentError in result"},
    {"RepairAccountHomeGroupsResponse", "1 ok RepairAccountHomeGroupsOk in result; 2 error AgentError in result"},
    {"CreateSiteResponse", "1 ok CreateSiteOk in result; 2 error AgentError in result"},
    {"UpdateSitePhpVersionResponse", "1 ok UpdateSitePhpVersionOk in result; 2 error AgentError in result"},
    {"EnableSiteResponse", "1 ok EnableSiteOk in result; 2 error AgentError in result"},
    {"DisableSiteResponse", "1 ok DisableSiteOk in result; 2 error AgentError in result"},
    {"DeleteSiteResponse", "1 ok DeleteSiteOk in result; 2 error AgentError in result"},
    {"TailSiteLogResponse", "1 log_line TailSiteLogLine in result; 2 error AgentError in result"},
    {"ReloadWebServerResponse", "1 ok ReloadWebServerOk in result; 2 error AgentError in result"},
    {"InstallCertificateResponse", "1 ok InstallCertificateOk in result; 2 error AgentError in result"},
    {"RemoveCertificateResponse", "1 ok RemoveCertificateOk in result; 2 error AgentError in result"},
    {"GenerateSelfSignedResponse", "1 ok GenerateSelfSignedOk in result; 2 error AgentError in result"},
    {"ListPhpVersionsResponse", "1 ok ListPhpVersionsOk in result; 2 error AgentError in result"},
    {"InstallPhpVersionResponse",
     "1 progress Progress in result; 2 ok InstallPhpVersionOk in result; "
     "3 error AgentError in result"},
    {"ListDirectoryResponse", "1 ok ListDirectoryOk in result; 2 error AgentError in result"},
    {"ReadFileResponse", "1 file_chunk ReadFileChunk in result; 2 error AgentError in result"},
    {"WriteFileResponse", "1 ok WriteFileOk in result; 2 error AgentError in result"},
    {"DeleteEntryResponse", "1 ok DeleteEntryOk in result; 2 error AgentError in result"},
    {"MoveEntryResponse", "1 ok MoveEntryOk in result; 2 error AgentError in result"},
    {"CreateDirectoryResponse", "1 ok CreateDirectoryOk in result; 2 error AgentError in result"},
    {"ChangePermissionsResponse", "1 ok ChangePermissionsOk in result; 2 error AgentError in result"},
    {"CreateArchiveResponse", "1 ok CreateArchiveOk in result; 2 error AgentError in result"},
    {"ExtractArchiveResponse", "1 ok ExtractArchiveOk in result; 2 error AgentError in result"},
    {"CreateDatabaseResponse", "1 ok CreateDatabaseOk in result; 2 error AgentError in result"},
    {"DropDatabaseResponse", "1 ok DropDatabaseOk in result; 2 error AgentError in result"},
    {"ListDatabasesResponse", "1 ok ListDatabasesOk in result; 2 error AgentError in result"},
    {"SetDatabasePasswordResponse", "1 ok SetDatabasePasswordOk in result; 2 error AgentError in result"},
    {"GetDatabaseSizeResponse", "1 ok GetDatabaseSizeOk in result; 2 error AgentError in result"},
    {"RepairDatabaseGrantsResponse", "1 ok RepairDatabaseGrantsOk in result; 2 error AgentError in result"},
    {"CreateSftpUserResponse", "1 ok CreateSftpUserOk in result; 2 error AgentError in result"},
    {"SetSftpPasswordResponse", "1 ok SetSftpPasswordOk in result; 2 error AgentError in result"},
    {"DeleteSftpUserResponse", "1 ok DeleteSftpUserOk in result; 2 error AgentError in result"},
    {"SetAccountLoginsLockedResponse", "1 ok SetAccountLoginsLockedOk in result; 2 error AgentError in result"},
    {"EnableFtpsResponse", "1 ok EnableFtpsOk in result; 2 error AgentError in result"},
    {"DisableFtpsResponse", "1 ok DisableFtpsOk in result; 2 error AgentError in result"},
    {"GetFtpsStatusResponse", "1 ok GetFtpsStatusOk in result; 2 error AgentError in result"},
    {"ReloadFtpsTlsResponse", "1 ok ReloadFtpsTlsOk in result; 2 error AgentError in result"},
    {"CreateFtpsUserResponse", "1 ok CreateFtpsUserOk in result; 2 error AgentError in result"},
    {"SetFtpsPasswordResponse", "1 ok SetFtpsPasswordOk in result; 2 error AgentError in result"},
    {"DeleteFtpsUserResponse", "1 ok DeleteFtpsUserOk in result; 2 error AgentError in result"},
    {"ListCronEntriesResponse", "1 ok ListCronEntriesOk in result; 2 error AgentError in result"},
    {"CreateCronEntryResponse", "1 ok CreateCronEntryOk in result; 2 error AgentError in result"},
    {"UpdateCronEntryResponse", "1 ok UpdateCronEntryOk in result; 2 error AgentError in result"},
    {"DeleteCronEntryResponse", "1 ok DeleteCronEntryOk in result; 2 error AgentError in result"},
    {"SetCronEntryEnabledResponse", "1 ok SetCronEntryEnabledOk in result; 2 error AgentError in result"},
    {"GetCronEntryOutputResponse", "1 ok GetCronEntryOutputOk in result; 2 error AgentError in result"},
    {"GetCronEnvironmentResponse", "1 ok GetCronEnvironmentOk in result; 2 error AgentError in result"},
    {"SetCronEnvironmentResponse", "1 ok SetCronEnvironmentOk in result; 2 error AgentError in result"},
    {"SetAccountCronSuspendedResponse", "1 ok SetAccountCronSuspendedOk in result; 2 error AgentError in result"},
    {"ListRulesResponse", "1 ok ListRulesOk in result; 2 error AgentError in result"},
    {"AllowPortResponse", "1 ok AllowPortOk in result; 2 error AgentError in result"},
    {"DenyPortResponse", "1 ok DenyPortOk in result; 2 error AgentError in result"},
    {"BanAddressResponse", "1 ok BanAddressOk in result; 2 error AgentError in result"},
    {"UnbanAddressResponse", "1 ok UnbanAddressOk in result; 2 error AgentError in result"},
    {"ListBansResponse", "1 ok ListBansOk in result; 2 error AgentError in result"},
    {"GetHostMetricsResponse", "1 ok HostMetrics in result; 2 error AgentError in result"},
    {"GetServiceStatusesResponse", "1 ok GetServiceStatusesOk in result; 2 error AgentError in result"},
    {"GetAccountsDiskUsageResponse", "1 ok GetAccountsDiskUsageOk in result; 2 error AgentError in result"},
    {"GetSftpJailStatusResponse", "1 ok GetSftpJailStatusOk in result; 2 error AgentError in result"},
    {"GetQuotaEnforceabilityResponse", "1 ok GetQuotaEnforceabilityOk in result; 2 error AgentError in result"},
    {"GetServerFingerprintInputsResponse",
     "1 ok GetServerFingerprintInputsOk in result; 2 error AgentError in result"},
    {"CreateBackupResponse",
     "1 progress Progress in result; 2 ok CreateBackupOk in result; 3 error AgentError in result"},
    {"RestoreBackupResponse",
     "1 progress Progress in result; 2 ok RestoreBackupOk in result; "
     "3 error AgentError in result"},
    {"ListBackupsResponse", "1 ok ListBackupsOk in result; 2 error AgentError in result"},
    {"DeleteBackupResponse", "1 ok DeleteBackupOk in result; 2 error AgentError in result"},
    {"ProbeDestinationResponse", "1 ok ProbeDestinationOk in result; 2 error AgentError in result"},
};

// Renders a descriptor in the notation of the table. Fields and reserved tags come from two
// separate lists in the descriptor, so both are gathered with their numbers, sorted together and
// then joined. For PhpVersion this gives "1 version string; 2 socket_directory string; 3
// reserved".
std::string describe(const Descriptor& d) {
  // The tag is kept as an int beside its finished text so that the sort can go by number; the text
  // alone would order by its characters.
  std::vector<std::pair<int, std::string>> parts;
  // field(i) follows the order of declaration in the .proto file, not the tag order. Moving a
  // field within its message without renumbering it therefore changes nothing in the result once
  // the parts are sorted.
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor* f = d.field(i);
    // Ends in a space so that the label, if there is one, and the type can simply be appended. A
    // field without a label, such as tag 1 of PhpSetting, becomes "1 name string".
    std::string s = std::to_string(f->number()) + " " + f->name() + " ";
    if (f->is_repeated()) s += "repeated ";
    // True only where the definition spells out `optional`. In proto3 that keyword makes an unset
    // field distinguishable from one set to zero, so losing it changes what a receiver can tell
    // without changing tag or type. BanEntry shows it with "4 expires_in_seconds optional uint32".
    if (f->has_optional_keyword()) s += "optional ";
    // type_name() says just "message" for every record, so the record's own name is used instead
    // and a field switched from one message to another is noticed. For scalars it gives the
    // declared type, which keeps string apart from bytes and int32 from sint32, pairs that share
    // one C++ type but differ on the wire or in their checks. The message name is unqualified,
    // which is unambiguous while all files share one package.
    s += f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->name() : f->type_name();
    // protobuf represents a proto3 `optional` field as the sole member of a synthetic oneof. The
    // "real" accessor returns null for those; containing_oneof() would add an " in _max_entries"
    // to the max_entries field of CreateCronEntryRequest. Only oneofs written in the definition
    // are named, such as "in result" in the replies and "in state" in BackupInfo.
    if (const auto* oneof = f->real_containing_oneof()) s += " in " + oneof->name();
    parts.emplace_back(f->number(), std::move(s));
  }
  // Reserved tags are not among the fields, so they need a pass of their own. Listing them makes a
  // dropped reservation fail the comparison even before the tag is given to a new field. Only
  // numbers are covered here; reserved names are kept in a different list of the descriptor.
  for (int i = 0; i < d.reserved_range_count(); ++i) {
    // The end of a message's reserved range is exclusive. Tags 2 and 3 of DatabaseInfo give the
    // same two parts whether they are reserved as one range (start 2, end 4) or as two single
    // numbers (2 to 3 and 3 to 4). Every number gets its own part, so this suits short ranges; one
    // reaching to the maximum tag would produce hundreds of millions of parts.
    for (int n = d.reserved_range(i)->start; n < d.reserved_range(i)->end; ++n) {
      // The number goes into the text as well, because the joining loop writes out the text alone.
      parts.emplace_back(n, std::to_string(n) + " reserved");
    }
  }
  // Pairs compare by their first member, the int, so tag 10 of HostMetrics lands after tag 9;
  // sorted as text, "10 load_average_15m" would come before "2 memory_used_bytes". It also moves
  // reserved tags, which were gathered last, into place: tag 3 of ServiceStatus ends up between
  // running and state. A tag cannot be both used and reserved in a valid definition, so the text
  // never has to break a tie.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& [number, text] : parts) {
    // No part is empty, so an empty `out` can only mean that this is the first one. The separator
    // thus stands between parts, never at either end, and a message without parts yields "", which
    // is what its row holds.
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// Adds `file` and, by recursion, everything it imports directly or indirectly to `files`. The
// caller passes the same set to each call, so the walks from different methods build up one
// result. The pointers belong to the descriptor pool and are not to be freed.
void collect(const FileDescriptor* file, std::set<const FileDescriptor*>& files) {
  // insert() reports false for a file that is already in the set, and its imports have then been
  // taken care of by the earlier visit. Without this stop a file imported from many places, or
  // shared by many methods, would be walked again each time. Comparing pointers is enough because
  // a pool holds one descriptor for each file.
  if (!files.insert(file).second) return;
  // Following imports is what reaches a file that defines only shared records and no request of
  // its own. It also brings in any foreign file that is imported, which the package check in the
  // last test then rejects.
  for (int i = 0; i < file->dependency_count(); ++i) collect(file->dependency(i), files);
}

// Goes from the table to the descriptors: every row must find its message, and the message must
// look as the row says. A message without a row goes unnoticed here; the next test catches that.
TEST(Schema, EveryMessageHasTheFieldsOfItsTable) {
  // The pool of all definitions compiled into this program. It owns the descriptors handed out
  // below, so they stay valid for the whole run.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  (void)catalogue();  // links every generated file in
  for (const Layout& layout : kLayouts) {
    // The checks below sit on the same lines for every row, so the message name has to be attached
    // to a failure to tell which row it came from.
    SCOPED_TRACE(layout.message);
    // The pool looks up full names, for example "qorin.agent.v1.PhpVersion". A message nested in
    // another would be called "Outer.Inner" after the package, so a plain name in the table finds
    // top-level messages only.
    const Descriptor* d = pool->FindMessageTypeByName(std::string("qorin.agent.v1.") + layout.message);
    // Must be an ASSERT, since the lines below dereference `d`. It ends the whole test, so the
    // rows after an unknown name are not compared in that run, whereas the EXPECTs below let the
    // remaining rows go on.
    ASSERT_NE(d, nullptr);
    // describe() returns a std::string, so this compares contents and not pointers. Renaming the
    // reason field of BanEntry, for instance, would leave "1 address string" equal and fail at the
    // second part, with both full texts printed.
    EXPECT_EQ(describe(*d), layout.fields);
    // describe() does not mention nested types, and the next test collects top-level names only,
    // so a nested message would escape both without this line. It rules out map fields as well,
    // because protobuf generates a nested entry message for each of them.
    EXPECT_EQ(d->nested_type_count(), 0);
    // Enums declared inside a message; those at file level are checked in the next test.
    EXPECT_EQ(d->enum_type_count(), 0);
    // An extension range hands out tags that would show up neither as fields nor as reserved in
    // the rendered layout.
    EXPECT_EQ(d->extension_range_count(), 0);
  }
}

// Goes the other way, from the definition files to the table, so that a message added to the
// protocol cannot stay out of the table. It also holds the files to the rules that the rendered
// layouts rely on: one package, proto3, no enums and no extensions.
TEST(Schema, ThePackageDefinesNoOtherMessage) {
  std::set<const FileDescriptor*> files;
  // The walk starts from the files that define the requests. A reply is found when it shares such
  // a file or lives in one that is imported from there; a listed reply defined anywhere else would
  // be missing from `defined` and fail the comparison with the table.
  for (const MethodInfo& m : catalogue()) collect(m.request->file(), files);
  // Bare names are enough as keys, because the package check below keeps all files in one
  // namespace, where protobuf does not allow two messages of the same name.
  std::set<std::string> defined;
  for (const FileDescriptor* file : files) {
    SCOPED_TRACE(file->name());
    // Fails for an import from outside the protocol too, since collect() follows every dependency.
    // Using google.protobuf.Timestamp in a message, for example, would pull in a file of package
    // google.protobuf; times are plain int64 or uint64 fields instead, such as created_at_unix.
    EXPECT_EQ(file->package(), "qorin.agent.v1");
    // The table's `optional` marker has its meaning from proto3, where a plain scalar has no
    // presence of its own. Under proto2 ordinary fields carry that keyword as well, and describe()
    // would print it for them.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // Counts enums at file level only; together with the nested check above, this leaves no place
    // for one. A coded field is therefore an int32, and its values have to be pinned elsewhere, as
    // the envelope test does for the error codes.
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    // Only top-level messages are listed by a file, which is complete as long as the first test
    // finds no nested types. All names go into one set, so it does not matter which file a message
    // is in, and moving one between files of the package passes.
    for (int i = 0; i < file->message_type_count(); ++i) defined.insert(file->message_type(i)->name());
  }
  std::set<std::string> listed;
  // A set would silently swallow a name listed twice, so the result of insert() is checked, and
  // the repeated name is printed.
  for (const Layout& layout : kLayouts) EXPECT_TRUE(listed.insert(layout.message).second) << layout.message;
  // Equality works in both directions: a message defined without a row is extra on the left, and a
  // row whose message is in none of the collected files is extra on the right. gtest prints both
  // sets when they differ.
  EXPECT_EQ(defined, listed);
  // The two sets would still agree if a message and its row were deleted together. The fixed
  // number makes adding or removing a message a deliberate step that has to be taken here too.
  EXPECT_EQ(listed.size(), 247u);
}

}  // namespace
}  // namespace qorin::agent::rpc
