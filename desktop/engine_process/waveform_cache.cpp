/*
 * Answers a waveform request from a JSON file on disk, or by running the engine and storing what
 * it prints. get_waveform stats the audio, folds path, size, time and peak count into a key, and
 * looks for the file named after it. Stored text that fails the form check leads to a new run,
 * while engine output that fails it is an error. A fresh result is returned exactly as it was
 * stored.
 */
#include "waveform_cache.hpp"
#include "support/dj_words.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json_input.hpp"
#include "core/subprocess.hpp"
#include "engine_process/engine_jobs.hpp"
#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "support/unitext.hpp"
#include "support/private_files.hpp"

namespace waveform_cache {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Xor first, then multiply, wrapping at 64 bits. h carries over between calls, so hashing two
// pieces in turn equals hashing them joined.
void hash_bytes(std::uint64_t& h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
}

// Writes v lowest byte first whatever the machine's byte order. Width may be at most 16, and bytes
// past the eighth are zero: v = 5 with width 16 hashes one 5 and fifteen zeros.
void hash_le(std::uint64_t& h, std::uint64_t v, std::size_t width) {
  unsigned char b[16] = {};
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  hash_bytes(h, b, width);
}

std::string trimmed(std::string_view text) {
  const std::u32string t = unitext::decode(text);
  return unitext::encode(unitext::trim(t));
}

// Accepts a non-negative integer in either of the library's integer kinds. 12.5 and 5.0 are
// floating-point and fail; -1 fails on its sign.
bool is_unsigned_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Points m at the seven members in kMembers order, from either form, so the checks below work by
// index. An array needs exactly seven elements; an object may hold further members.
std::optional<std::string> check_value(const Json& v, std::size_t duplicate_keys) {
  static const char* const kMembers[] = {"path", "duration", "sample_rate", "points", "mtime_ms", "size", "peaks"};
  const Json* m[7] = {};
  if (v.is_array()) {
    if (v.size() != 7) return "invalid length " + std::to_string(v.size()) + ", expected 7 members";
    for (int i = 0; i < 7; ++i) m[i] = &v[i];
  } else if (v.is_object()) {
    // v holds one value per key by now, so a repeat is known only from the parser's count.
    if (duplicate_keys) return "duplicate field";
    for (int i = 0; i < 7; ++i) {
      const auto it = v.find(kMembers[i]);
      if (it == v.end()) return std::string("missing field `") + kMembers[i] + "`";
      m[i] = &*it;
    }
  } else {
    return "expected a map or a sequence";
  }
  if (!m[0]->is_string()) return "`path` must be a string";
  if (!m[1]->is_number()) return "`duration` must be a number";
  for (int i = 2; i <= 5; ++i)
    if (!is_unsigned_integer(*m[i])) return std::string("`") + kMembers[i] + "` must be a non-negative integer";
  if (m[2]->get<std::uint64_t>() > 0xFFFFFFFFull) return "`sample_rate` does not fit 32 bits";
  if (!m[6]->is_array()) return "`peaks` must be a sequence";
  for (const Json& p : *m[6])
    if (!p.is_number()) return "`peaks` must hold numbers";
  return std::nullopt;
}

// Parses and checks; the parser's or the reader's message on failure.
struct Parsed {
  std::optional<Json> value;
  std::string parse_error;
  std::size_t duplicate_keys = 0;
};

Parsed parse(std::string_view text) {
  Parsed out;
  std::set<std::string> keys;
  // Keys of the outermost object arrive at depth 1; repeats in nested objects are not counted.
  // Returning true keeps every parsed value.
  const Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      ++out.duplicate_keys;
    return true;
  };
  try {
    out.value = json_input::parse_with_bytes(text, cb);
  } catch (const std::exception& e) {
    out.parse_error = e.what();
  }
  return out;
}

}  // namespace

std::uint64_t effective_points(std::optional<std::uint64_t> points) {
  if (!points) return kDefaultPoints;
  return std::clamp(*points, kMinPoints, kMaxPoints);
}

