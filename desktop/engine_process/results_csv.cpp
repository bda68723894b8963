/*
 * Turns an analysis name into a file name and writes CSV text into a folder under the first free
 * name. The export opens the folder once and does the create, and any removal, through that
 * handle, then checks that the given path still leads there before it answers with it. Errno
 * carries the result of the create step to the numbering loop, so nothing may disturb it in
 * between. The create step can be replaced by a process-wide hook kept under a lock.
 */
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

int create_exclusive(int dir, const std::string& name) {
  CreateFile c;
  {
    // Copied out under the lock and called after it is released, so a slow create does not hold up
    // the setter.
    std::lock_guard lock(g_create_mu);
    c = g_create;
  }
  if (c) return c(dir, name);
  // O_EXCL makes the create fail with EEXIST when the name is taken, even by a dangling symbolic
  // link; the numbering loop relies on that to never overwrite.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          dj_permissions::kFileDefault);
  if (fd < 0) return fd;
  // The DJ's file: the DJ's permissions, not the program's private ones.
  if (const int err = dj_permissions::set_mode(fd, dj_permissions::file_mode())) {
    ::close(fd);
    ::unlinkat(dir, name.c_str(), 0);
    // The clean-up calls may change errno, and the caller reads it to name the failure.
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
  // The search resumes after the inserted text, so a `to` that contains `from` cannot loop for
  // ever.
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
  // Cut after the ends are trimmed, and counted in code points, not bytes.
  std::u32string stem = joined.substr(a, std::min(b - a, kMaxStemChars));
  if (stem.empty()) return std::string(kFallbackStem);
  return unitext::encode(stem);
}

std::string export_analysis_results(const std::string& folder, const std::string& name, const std::string& csv,
                                    const std::filesystem::path& app_data_dir) {
  if (folder.empty() || folder.front() != '/') throw ResultsError(std::string(kNeedsFolder));
  // The folder is opened once and checked by that handle, and the file is
  // made through it: what was checked is what is written into.
  const own_folders::Opened dest = own_folders::open_destination(folder, own_folders::program_folders(app_data_dir));
  if (dest.refusal) throw ResultsError(*dest.refusal);
  if (!dest.folder) throw ResultsError(std::string(kNeedsFolder));
  if (csv.size() > kMaxCsvBytes) throw ResultsError("results_too_large");
  const int dir = dest.folder->fd();
  const std::string first = file_stem(name) + std::string(kSuffix);
  const std::string base = folder.back() == '/' ? folder : folder + "/";

  std::string file = first;
  int fd = create_exclusive(dir, file);
  // EEXIST alone leads to the next number; another error ends the search at once. The numbers run
  // from (2) to (1000), so with the plain name there are 1000 tries.
  for (int n = 2; fd < 0 && errno == EEXIST && n <= kMaxNumber; ++n) {
    file = replace_all(first, kSuffix, std::string(kNumberedPrefix) + std::to_string(n) + ").csv");
    fd = create_exclusive(dir, file);
  }
  if (fd < 0) {
    if (errno == EEXIST) throw ResultsError("results_name_exhausted");
    throw ResultsError(engine_jobs::io_error_class(errno));
  }
  const int err = engine_jobs::write_all(fd, csv);
  ::close(fd);
  if (err) throw ResultsError(engine_jobs::io_error_class(err));
  // Answered by its path: a folder that path no longer leads to keeps nothing.
  if (!dest.folder->still_at(folder)) {
    ::unlinkat(dir, file.c_str(), 0);
    throw ResultsError(std::string(folder_identity::kChangedMessage));
  }
  return unitext::encode(unitext::decode(base + file));
}

void set_create_for_tests(CreateFile create) {
  std::lock_guard lock(g_create_mu);
  g_create = std::move(create);
}

}  // namespace results_csv
