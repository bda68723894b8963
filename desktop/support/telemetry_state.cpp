/*
 * Keeps the telemetry record as one encrypted file that is read whole, changed in memory and
 * written whole again. A load gets the device key, opens the sealed bytes, parses the current or
 * the older layout, then overlays withdrawn consents still held in memory. A save serialises,
 * seals under a new nonce, replaces the file and only then drops that hold. The queueing functions
 * do all this under telemetry_state_lock(), which load and save expect to be held already. The key
 * file and the held withdrawals have locks of their own.
 */
#include "support/telemetry_state.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/textfmt.hpp"
#include "store/strict_json.hpp"
#include "support/privacy.hpp"
#include "support/private_files.hpp"
#include "support/secure_random.hpp"

namespace telemetry_state {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t system_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value; it
  // is read as 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Atomic because a test may swap the clock while another thread stamps an event. It serves
// now_unix_ms() only; aside_name() reads the system clock directly.
std::atomic<std::uint64_t (*)()> g_clock{&system_clock_ms};

// Covers the whole look-then-create of the key file. Without it two threads could both find no key
// and each write its own, and one would go on with a key that is not on disk. The local static is
// built on first use, which C++ makes thread-safe.
std::mutex& device_key_lock() {
  static std::mutex lock;
  return lock;
}

std::string os_error(int err) { return std::strerror(err); }

// Thrown while reading a record that does not have the expected shape.
struct BadRecord {
  // The struct does not derive from std::exception, so handlers for that type miss it.
  // parse_telemetry_state() therefore turns it into a TelemetryError before it can leave this
  // code.
  std::string message;
};

// Copies a value into the insertion-ordered type, recursing through objects and arrays, so that
// details can sit inside the fixed field order of an event.
ordered_json to_ordered(const json& v) {
  if (v.is_object()) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, x] : v.items()) o[k] = to_ordered(x);  // json objects iterate in byte order
    return o;
  }
  if (v.is_array()) {
    ordered_json a = ordered_json::array();
    for (const auto& x : v) a.push_back(to_ordered(x));
    return a;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Must come before the is_number_integer() test, which is also true for unsigned numbers: a
  // value of 2^63 or more would otherwise turn negative.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

// Looks up all names at once and returns one pointer per name, in the order of `names`, with null
// for an absent field. Callers index the result by position, so a name list and the m[...] uses
// below it must change together. The pointers do not own what they point at.
std::vector<const json*> fields(const json& v, std::span<const char* const> names, const char* what) {
  auto m = strict_json::members(v, names, false);
  if (!m) throw BadRecord{std::string("invalid type: expected ") + what};
  return *m;
}

// Separates an absent field from one of the wrong type. An empty string is accepted.
std::string req_text(const json* v, const char* name) {
  if (!v) throw BadRecord{std::string("missing field `") + name + "`"};
  if (!v->is_string()) throw BadRecord{std::string("invalid type for `") + name + "`, expected a string"};
  return v->get<std::string>();
}

std::uint64_t req_u64(const json* v, const char* name) {
  if (!v) throw BadRecord{std::string("missing field `") + name + "`"};
  auto n = strict_json::as_unsigned(*v, kU64Max);
  if (!n) throw BadRecord{std::string("invalid type for `") + name + "`, expected u64"};
  return *n;
}

// Only absence gives 0. A field that is present with the wrong type still throws.
std::uint64_t opt_u64(const json* v, const char* name) { return v ? req_u64(v, name) : 0; }

// Timestamps are accepted wider than 64 bits (read as the largest value).
std::uint64_t read_timestamp(const json* v) {
  if (!v) throw BadRecord{"missing field `timestamp_unix_ms`"};
  if (auto n = strict_json::as_unsigned(*v, kU64Max)) return *n;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Accepts a float only if it is a whole number of zero or more: 3.0 reads as 3, while 1.5 and
    // -1.0 are refused. The literal is 2^64 as a double; from there on the value is clamped,
    // because converting such a double to 64 bits is undefined.
    if (d >= 0 && std::isfinite(d) && d == std::floor(d)) return d >= 1.8446744073709552e19 ? kU64Max : static_cast<std::uint64_t>(d);
  }
  throw BadRecord{"invalid type for `timestamp_unix_ms`, expected an unsigned integer"};
}

