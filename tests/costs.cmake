# How long each test binary runs, in seconds, as
# measured in one run of the suite on an idle machine of 8 cores. ctest starts
# the costliest tests first; once a tree has run its tests it orders them by
# the times it measured itself, but a fresh tree (CI's clean clone) has only
# these. Without them it starts the tests in the order they are declared, and
# a long test declared late ends the run minutes after every other. The
# figures only order the tests: a stale one costs time, not a result.
# Binaries under 5 s are left out (cost 0). A binary that took the tests of
# several in has the sum of their figures.
set(QORIN_TEST_COSTS
  ops_backup_restore_crash_mariadb_test 439
  e2e_account_delete_crash_test 397
  e2e_tenant_holds_test 368
  ops_logins_hostile_test 282
  ops_ssl_vhost_crash_test 275
  e2e_hosting_crash_test 195
  e2e_cut_changes_crash_test 168
  e2e_account_useradd_cut_test 160
  e2e_hosting_day_test 148
  ops_ssl_crash_test 139
  e2e_account_hostile_test 134
  e2e_sites_tenants_test 132
  e2e_name_handover_test 128
  e2e_accounts_service_test 127
  e2e_account_delete_test 113
  e2e_logins_service_test 111
  e2e_backup_service_test 107
  ops_ftps_vsftpd_test 94
  ops_db_mariadb_test 74
  e2e_cron_service_test 71
  ops_backup_tar_test 69
  e2e_agent_work_test 57
  e2e_sites_service_test 50
  ops_safe_write_unit_test 50
  e2e_sites_answers_test 48
  e2e_sites_hostile_test 48
  ops_firewall_nft_test 44
  e2e_files_service_test 42
  ops_backup_unit_test 41
  ops_cron_crash_test 41
  ops_accounts_crash_test 39
  ops_accounts_lock_tsan_test 37
  prepare_host_test 35
  e2e_db_service_test 33
  e2e_ssl_service_test 31
  e2e_serving_test 27
  e2e_stream_test 27
  sandbox_test 22
  e2e_startup_test 20
  ops_ssl_openssl_nginx_test 20
  ops_backup_mariadb_test 18
  nginx_include_test 18
  e2e_php_service_test 18
  host_snapshot_test 17
  support_private_services_test 16
  e2e_account_logins_test 15
  e2e_monitor_service_test 15
  e2e_account_state_test 15
  e2e_firewall_service_test 14
  ops_sftp_crash_test 14
  e2e_bridge_test 14
  core_process_test 14
  ops_ssl_race_test 14
  ops_db_test 13
  ops_sftp_sandbox_test 13
  ops_firewall_lockout_test 12
  ops_cron_real_operations_test 12
  e2e_uploads_test 10
  support_mariadb_session_test 10
  ops_php_fpm_test 9
  ops_accounts_unit_test 9
  ops_ftps_logins_crash_test 9
  ops_files_host_test 9
  ops_ftps_logins_sandbox_test 8
  ops_accounts_tools_test 8
  ops_cron_entry_files_test 8
  ops_logins_tools_test 8
  e2e_command_line_test 8
  ops_accounts_delete_tools_test 7
  e2e_backup_startup_test 7
  e2e_whole_daemon_test 7
  ops_logins_unit_test 7
  e2e_system_service_test 6
  ops_monitor_sandbox_test 6
  core_unit_test 6
)
