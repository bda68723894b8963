// Saving the analysis results table: the front end composes the CSV text;
// this turns the analysis name into a safe file name, finds a free name in
// the chosen folder (never overwriting a file) and writes the text as is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace results_csv {

inline constexpr std::string_view kSuffix = " - resultados Zelto Key.csv";
inline constexpr std::string_view kNumberedPrefix = " - resultados Zelto Key (";
inline constexpr std::string_view kFallbackStem = "Analisis";
inline constexpr std::size_t kMaxCsvBytes = 33'554'432;
inline constexpr std::size_t kMaxStemChars = 80;
inline constexpr int kMaxNumber = 1000;
inline constexpr std::string_view kNeedsFolder = "Elige una carpeta de destino que exista.";

// A command failure; what() is the command's error text.
class ResultsError : public errors::Error {
 public:
  explicit ResultsError(const std::string& text) : errors::Error(text) {}
};

// The file name's stem from the analysis name.
std::string file_stem(std::string_view name);

// Writes the CSV under a free name; returns the file's path. A folder inside
// the program's own folders (those of `app_data_dir`) is refused before
// anything is written, and one that its path no longer leads to once the
// file is written (own_folders::open_destination) keeps nothing. Throws
// ResultsError.
std::string export_analysis_results(const std::string& folder, const std::string& name, const std::string& csv,
                                    const std::filesystem::path& app_data_dir = {});

// The exclusive create of `name` in the folder `dir` (tests replace it): a
// descriptor, or -1 with errno.
using CreateFile = std::function<int(int dir, const std::string& name)>;
void set_create_for_tests(CreateFile create);

}  // namespace results_csv