QueuedEvent read_event(const json& v) {
  static constexpr std::array<const char*, 9> kNames{"event_id",  "seq",          "kind",
                                                     "name",      "app_version",  "platform",
                                                     "anonymous_id", "timestamp_unix_ms", "details"};
  const auto m = fields(v, kNames, "struct QueuedEvent");
  QueuedEvent e;
  e.event_id = req_text(m[0], "event_id");
  e.seq = req_u64(m[1], "seq");
  e.kind = req_text(m[2], "kind");
  e.name = req_text(m[3], "name");
  e.app_version = req_text(m[4], "app_version");
  e.platform = req_text(m[5], "platform");
  e.anonymous_id = req_text(m[6], "anonymous_id");
  e.timestamp_unix_ms = read_timestamp(m[7]);
  if (!m[8]) throw BadRecord{"missing field `details`"};
  // Only the presence of details is required. Its type is not checked, so any JSON value is
  // carried over as it is.
  e.details = *m[8];
  return e;
}

// An optional queue that is absent reads as empty, but one malformed event rejects the whole
// record. Length is not checked here; a queue over kQueueLimit is cut when the next event is
// appended.
std::vector<QueuedEvent> read_queue(const json* v, const char* name, bool required) {
  if (!v) {
    if (required) throw BadRecord{std::string("missing field `") + name + "`"};
    return {};
  }
  if (!v->is_array()) throw BadRecord{std::string("invalid type for `") + name + "`, expected a sequence"};
  std::vector<QueuedEvent> out;
  for (const auto& e : *v) out.push_back(read_event(e));
  return out;
}

// Reads the layout that serialize_state() writes. The id, the usage queue and its two counters
// must be present; consent and the diagnostics fields may be missing and then keep the defaults of
// TelemetryState, which are unset, enabled, empty and 0.
TelemetryState read_current(const json& doc) {
  static constexpr std::array<const char*, 9> kNames{
      "consent",           "analytics_id",      "events",
      "events_total",      "flushed_seq",       "diagnostics_enabled",
      "diagnostic_events", "diagnostic_events_total", "diagnostic_flushed_seq"};
  const auto m = fields(doc, kNames, "struct TelemetryState");
  TelemetryState s;
  if (m[0]) {
    if (!m[0]->is_string()) throw BadRecord{"invalid type for `consent`, expected a string"};
    const auto c = m[0]->get<std::string>();
    // The spellings must match consent_text() exactly, including case. An unknown word is an error
    // rather than unset, so a new consent value has to be added in both places.
    if (c == "unset")
      s.consent = Consent::Unset;
    else if (c == "granted")
      s.consent = Consent::Granted;
    else if (c == "denied")
      s.consent = Consent::Denied;
    else
      throw BadRecord{"unknown variant `" + c + "` for `consent`"};
  }
  s.analytics_id = req_text(m[1], "analytics_id");
  s.events = read_queue(m[2], "events", true);
  s.events_total = req_u64(m[3], "events_total");
  s.flushed_seq = req_u64(m[4], "flushed_seq");
  if (m[5]) {
    if (!m[5]->is_boolean()) throw BadRecord{"invalid type for `diagnostics_enabled`, expected a boolean"};
    s.diagnostics_enabled = m[5]->get<bool>();
  }
  s.diagnostic_events = read_queue(m[6], "diagnostic_events", false);
  s.diagnostic_events_total = opt_u64(m[7], "diagnostic_events_total");
  s.diagnostic_flushed_seq = opt_u64(m[8], "diagnostic_flushed_seq");
  return s;
}

// Reads the older layout, recognised by a boolean consent. No events are taken from it, but its
// counters carry on, so new sequence numbers continue after the old ones.
TelemetryState read_legacy(const json& doc) {
  static constexpr std::array<const char*, 4> kNames{"consent", "analytics_id", "events_total", "flushed_seq"};
  const auto m = fields(doc, kNames, "struct LegacyTelemetryState");
  if (!m[0]) throw BadRecord{"missing field `consent`"};
  if (!m[0]->is_boolean()) throw BadRecord{"invalid type for `consent`, expected a boolean"};
  const bool old = m[0]->get<bool>();
  TelemetryState s;
  s.analytics_id = req_text(m[1], "analytics_id");
  s.events_total = opt_u64(m[2], "events_total");
  s.flushed_seq = opt_u64(m[3], "flushed_seq");
  s.diagnostics_enabled = old;
  // One old answer covers two consents now. True keeps diagnostics on but leaves usage unset, so
  // it does not count as a grant; false turns diagnostics off and denies usage.
  s.consent = old ? Consent::Unset : Consent::Denied;
  return s;
}

