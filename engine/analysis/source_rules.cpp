/*
 * Picks one BPM, one key and one energy value for a track, each paired with a token that tells
 * where the value came from. Each chooser first reduces the requested source to a brand, then
 * takes that brand's library entry if it holds a usable value. Otherwise it works through tag,
 * filename and audio values in an order that depends on the brand, and the first usable value
 * wins. No state is kept between calls, so the result depends on the arguments alone.
 */
#include "analysis/source_rules.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/keyhub.hpp"
#include "core/textfmt.hpp"

namespace source_rules {

namespace {

// Only null and the empty string count as missing here; a number 0 or a false value is kept as
// real data.
bool is_null_or_empty(const Record& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// The entry of `external` for `brand`, or null.
const Record* entry_for(const Record& external, std::string_view brand) {
  // A null or otherwise non-object record means no library data, and so does a brand entry that is
  // not itself an object, so callers can use member() on the result without further checks.
  if (!external.is_object()) return nullptr;
  auto it = external.find(std::string(brand));
  if (it == external.end() || !it->is_object()) return nullptr;
  return &*it;
}

// An absent key and a stored null give the same null result, so callers need a single test.
Record member(const Record& rec, const char* key) {
  auto it = rec.find(key);
  return it == rec.end() ? Record(nullptr) : *it;
}

// `token` unless it is null or empty, else `fallback`.
Record token_or(const Record& token, std::string_view fallback) {
  return is_null_or_empty(token) ? Record(std::string(fallback)) : token;
}

}  // namespace

std::string windows_safe_basename(std::string_view path) {
  // A path ending in a separator gives an empty name, while "C:\music/a.wav" gives "a.wav".
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<double> finite_or_none(const Record& value) {
  double x = 0.0;
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) {
    x = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    x = value.get<double>();
  } else if (value.is_string()) {
    auto parsed = textfmt::parse_double(value.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    x = *parsed;
  } else {
    return std::nullopt;
  }
  // Checked after all branches, so a NaN or infinity is refused whether it came from a number or
  // from parsed text.
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

std::string normalize_metadata_source(const std::optional<std::string>& choice) {
  if (!choice || choice->empty()) return std::string(AUDIO);
  std::string text(textfmt::strip(*choice));
  std::string folded;
  // Only ASCII letters are folded and inner spaces stay: "Rekord_Box" matches "rekordbox", but
  // "rekord box" matches nothing and ends as audio.
  for (char c : text) {
    if (c == '_' || c == '-') continue;
    folded.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (folded == "djaypro") return "djay";
  for (std::string_view brand : LIBRARY_BRANDS) {
    if (folded == brand) return folded;
  }
  if (folded == MIXEDINKEY) return folded;
  return std::string(AUDIO);
}

Pick choose_bpm_for_source(std::string_view source, const Record& external, const Record& tag_bpm,
                           const Record& filename_bpm, const Record& audio_bpm, const Record& tag_source,
                           const Record& filename_source, const Record& audio_source) {
  const std::string brand = normalize_metadata_source(std::string(source));
  // The library's BPM goes before every other source, and any non-null value counts, even 0.
  if (const Record* e = entry_for(external, brand)) {
    Record bpm = member(*e, "bpm");
    if (!bpm.is_null()) return {bpm, token_or(member(*e, "bpm_source"), brand)};
  }
  // djay never falls back to tags, filename or audio for BPM; the token reports the gap instead.
  if (brand == "djay") return {nullptr, "missing-djay"};
  if (brand == MIXEDINKEY && !tag_bpm.is_null()) return {tag_bpm, token_or(tag_source, "mixedinkey-tag")};
  if (brand == MIXEDINKEY && !filename_bpm.is_null())
    return {filename_bpm, token_or(filename_source, "mixedinkey-filename")};
  if (brand == AUDIO) return {audio_bpm, audio_source};
  // Reached by serato, rekordbox and virtualdj when the library gave no BPM.
  if (!tag_bpm.is_null()) return {tag_bpm, token_or(tag_source, "tag-fallback")};
  if (!filename_bpm.is_null()) return {filename_bpm, token_or(filename_source, "filename-fallback")};
  return {audio_bpm, audio_source};
}

Pick choose_key_for_source(std::string_view source, const Record& external, const Record& tag_camelot,
                           const Record& filename_camelot, const Record& audio_camelot, const Record& tag_source,
                           const Record& filename_source, const Record& audio_source) {
  const std::string brand = normalize_metadata_source(std::string(source));
  // Last resort for the key: without a usable audio key the result is "?" rather than null, and
  // the given audio token is dropped.
  const auto audio = [&]() -> Pick {
    if (!is_null_or_empty(audio_camelot)) return {audio_camelot, audio_source};
    return {"?", "low_confidence"};
  };
  if (const Record* e = entry_for(external, brand)) {
    Record cam = member(*e, "camelot");
    if (!is_null_or_empty(cam)) return {cam, token_or(member(*e, "key_source"), brand)};
  }
  if (brand == "djay") return {nullptr, "missing-djay"};
  // For keys the filename goes before the tag, the reverse of the BPM order for this brand.
  if (brand == MIXEDINKEY && !is_null_or_empty(filename_camelot))
    return {filename_camelot, token_or(filename_source, "mixedinkey-filename")};
  if (brand == MIXEDINKEY && !is_null_or_empty(tag_camelot))
    return {tag_camelot, token_or(tag_source, "mixedinkey-tag")};
  if (brand == AUDIO) return audio();
  if (!is_null_or_empty(tag_camelot)) return {tag_camelot, token_or(tag_source, "tag-fallback")};
  if (!is_null_or_empty(filename_camelot)) return {filename_camelot, token_or(filename_source, "filename-fallback")};
  return audio();
}

Pick choose_energy_for_source(std::string_view source, const Record& external, const Record& tag_energy,
                              const Record& audio_energy) {
  const std::string brand = normalize_metadata_source(std::string(source));
  if (const Record* e = entry_for(external, brand)) {
    Record energy = member(*e, "energy");
    if (!energy.is_null()) return {energy, token_or(member(*e, "energy_source"), brand)};
  }
  if (brand == MIXEDINKEY && !tag_energy.is_null()) return {tag_energy, "mixedinkey"};
  // Unlike BPM and key, a djay choice may fall back to the tag's energy here.
  if (brand != AUDIO && !tag_energy.is_null()) return {tag_energy, "tag-fallback"};
  return {audio_energy, "audio"};
}

Record resolve_external_metadata(const std::filesystem::path& /*file_path*/, const std::vector<std::string>& choices) {
  std::vector<std::string> normalised;
  for (const auto& c : choices) normalised.push_back(normalize_metadata_source(c));
  Record out = Record::object();
  // Walks the brands in their fixed order, not the caller's: choices of djay and serato together
  // report "deckshelf", because serato comes first.
  for (std::string_view brand : LIBRARY_BRANDS) {
    if (std::find(normalised.begin(), normalised.end(), brand) != normalised.end()) {
      throw keyhub::ModuleUnavailable(brand == "djay" ? "djay_vault" : "deckshelf");
    }
  }
  return out;
}

}  // namespace source_rules
