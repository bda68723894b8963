// Test-side writer of djay Pro libraries: an encoder of the archived records
// (value tree in, archive bytes out, alignment counted from the first byte of
// the blob) and a builder of `MediaLibrary.db` files with the object table,
// the analysed-data index and the optional user-data index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace djay_fixtures {

// One value to encode.
struct Node {
  enum Kind { text, f32, f64, list, object, url, raw } kind = text;
  std::string str;                                  // text, url, class name, raw bytes
  double number = 0;                                // f32, f64
  unsigned char list_tag = 11;                      // 11, 12 or 27
  std::vector<Node> items;                          // list
  std::vector<std::pair<std::string, Node>> fields;  // object: key, value
};

Node text(std::string s);
Node f32(double d);
Node f64(double d);
Node list(std::vector<Node> items, unsigned char tag = 11);
Node object(std::string class_name, std::vector<std::pair<std::string, Node>> fields);
Node url(std::string s);
Node raw(std::string bytes);  // bytes written as they are (a hand-made value)
std::vector<Node> texts(const std::vector<std::string>& values);

// Header (magic, three words) and the root value. A text seen before is
// written as a string reference while its index fits one byte, unless
// `references` is false.
std::string archive(const Node& root, bool references = true);

// The library's records.
std::string location(const std::string& uuid, const std::vector<std::string>& uris);
std::string title_id(const std::string& uuid, const std::string& title, const std::optional<std::string>& artist,
                     double duration);
std::string playlist(const std::string& uuid, const std::optional<std::string>& parent, const std::string& name,
                     const std::vector<std::string>& children, const std::vector<std::string>& items);
std::string playlist_item(const std::string& uuid, const std::string& playlist, const std::string& media);

// The identity djay gives a title, an artist and a length in seconds.
std::string title_identity(const std::string& title, const std::string& artist, double duration);

// A stored column value: NULL, an integer, a real or a text.
struct Cell {
  enum Kind { null, integer, real, txt } kind = null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
};
Cell null();
Cell integer(std::int64_t v);
Cell real(double v);
Cell txt(std::string v);

// Builds a MediaLibrary.db. Rows are written in one transaction at close().
class Library {
 public:
  // `user_index` adds the optional user-data index (with manualBPM);
  // `append` opens an existing library instead of making a new one.
  explicit Library(std::filesystem::path file, bool user_index = true, bool append = false);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Adds one object; returns its rowid. A null `data` stores NULL.
  std::int64_t add(const std::string& collection, const std::string& key, const std::optional<std::string>& data);
  // A track: analysed data (bpm, manualBPM, key index) and, when `location`
  // is given, its location record.
  void track(const std::string& key, Cell bpm, Cell manual_bpm, Cell key_index,
             const std::optional<std::string>& location_blob);
  void user_bpm(const std::string& key, Cell manual_bpm);
  // Runs SQL on the open database (schema variants).
  void exec(const std::string& sql);
  void close();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace djay_fixtures