// Appends the time in milliseconds, for example "device_key.bin.bad-1234", so that files moved
// aside at different times do not replace each other.
std::filesystem::path aside_name(const std::filesystem::path& path) {
  return path.string() + ".bad-" + std::to_string(system_clock_ms());
}

// Writes `bytes` whole under `path` by the rule of private_files: an
// exclusive 0600 temporary file in the same folder, synchronised before the
// rename, removed on any failure. The failure names its step ("folder",
// "temp", "write", "sync", "persist").
std::optional<private_files::Failure> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return private_files::write_file(path, bytes, true);
}

// Takes the oldest entry from the OpenSSL error queue of this thread, so entries left by an
// earlier failure would be reported first. That is why open_sealed() empties the queue.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "cipher failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Lays the output out as nonce, ciphertext, tag. GCM keeps the length of the text, so 100 bytes
// become 12 + 100 + 16 = 128. open_sealed() relies on the same layout.
std::string seal(const DeviceKey& key, std::string_view plaintext) {
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A new random nonce for each write: repeating one under the same key would break the secrecy
  // and the authentication of GCM.
  secure_random::fill(o, kNonceBytes);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) throw TelemetryError("encrypt", "encrypt: " + openssl_error());
  int len = 0;
  // The steps stop at the first failure and their order matters. The nonce length is set before
  // the key and nonce are given, and the tag can be fetched only after the final call.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), o) == 1 &&
            EVP_EncryptUpdate(ctx, o + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, o + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                o + kNonceBytes + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw TelemetryError("encrypt", "encrypt: " + openssl_error());
  return out;
}

// Needs at least kNonceBytes + kTagBytes of input, which read_telemetry_file() checks first; with
// less, the unsigned subtraction for `body` would wrap. Returns nothing for a wrong key, altered
// bytes or a failed call alike.
std::optional<std::string> open_sealed(const DeviceKey& key, std::string_view sealed) {
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t body = sealed.size() - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, in + kNonceBytes + body, kTagBytes);
  // Decrypted bytes reach `plain` before they are authenticated. Only the final call compares the
  // tag, so the tag is set before it, and the text is handed out only if the whole chain
  // succeeded.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceBytes,
                              static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // A tag mismatch can leave entries in the error queue; clearing them keeps a later seal() from
  // reporting them as its own.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return plain;
}

std::filesystem::path state_path(const std::filesystem::path& dir) { return dir / kStateFileName; }

// The withdrawals held in this process, by the record's path: one bit for
// each consent.
std::mutex& held_lock() {
  static std::mutex lock;
  return lock;
}

// Use only with held_lock() taken. The key is the path as text, so the same folder has to be
// spelled the same way each time. An entry exists only while at least one bit is set.
std::map<std::string, unsigned>& held() {
  static std::map<std::string, unsigned> by_record;
  return by_record;
}

// One bit each, so both withdrawals fit in one number: usage is 1, diagnostics is 2, and both
// together are 3.
constexpr unsigned bit(Withdrawal which) { return which == Withdrawal::usage ? 1u : 2u; }

unsigned held_for(const std::filesystem::path& record) {
  std::lock_guard<std::mutex> guard(held_lock());
  const auto it = held().find(record.string());
  return it == held().end() ? 0u : it->second;
}

// The record read from `record` as it holds in this process.
void apply_held(const std::filesystem::path& record, TelemetryState& s) {
  // Clears the answers and the queues but leaves the totals and flushed counters, so sequence
  // numbers do not start again after a withdrawal.
  const unsigned bits = held_for(record);
  if (bits & bit(Withdrawal::usage)) {
    s.consent = Consent::Denied;
    s.events.clear();
  }
  if (bits & bit(Withdrawal::diagnostics)) {
    s.diagnostics_enabled = false;
    s.diagnostic_events.clear();
  }
}

}  // namespace

// `unwritten` is filled where creating the folder, moving a bad key aside or writing a file
// failed. Failures to read, decrypt or parse leave it empty.
TelemetryError::TelemetryError(std::string code, std::string text, std::optional<private_files::Failure> unwritten)
    : errors::Error(std::move(code), std::move(text)), unwritten_(std::move(unwritten)) {}

