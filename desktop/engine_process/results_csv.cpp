#include "results_csv.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dj_permissions.hpp"
#include "engine_process/engine_jobs.hpp"
#include "shell/own_folders.hpp"
#include "support/unitext.hpp"

namespace results_csv {
namespace {

std::mutex g_create_mu;
CreateFile g_create;

int create_exclusive(const std::string& path) {
  CreateFile c;
  {
    std::lock_guard lock(g_create_mu);
    c = g_create;
  }
  if (c) return c(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, dj_permissions::kFileDefault);
  if (fd < 0) return fd;
  // The DJ's file: the DJ's permissions, not the program's private ones.
  if (const int err = dj_permissions::set_mode(fd, dj_permissions::file_mode())) {
    ::close(fd);
    ::unlink(path.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

bool is_reserved(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string file_stem(std::string_view name) {
  std::u32string text = unitext::decode(name);
  for (char32_t& c : text)
    if (is_reserved(c)) c = U' ';
  // White space runs become one blank; none at the ends.
  std::u32string joined;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && unitext::is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !unitext::is_space(text[j])) ++j;
    if (j > i) {
      if (!joined.empty()) joined += U' ';
      joined.append(text, i, j - i);
    }
    i = j;
  }
  std::size_t a = 0, b = joined.size();
  while (a < b && (joined[a] == U'.' || joined[a] == U' ')) ++a;
  while (b > a && (joined[b - 1] == U'.' || joined[b - 1] == U' ')) --b;
  std::u32string stem = joined.substr(a, std::min(b - a, kMaxStemChars));
  if (stem.empty()) return std::string(kFallbackStem);
  return unitext::encode(stem);
}

std::string export_analysis_results(const std::string& folder, const std::string& name, const std::string& csv,
                                    const std::filesystem::path& app_data_dir) {
  struct stat st{};
  if (!folder.empty() && folder.front() == '/')
    if (auto refusal = own_folders::destination_refusal(folder, app_data_dir)) throw ResultsError(*refusal);
  if (folder.empty() || folder.front() != '/' || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw ResultsError(std::string(kNeedsFolder));
  if (csv.size() > kMaxCsvBytes) throw ResultsError("results_too_large");
  const std::string first = file_stem(name) + std::string(kSuffix);
  const std::string base = folder.back() == '/' ? folder : folder + "/";

  std::string path = base + first;
  int fd = create_exclusive(path);
  for (int n = 2; fd < 0 && errno == EEXIST && n <= kMaxNumber; ++n) {
    path = base + replace_all(first, kSuffix, std::string(kNumberedPrefix) + std::to_string(n) + ").csv");
    fd = create_exclusive(path);
  }
  if (fd < 0) {
    if (errno == EEXIST) throw ResultsError("results_name_exhausted");
    throw ResultsError(engine_jobs::io_error_class(errno));
  }
  const int err = engine_jobs::write_all(fd, csv);
  ::close(fd);
  if (err) throw ResultsError(engine_jobs::io_error_class(err));
  return unitext::encode(unitext::decode(path));
}

void set_create_for_tests(CreateFile create) {
  std::lock_guard lock(g_create_mu);
  g_create = std::move(create);
}

}  // namespace results_csv
