/*
 * Converts the backup records to JSON text and back. Writers build an ordered document and dump
 * it, pretty for manifests and summaries, compact for markers and ledgers. Readers first pass the
 * bytes through one strict parse into a document, then pull typed members out of it. Failure
 * travels upwards as an empty optional: one bad member empties its record, and that empties the
 * record around it, so a caller gets a whole record or nothing. A key that is written only under a
 * condition must be optional in the matching reader, or the writer's own output would be refused.
 */
#include "ops/backup/model/backup_json.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/text/utf8.hpp"

namespace qorin::ops::backup {

namespace {

using Json = nlohmann::ordered_json;

// Deeper documents are refused: nothing this agent writes nests past five
// levels, and a bound keeps a hostile file from costing more than its size.
constexpr std::size_t kMaxDepth = 64;

// ---- Writing ----------------------------------------------------------------------

Json manifest_json(const BackupManifest& m) {
  // The document type keeps keys in the order they are first assigned, so the order of these
  // assignments is the order in the file; moving a line changes the bytes written.
  Json databases = Json::array();
  for (const auto& d : m.databases) {
    Json entry = Json::object();
    entry["name"] = d.name;
    entry["bytes"] = d.bytes;
    entry["sha256"] = d.sha256;
    databases.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["version"] = m.version;
  j["account"] = m.account;
  j["backup_id"] = m.backup_id;
  j["created_at_unix"] = m.created_at_unix;
  j["home_bytes"] = m.home_bytes;
  j["databases"] = std::move(databases);
  j["agent_version"] = m.agent_version;
  // The three optional members are left out when unset, which keeps "not known" apart from a
  // measured 0.
  if (m.account_uid) j["account_uid"] = *m.account_uid;
  if (m.home_allocated_bytes) j["home_allocated_bytes"] = *m.home_allocated_bytes;
  if (m.home_inodes) j["home_inodes"] = *m.home_inodes;
  return j;
}

// The two plain reasons become strings and the third an object that carries its number: version 7
// gives {"UnknownVersion":{"version":7}}. `read_reason` takes back exactly these shapes, so the
// spellings must change together.
Json reason_json(const UnreadableReason& reason) {
  switch (reason.kind()) {
    case UnreadableReason::Kind::Corrupt:
      return "Corrupt";
    case UnreadableReason::Kind::NotARegularFile:
      return "NotARegularFile";
    case UnreadableReason::Kind::UnknownVersion: {
      Json inner = Json::object();
      inner["version"] = reason.version();
      Json outer = Json::object();
      outer["UnknownVersion"] = std::move(inner);
      return outer;
    }
  }
  // Reached only by a value outside the enumeration, which is then written as the reason that
  // claims least.
  return "Corrupt";
}

std::string pretty(const Json& j) {
  // Texts written here are valid UTF-8 (validated names, hexadecimal
  // digits); `replace` keeps the dump from throwing should one not be.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// ---- Reading: one strict document -----------------------------------------------------

// Builds the document through the SAX interface so that what the DOM parser
// would silently accept is refused: a key given twice (the DOM keeps the
// last), and documents nested past kMaxDepth. Number kinds survive as the
// lexer saw them: unsigned, negative (or "-0") integer, or float.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Moves the document out, so it can be called once, and only after the parse has reported
  // success; a failed parse leaves a partial tree here.
  Json take() { return std::move(root_); }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    Json& object = *stack_.back();
    if (object.contains(k)) return false;
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  // Returning false makes the parse end with a plain failure instead of an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Places a value where the document stands and gives its address.
  Json* place(Json value) {
    // With nothing open the value is the document itself, which may also be a bare number or
    // string.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // Appending may move the parent's existing children to new storage. That is harmless because
    // the parent is the innermost open container: the stack holds addresses of it and its
    // ancestors, and its earlier children are closed. Growing a container that is not on top would
    // leave dangling pointers above it.
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // One pending key is enough: a nested container is stored under its key as it opens, before
    // keys of its own overwrite the field.
    Json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    // Checked before the push, so 64 open containers are accepted and the 65th is refused.
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  // The open containers, outermost first. These are borrowed addresses inside `root_`, so `root_`
  // must stay in place while the parse runs.
  std::vector<Json*> stack_;
  std::string pending_key_;
};

std::optional<Json> parse_strict(std::string_view bytes) {
  // The lexer would skip a byte-order mark; this format has none.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!core::text::is_valid_utf8(bytes)) return std::nullopt;
  StrictBuilder builder;
  bool ok = false;
  try {
    // The strict flag refuses anything but white space after the value, so "{} {}" fails. With
    // comments not ignored, a comment is an error too.
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.take();
}

// ---- Reading: records -------------------------------------------------------------------

const Json* member(const Json& object, const char* key) {
  // Null means the key is absent. A key whose value is JSON null gives a non-null pointer, so an
  // optional member written as null fails its type check instead of counting as missing. The
  // pointer borrows from the document and must not outlive it.
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Accepts a number only if it was lexed as unsigned: "-0" arrives as a signed integer, "1.0" and
// "1e3" as floats, and an integer above the 64-bit range also as a float, so each is refused
// without a range check here.
std::optional<std::uint64_t> as_u64(const Json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::uint32_t> as_u32(const Json* v) {
  auto n = as_u64(v);
  // 4294967295 passes and 4294967296 is refused; without the test the cast would silently turn the
  // latter into 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::int64_t> as_i64(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // Unsigned values come first because they also answer true to `is_number_integer`, and reading
  // one above the signed range that way would wrap. 9223372036854775808, one past the maximum, is
  // refused here.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> as_text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<ManifestDatabase> read_database(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto name = as_text(member(j, "name"));
  auto bytes = as_u64(member(j, "bytes"));
  auto sha256 = as_text(member(j, "sha256"));
  if (!name || !bytes || !sha256) return std::nullopt;
  return ManifestDatabase{std::move(*name), *bytes, std::move(*sha256)};
}

// Reads the members first and tests them together, before anything is moved into the record. The
// version has to be a number but is not compared with a known one, so a manifest of another
// version still reads if its members fit; judging it is left to the caller.
std::optional<BackupManifest> read_manifest_record(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto version = as_u32(member(j, "version"));
  auto account = as_text(member(j, "account"));
  auto backup_id = as_text(member(j, "backup_id"));
  auto created = as_i64(member(j, "created_at_unix"));
  auto home_bytes = as_u64(member(j, "home_bytes"));
  const Json* databases = member(j, "databases");
  auto agent_version = as_text(member(j, "agent_version"));
  if (!version || !account || !backup_id || !created || !home_bytes || databases == nullptr ||
      !databases->is_array() || !agent_version) {
    return std::nullopt;
  }
  BackupManifest m;
  m.version = *version;
  m.account = std::move(*account);
  m.backup_id = std::move(*backup_id);
  m.created_at_unix = *created;
  m.home_bytes = *home_bytes;
  for (const Json& entry : *databases) {
    auto d = read_database(entry);
    // One bad entry refuses the manifest, so a database is not silently missing from the list.
    if (!d) return std::nullopt;
    m.databases.push_back(std::move(*d));
  }
  m.agent_version = std::move(*agent_version);
  // Absent leaves the field unset; present but not a 32-bit unsigned number refuses the manifest.
  if (const Json* uid = member(j, "account_uid")) {
    auto n = as_u32(uid);
    if (!n) return std::nullopt;
    m.account_uid = *n;
  }
  // Optional: older manifests do not have them; one that is there must read.
  for (auto [key, field] : {std::pair{"home_allocated_bytes", &m.home_allocated_bytes},
                            std::pair{"home_inodes", &m.home_inodes}}) {
    // The pairs hold the addresses of the fields in `m`, so a number read here lands straight in
    // the record.
    const Json* value = member(j, key);
    if (value == nullptr) continue;
    auto number = as_u64(value);
    if (!number) return std::nullopt;
    *field = *number;
  }
  return m;
}

std::optional<ReadableBackup> read_readable(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const Json* manifest_json = member(j, "manifest");
  if (manifest_json == nullptr) return std::nullopt;
  auto manifest = read_manifest_record(*manifest_json);
  auto bytes = as_u64(member(j, "artifact_bytes"));
  auto sha256 = as_text(member(j, "artifact_sha256"));
  if (!manifest || !bytes || !sha256) return std::nullopt;
  return ReadableBackup{std::move(*manifest), *bytes, std::move(*sha256)};
}

std::optional<UnreadableReason> read_reason(const Json& j) {
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    if (text == "Corrupt") return UnreadableReason(UnreadableReason::Kind::Corrupt);
    if (text == "NotARegularFile") return UnreadableReason(UnreadableReason::Kind::NotARegularFile);
    return std::nullopt;
  }
  // The outer object must hold the one key and no other, while the inner one may carry extra keys,
  // which are skipped.
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const Json* inner = member(j, "UnknownVersion");
  if (inner == nullptr || !inner->is_object()) return std::nullopt;
  auto version = as_u32(member(*inner, "version"));
  if (!version) return std::nullopt;
  return UnreadableReason::unknown_version(*version);
}

std::optional<BackupState> read_state(const Json& j) {
  // The size test makes the choice below unambiguous: an object with both "readable" and
  // "unreadable" has two members and is refused, as is one with an unrelated extra key.
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  if (const Json* readable = member(j, "readable")) {
    auto r = read_readable(*readable);
    if (!r) return std::nullopt;
    return BackupState(std::move(*r));
  }
  if (const Json* unreadable = member(j, "unreadable")) {
    auto r = read_reason(*unreadable);
    if (!r) return std::nullopt;
    return BackupState(*r);
  }
  return std::nullopt;
}

}  // namespace

std::string to_pretty_json(const BackupManifest& manifest) { return pretty(manifest_json(manifest)); }

std::string to_pretty_json(const BackupSummary& summary) {
  Json state = Json::object();
  // The state decides which accessor may be used, and one of the two keys is written, as
  // `read_state` requires.
  if (summary.state.readable()) {
    const ReadableBackup& r = summary.state.readable_backup();
    Json readable = Json::object();
    readable["manifest"] = manifest_json(r.manifest);
    readable["artifact_bytes"] = r.artifact_bytes;
    readable["artifact_sha256"] = r.artifact_sha256;
    state["readable"] = std::move(readable);
  } else {
    state["unreadable"] = reason_json(summary.state.unreadable_reason());
  }
  Json j = Json::object();
  j["backup_id"] = summary.backup_id;
  j["version"] = summary.version;
  j["state"] = std::move(state);
  return pretty(j);
}

std::optional<BackupManifest> parse_manifest(std::string_view bytes) {
  auto j = parse_strict(bytes);
  if (!j) return std::nullopt;
  return read_manifest_record(*j);
}

// Defaults apply to a missing id or version, not to one of the wrong type, which refuses the
// summary. The top-level version is not compared with the one in the manifest or in an unreadable
// reason.
std::optional<BackupSummary> parse_summary(std::string_view bytes) {
  auto j = parse_strict(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  std::string backup_id;
  if (const Json* id = member(*j, "backup_id")) {
    auto text = as_text(id);
    if (!text) return std::nullopt;
    backup_id = std::move(*text);
  }
  std::uint32_t version = 0;
  if (const Json* v = member(*j, "version")) {
    auto n = as_u32(v);
    if (!n) return std::nullopt;
    version = *n;
  }
  const Json* state_json = member(*j, "state");
  if (state_json == nullptr) return std::nullopt;
  auto state = read_state(*state_json);
  if (!state) return std::nullopt;
  return BackupSummary{std::move(backup_id), version, std::move(*state)};
}

std::string to_compact_json(const RestoreMarker& marker) {
  Json j = Json::object();
  j["version"] = marker.version;
  j["account"] = marker.account;
  j["backup_id"] = marker.backup_id;
  j["owner_uid"] = marker.owner_uid;
  j["home_gid"] = marker.home_gid;
  j["home_mode"] = marker.home_mode;
  // Written only when true; the reader takes a missing key as false, so both values survive a
  // round trip.
  if (marker.home_was_absent) j["home_was_absent"] = true;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The six required numbers and texts are checked for type and range alone. A version other than 1
// is handed on, unlike in the ledger's reader.
std::optional<RestoreMarker> parse_restore_marker(std::string_view bytes) {
  auto j = parse_strict(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto version = as_u32(member(*j, "version"));
  auto account = as_text(member(*j, "account"));
  auto backup_id = as_text(member(*j, "backup_id"));
  auto owner = as_u32(member(*j, "owner_uid"));
  auto gid = as_u32(member(*j, "home_gid"));
  auto mode = as_u32(member(*j, "home_mode"));
  if (!version || !account || !backup_id || !owner || !gid || !mode) return std::nullopt;
  bool home_was_absent = false;
  if (const Json* absent = member(*j, "home_was_absent")) {
    if (!absent->is_boolean()) return std::nullopt;
    home_was_absent = absent->get<bool>();
  }
  return RestoreMarker{*version, std::move(*account), std::move(*backup_id), *owner, *gid, *mode, home_was_absent};
}

std::string_view dump_state_name(DumpState state) {
  switch (state) {
    case DumpState::Dumping:
      return "dumping";
    case DumpState::Dumped:
      return "dumped";
    case DumpState::Dropping:
      return "dropping";
    case DumpState::Dropped:
      return "dropped";
    case DumpState::Loaded:
      return "loaded";
    case DumpState::Kept:
      return "kept";
    case DumpState::Loading:
      return "loading";
    case DumpState::Reloading:
      return "reloading";
  }
  // Only a value outside the enumeration gets here; the switch returns for each named state.
  return "dumping";
}

std::optional<DumpState> dump_state_named(std::string_view name) {
  // Searches by comparing with `dump_state_name`, so the spellings live in one place. A state
  // added to the switch must be added to this list as well, or ledgers that hold it can be written
  // but not read back.
  for (DumpState s : {DumpState::Dumping, DumpState::Dumped, DumpState::Dropping, DumpState::Dropped,
                      DumpState::Loaded, DumpState::Kept, DumpState::Loading, DumpState::Reloading}) {
    if (dump_state_name(s) == name) return s;
  }
  return std::nullopt;
}

std::string to_compact_json(const RollbackLedger& ledger) {
  Json databases = Json::array();
  for (const LedgerEntry& e : ledger.databases) {
    Json entry = Json::object();
    entry["name"] = e.database;
    entry["state"] = dump_state_name(e.state);
    // The last three members are written only when they differ from false, "" and 0, the values
    // the reader starts from, so leaving them out loses nothing.
    if (e.created) entry["created"] = true;
    if (!e.mark.empty()) entry["mark"] = e.mark;
    if (e.tries != 0) entry["tries"] = e.tries;
    databases.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["version"] = ledger.version;
  j["account"] = ledger.account;
  j["uid"] = ledger.uid;
  j["databases"] = std::move(databases);
  if (ledger.swap_pending) j["swap_pending"] = true;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<RollbackLedger> parse_rollback_ledger(std::string_view bytes) {
  auto j = parse_strict(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto version = as_u32(member(*j, "version"));
  auto account = as_text(member(*j, "account"));
  auto uid = as_u32(member(*j, "uid"));
  const Json* databases = member(*j, "databases");
  // Another version refuses the ledger outright, before its databases are looked at.
  if (!version || *version != 1 || !account || !uid || databases == nullptr || !databases->is_array()) {
    return std::nullopt;
  }
  RollbackLedger ledger{*version, std::move(*account), *uid, {}};
  for (const Json& entry : *databases) {
    if (!entry.is_object()) return std::nullopt;
    auto name = as_text(member(entry, "name"));
    auto state_text = as_text(member(entry, "state"));
    if (!name || !state_text) return std::nullopt;
    auto state = dump_state_named(*state_text);
    // An unknown state name refuses the whole ledger instead of dropping the entry, since a
    // shorter list would hide a database from the caller.
    if (!state) return std::nullopt;
    bool created = false;
    if (const Json* made = member(entry, "created"); made != nullptr) {
      if (!made->is_boolean()) return std::nullopt;
      created = made->get<bool>();
    }
    std::string mark;
    if (const Json* m = member(entry, "mark"); m != nullptr) {
      auto text = as_text(m);
      if (!text) return std::nullopt;
      mark = std::move(*text);
    }
    std::uint32_t tries = 0;
    if (const Json* t = member(entry, "tries"); t != nullptr) {
      auto count = as_u32(t);
      if (!count) return std::nullopt;
      tries = *count;
    }
    // Entries keep the order of the file. The braces fill the entry by position, so these values
    // must follow the order of its fields.
    ledger.databases.push_back({std::move(*name), *state, created, std::move(mark), tries});
  }
  if (const Json* pending = member(*j, "swap_pending"); pending != nullptr) {
    if (!pending->is_boolean()) return std::nullopt;
    ledger.swap_pending = pending->get<bool>();
  }
  return ledger;
}

}  // namespace qorin::ops::backup