void hold_withdrawal(const std::filesystem::path& app_data_dir, Withdrawal which) {
  std::lock_guard<std::mutex> guard(held_lock());
  // Adds to bits already held, so withdrawing usage and then diagnostics holds both. The path
  // matches the one used by loads, because telemetry_data_dir() returns its argument unchanged.
  held()[state_path(app_data_dir).string()] |= bit(which);
}

bool withdrawal_unwritten(const std::filesystem::path& app_data_dir) { return held_for(state_path(app_data_dir)) != 0; }

std::string_view consent_text(Consent c) {
  switch (c) {
    case Consent::Granted:
      return "granted";
    case Consent::Denied:
      return "denied";
    case Consent::Unset:
      break;
  }
  return "unset";
}

// Not recursive. snapshot_telemetry_state() and the two queueing functions take it themselves, so
// calling them with it already held would deadlock.
std::mutex& telemetry_state_lock() {
  static std::mutex lock;
  return lock;
}

std::uint64_t now_unix_ms() { return g_clock.load()(); }

// Null restores the system clock, so now_unix_ms() always has a function to call.
void set_clock_for_tests(std::uint64_t (*clock)()) { g_clock.store(clock ? clock : &system_clock_ms); }

std::filesystem::path telemetry_data_dir(const std::filesystem::path& app_data_dir) {
  // Checked first because joining an empty folder with a file name gives a relative path, which
  // would put the files in the current directory.
  if (app_data_dir.empty())
    throw TelemetryError("app_data_dir error", "app_data_dir error: application data folder unavailable");
  if (auto f = private_files::ensure_folder(app_data_dir))
    throw TelemetryError("create_dir_all", "create_dir_all: " + f->text, *f);
  return app_data_dir;
}

// Returns the stored key if it has exactly kKeyBytes, and otherwise makes a new one. The two flags
// tell load_telemetry_state() why the key is new, and thus whether a record on disk can still be
// opened.
KeyResult read_or_create_device_key(const std::filesystem::path& key_path) {
  std::lock_guard<std::mutex> guard(device_key_lock());
  KeyResult result;
  struct stat st {};
  // lstat rather than stat, so a link counts as present even when its target is missing, and goes
  // to the checked read instead of being taken for an absent key.
  if (::lstat(key_path.c_str(), &st) == 0) {
    // Read through the checked folder, never through a link.
    private_files::Folder folder;
    if (auto f = private_files::open_folder(key_path.parent_path(), folder, false))
      throw TelemetryError("read device_key", "read device_key: " + f->text);
    std::string bytes;
    if (auto f = private_files::read_whole(folder, key_path.filename().string(), bytes))
      throw TelemetryError("read device_key", "read device_key: " + f->text);
    if (bytes.size() == kKeyBytes) {
      std::memcpy(result.key.data(), bytes.data(), kKeyBytes);
      return result;
    }
    // Keep the damaged key for inspection instead of overwriting it.
    if (::rename(key_path.c_str(), aside_name(key_path).c_str()) != 0) {
      // Saved at once, since building the strings below may change errno.
      const int err = errno;
      throw TelemetryError("write device_key", "write device_key: " + os_error(err),
                           private_files::Failure{"persist", err, os_error(err), private_files::Problem::none, {}});
    }
    result.replaced_bad_key = true;
  } else {
    result.created = true;
  }
  secure_random::fill(result.key.data(), kKeyBytes);
  // The key is returned only once it is on disk. Otherwise a record could be sealed with a key
  // that is lost when the process ends.
  if (auto err = write_atomically(key_path, std::string_view(reinterpret_cast<const char*>(result.key.data()), kKeyBytes)))
    throw TelemetryError("write device_key", "write device_key: " + err->text, *err);
  return result;
}

DeviceKey load_device_key(const std::filesystem::path& app_data_dir) {
  return read_or_create_device_key(telemetry_data_dir(app_data_dir) / kKeyFileName).key;
}

// Usage consent stays unset whatever the argument. Each call makes a new random id, so a record
// that starts over is not tied to the previous one by its id.
TelemetryState fresh_state(bool diagnostics_enabled) {
  TelemetryState s;
  s.analytics_id = secure_random::uuid_v4();
  s.diagnostics_enabled = diagnostics_enabled;
  return s;
}