// Lower-casing works on decoded characters, so Ú and ú give one key. Changing the order or the
// widths hashed here orphans the files already stored.
std::uint64_t cache_key(std::string_view audio_path, std::uint64_t size, std::uint64_t mtime_ms, std::uint64_t points) {
  std::uint64_t h = kFnvOffset;
  const std::string lower = unitext::encode(unitext::lower(unitext::decode(audio_path)));
  hash_bytes(h, lower.data(), lower.size());
  hash_le(h, size, 8);
  hash_le(h, mtime_ms, 16);  // an unsigned 128-bit number
  hash_le(h, points, 8);
  return h;
}

std::string cache_file_name(std::uint64_t key) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key));
  return std::string(buf) + ".json";
}

std::optional<std::string> check_payload(std::string_view text) {
  const Parsed p = parse(text);
  if (!p.value) return p.parse_error;
  return check_value(*p.value, p.duplicate_keys);
}

std::string get_waveform(app_handle::AppHandle& app, const std::string& audio_path, std::optional<std::uint64_t> points) {
  const std::uint64_t n = effective_points(points);
  struct stat st{};
  if (::stat(audio_path.c_str(), &st) != 0)
    throw WaveformError(std::string("No se pudo leer el audio para waveform: ") + dj_words::cause(errno, dj_words::Doing::reading));
  // Whole milliseconds: 5 s and 250,999,999 ns give 5250. A time before 1970 counts as 0, as a
  // negative number would wrap.
  const std::uint64_t mtime_ms = st.st_mtim.tv_sec < 0 ? 0
                                                        : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                                              static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  const std::string name = cache_file_name(cache_key(audio_path, static_cast<std::uint64_t>(st.st_size), mtime_ms, n));

  fs::path dir;
  try {
    dir = app.app_data_dir();
  } catch (const std::exception& e) {
    throw WaveformError(std::string("No se pudo resolver app_data_dir: ") + e.what());
  }
  dir /= std::string(kFolderName);
  private_files::Folder folder;
  if (auto f = private_files::open_folder(dir, folder, true))
    throw WaveformError("No se pudo crear caché de waveforms: " + dj_words::cause(*f));

  // The cache: exactly one valid payload, as stored.
  if (const auto cached = private_files::read_in(folder, name))
    if (unitext::encode(unitext::decode(*cached)) == *cached && !check_payload(*cached)) return *cached;

  // Reached when no stored text passed: a missing file, one that decoding and encoding would
  // change, or one of the wrong form.
  engine_launch::EngineCommand cmd;
  try {
    cmd = engine_launch::engine_command(app, std::nullopt);
  } catch (const engine_location::LocationError& e) {
    throw WaveformError(e.what());
  }
  // The clamped n, not the caller's number, goes to the engine, so the request agrees with the
  // key.
  cmd.arg("waveform").arg("--path").arg(audio_path).arg("--points").arg(std::to_string(n));
  engine_jobs::Captured out;
  try {
    out = engine_jobs::run_engine_captured(cmd);
  } catch (const subprocess::SpawnError& e) {
    throw WaveformError(std::string("No se pudo generar waveform: ") + dj_words::cause(e.sys_errno()));
  }
  if (!out.success()) throw WaveformError("Waveform error: " + trimmed(engine_launch::lossy_text(out.err)));
  const std::string text = trimmed(engine_launch::lossy_text(out.out));
  const Parsed p = parse(text);
  if (!p.value) throw WaveformError("Waveform devolvió JSON inválido: " + p.parse_error);
  // Comes before the form check, which would report just a missing `path`. A non-string error, as
  // in {"error": 5}, falls through to that check.
  if (p.value->is_object()) {
    const auto e = p.value->find("error");
    if (e != p.value->end() && e->is_string()) throw WaveformError(e->get<std::string>());
  }
  if (auto why = check_value(*p.value, p.duplicate_keys)) throw WaveformError("Waveform payload inválido: " + *why);

  // A failed save fails the whole request, even though the text itself passed the checks.
  if (auto f = private_files::replace_in(folder, name, text, false)) {
    const bool opened = std::string_view(f->step) != "write";
    throw WaveformError(std::string(opened ? "No se pudo escribir caché waveform: " : "No se pudo guardar caché waveform: ") +
                        f->text);
  }
  return text;
}

}  // namespace waveform_cache