ordered_json event_to_json(const QueuedEvent& e) {
  ordered_json o = ordered_json::object();
  o["event_id"] = e.event_id;
  o["seq"] = e.seq;
  o["kind"] = e.kind;
  o["name"] = e.name;
  o["app_version"] = e.app_version;
  o["platform"] = e.platform;
  o["anonymous_id"] = e.anonymous_id;
  o["timestamp_unix_ms"] = e.timestamp_unix_ms;
  o["details"] = to_ordered(e.details);
  return o;
}

// The field names must stay those that read_current() looks up.
std::string serialize_state(const TelemetryState& s) {
  ordered_json events = ordered_json::array();
  for (const auto& e : s.events) events.push_back(event_to_json(e));
  ordered_json diag = ordered_json::array();
  for (const auto& e : s.diagnostic_events) diag.push_back(event_to_json(e));
  ordered_json o = ordered_json::object();
  o["consent"] = std::string(consent_text(s.consent));
  o["analytics_id"] = s.analytics_id;
  o["events"] = std::move(events);
  o["events_total"] = s.events_total;
  o["flushed_seq"] = s.flushed_seq;
  o["diagnostics_enabled"] = s.diagnostics_enabled;
  o["diagnostic_events"] = std::move(diag);
  o["diagnostic_events_total"] = s.diagnostic_events_total;
  o["diagnostic_flushed_seq"] = s.diagnostic_flushed_seq;
  return textfmt::dump_json(o, textfmt::kCompactStyle);
}

// Tries the current layout first and the older one if that fails. The error reported is the second
// one: a current record that lacks `events` can thus be reported as having a `consent` that is not
// a boolean.
TelemetryState parse_telemetry_state(std::string_view plaintext) {
  const auto doc = strict_json::parse(plaintext);
  if (!doc) throw TelemetryError("parse telemetry", "parse telemetry: not a single JSON value without repeated keys");
  try {
    return read_current(*doc);
  } catch (const BadRecord&) {
  }
  try {
    return read_legacy(*doc);
  } catch (const BadRecord& e) {
    throw TelemetryError("parse telemetry", "parse telemetry: " + e.message);
  }
}

TelemetryState read_telemetry_file(const std::filesystem::path& path, const DeviceKey& key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    TelemetryState s = fresh_state(true);
    // Applied before the write, because a successful write ends the hold; the new file must
    // already contain the withdrawal.
    apply_held(path, s);
    write_telemetry_file(path, key, s);
    return s;
  }
  // Read through the checked folder: a file of the DJ's alone, or refused
  // with the reason.
  private_files::Folder folder;
  std::string bytes;
  if (auto f = private_files::open_folder(path.parent_path(), folder, false))
    throw TelemetryError("telemetry_read", "telemetry_read: " + f->text);
  if (auto f = private_files::read_whole(folder, path.filename().string(), bytes))
    throw TelemetryError("telemetry_read", "telemetry_read: " + f->text);
  if (bytes.size() < kNonceBytes + kTagBytes) throw TelemetryError("telemetry_decrypt", "telemetry_decrypt");
  const auto plain = open_sealed(key, bytes);
  if (!plain) throw TelemetryError("telemetry_decrypt", "telemetry_decrypt");
  TelemetryState s = parse_telemetry_state(*plain);
  // Changes only the copy in memory. The file keeps the old consent until a later write succeeds.
  apply_held(path, s);
  return s;
}

void write_telemetry_file(const std::filesystem::path& path, const DeviceKey& key, const TelemetryState& state) {
  // Serialising and sealing finish before the disk is touched, so a failure in either leaves the
  // old file as it was.
  const std::string plain = serialize_state(state);
  const std::string sealed = seal(key, plain);
  if (!path.has_parent_path()) throw TelemetryError("telemetry_parent", "telemetry_parent");
  if (auto err = write_atomically(path, sealed)) {
    // The failed step becomes part of the code, so "sync" gives "telemetry_sync".
    const std::string code = std::string("telemetry_") + err->step;
    throw TelemetryError(code, code, *err);
  }
  // Every record written was read as it holds here and then changed only by
  // the DJ's answers: a withdrawal held is on disk now, or a grant since
  // given took its place.
  std::lock_guard<std::mutex> guard(held_lock());
  // Reached only after a successful write, so a failed one keeps the hold. It drops both bits at
  // once and so relies on `state` having been loaded after the last withdrawal.
  held().erase(path.string());
}

TelemetryState load_telemetry_state(const std::filesystem::path& app_data_dir) {
  const auto dir = telemetry_data_dir(app_data_dir);
  const auto path = state_path(dir);
  const KeyResult key = read_or_create_device_key(dir / kKeyFileName);
  struct stat st {};
  const bool sealed_exists = ::stat(path.c_str(), &st) == 0;
  // With neither key nor record this is a first start, and read_telemetry_file() creates a record
  // with diagnostics on. A new key beside an existing record, or a replaced key with or without
  // one, starts over with diagnostics off.
  if (key.replaced_bad_key || (key.created && sealed_exists)) {
    // The queue was sealed with a key that is gone: it can never be opened.
    if (sealed_exists) (void)::rename(path.c_str(), aside_name(path).c_str());
    TelemetryState s = fresh_state(false);
    apply_held(path, s);
    write_telemetry_file(path, key.key, s);
    return s;
  }
  return read_telemetry_file(path, key.key);
}

// Gets the key again and reseals the whole record, not just the events that changed.
void save_telemetry_state(const std::filesystem::path& app_data_dir, const TelemetryState& state) {
  const auto dir = telemetry_data_dir(app_data_dir);
  const KeyResult key = read_or_create_device_key(dir / kKeyFileName);
  write_telemetry_file(state_path(dir), key.key, state);
}

TelemetryState snapshot_telemetry_state(const std::filesystem::path& app_data_dir) {
  std::lock_guard<std::mutex> guard(telemetry_state_lock());
  return load_telemetry_state(app_data_dir);
}

QueuedEvent make_event(const TelemetryState& state, std::string kind, std::string name, json details) {
  QueuedEvent e;
  e.event_id = secure_random::uuid_v4();
  e.kind = std::move(kind);
  e.name = std::move(name);
  e.app_version = std::string(kAppVersion);
  e.platform = std::string(kPlatform);
  e.anonymous_id = state.analytics_id;
  e.timestamp_unix_ms = now_unix_ms();
  e.details = std::move(details);
  return e;
}

// Returns nothing both when the event was queued and when consent is not granted, so a caller
// cannot tell these apart. The lock is kept from load to save; otherwise two threads could load
// the same total and one event would be lost.
std::optional<std::string> record_usage_event(const std::filesystem::path& app_data_dir, std::string_view kind,
                                              std::string_view name, const json& properties) {
  try {
    std::lock_guard<std::mutex> guard(telemetry_state_lock());
    TelemetryState s = load_telemetry_state(app_data_dir);
    if (s.consent != Consent::Granted) return std::nullopt;
    // Properties are redacted before they enter the queue, so the sealed file holds only the
    // redacted form.
    QueuedEvent e = make_event(s, std::string(kind), std::string(name), privacy::redact_json_details(properties, 0));
    // With a total of 7 the event gets number 8 and the total becomes 8. If the save fails, both
    // changes are lost with `s` and the next event gets 8 again.
    e.seq = s.events_total + 1;
    s.events_total = e.seq;
    s.events.push_back(std::move(e));
    // Drops the oldest events: at 501 entries the first goes and the newest 500 stay. The total is
    // not reduced, so it counts dropped events too.
    if (s.events.size() > kQueueLimit) s.events.erase(s.events.begin(), s.events.end() - kQueueLimit);
    save_telemetry_state(app_data_dir, s);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Follows the same steps as record_usage_event() with the diagnostics switch, queue and counter,
// so the two number sequences are independent. Details are stored as given, without redaction
// here.
void queue_diagnostic_event(const std::filesystem::path& app_data_dir, std::string_view name, json shaped_details) {
  try {
    std::lock_guard<std::mutex> guard(telemetry_state_lock());
    TelemetryState s = load_telemetry_state(app_data_dir);
    if (!s.diagnostics_enabled) return;
    QueuedEvent e = make_event(s, "diagnostic", std::string(name), std::move(shaped_details));
    e.seq = s.diagnostic_events_total + 1;
    s.diagnostic_events_total = e.seq;
    s.diagnostic_events.push_back(std::move(e));
    if (s.diagnostic_events.size() > kQueueLimit)
      s.diagnostic_events.erase(s.diagnostic_events.begin(), s.diagnostic_events.end() - kQueueLimit);
    save_telemetry_state(app_data_dir, s);
  } catch (const std::exception&) {
    // Not queued; the event is still logged by the caller.
  }
}

}  // namespace telemetry_state
