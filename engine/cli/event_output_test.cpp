/*
 * Pins down the exact bytes of event lines and how batches behave under threads and failing
 * writes. Most cases write to an in-memory stream or compare the encoded string directly, and
 * several parse the result again with the plain nlohmann parser as the strict reader. The batch
 * case relies on the flush inside _emit_events, because the memory stream shows its content only
 * after one.
 */
#include "cli/event_output.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/track_payload.hpp"

namespace {

using namespace event_output;
using Json = nlohmann::ordered_json;

// Standard output stand-in: a memory stream.
class MemoryStream {
 public:
  // open_memstream keeps the two addresses and updates the buffer pointer and the size on each
  // flush and on close, so the object must stay where it was built.
  MemoryStream() : stream_(open_memstream(&data_, &size_)) {}
  ~MemoryStream() {
    // Closing may still move the buffer, so the free comes second; the buffer is malloc memory
    // owned by this class.
    std::fclose(stream_);
    std::free(data_);
  }
  std::FILE* get() const { return stream_; }
  // What has been flushed so far.
  std::string flushed() const { return std::string(data_ ? data_ : "", size_); }

 private:
  // Declared before the stream so that these initialisers run first; in the other order they would
  // overwrite what open_memstream had stored.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

TEST(EventOutput, LineEncoding) {
  Json e = Json::object();
  e["event"] = "error";
  e["code"] = "prepared_contract_invalid";
  e["message"] = "prepared_contract_invalid";
  EXPECT_EQ(encode_event(e), R"({"event":"error","code":"prepared_contract_invalid","message":"prepared_contract_invalid"})");

  Json t = Json::object();
  // U+2028 and the DEL character are expected to pass through as raw bytes, unlike the control
  // characters in the next member.
  t["title"] = "Caf\xc3\xa9 \xe2\x80\xa8 \x7f";
  t["ctl"] = "a\tb\rc\x01\x1b\"\\";
  // A real keeps its fraction (128.0) while the integer 128 stays bare, so a reader can tell the
  // two types apart.
  t["real"] = 128.0;
  t["int"] = 128;
  t["small"] = 0.00001;
  t["big"] = 1e16;
  t["negzero"] = -0.0;
  t["list"] = Json::array({true, false, nullptr});
  EXPECT_EQ(encode_event(t),
            "{\"title\":\"Caf\xc3\xa9 \xe2\x80\xa8 \x7f\",\"ctl\":\"a\\tb\\rc\\u0001\\u001b\\\"\\\\\",\"real\":128.0,"
            "\"int\":128,\"small\":1e-05,\"big\":1e+16,\"negzero\":-0.0,\"list\":[true,false,null]}");
}

TEST(EventOutput, NonFiniteNumbersBecomeNull) {
  Json e = Json::object();
  e["event"] = "progress";
  // Inside an array null takes the place of the number, so 1.5 keeps its index 2.
  e["track"] = {{"bpm", std::nan("")}, {"energy", 7.0}, {"tempo", Json::array({INFINITY, -INFINITY, 1.5})}};
  const std::string line = encode_event(e);
  EXPECT_EQ(line, R"({"event":"progress","track":{"bpm":null,"energy":7.0,"tempo":[null,null,1.5]}})");
  EXPECT_NO_THROW({ [[maybe_unused]] const auto parsed = nlohmann::json::parse(line); });  // a strict reader accepts it
}

// Every line the engine writes for a track must be strict JSON, whatever the
// analysed record holds.
TEST(EventOutput, TrackLinesParseStrictlyWhateverTheRecordHolds) {
  // Besides the non-finite values this covers finite extremes: 1e308 near the top of the double
  // range, negative zero, and 5e-324, the smallest subnormal.
  const double odd[] = {std::nan(""), INFINITY, -INFINITY, 1e308, -0.0, 5e-324};
  for (double v : odd) {
    Json record = Json::object();
    for (const char* key : {"bpm", "energy", "bpm_alt", "bpm_conf", "key_conf", "first_beat", "danceability"}) {
      record[key] = v;
    }
    // The odd value is also placed inside arrays and nested objects, so a cleanup of top-level
    // members alone would not pass.
    record["energy_profile"] = Json::array({v, 5.0});
    record["tempo_change"] = Json::array({v, 124.0});
    record["bpm_source"] = "audio";
    record["energy_src"] = "audio";
    record["fields"] = {{"bpm", {{"value", v}}}};
    Json event = Json::object();
    event["event"] = "progress";
    event["track"] = track_payload::_serialize_track(record, "/m/a.mp3");
    const std::string line = encode_event(event);
    SCOPED_TRACE(line);
    EXPECT_NO_THROW({ [[maybe_unused]] const auto parsed = nlohmann::json::parse(line); });
  }
}

TEST(EventOutput, BatchesAreWholeAndFlushedOnce) {
  MemoryStream out;
  std::mutex lock;
  const EventSink sink{&lock, out.get()};
  // An empty batch still takes the lock and flushes, but must produce no bytes.
  _emit_events(sink, std::vector<Json>{});
  EXPECT_EQ(out.flushed(), "");

  constexpr int kBatches = 200;
  const auto writer = [&](const std::string& who) {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Json> batch;
      for (int i = 0; i < 3; ++i) batch.push_back({{"event", "heartbeat"}, {"who", who}, {"i", i}});
      _emit_events(sink, batch);
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  std::istringstream lines(out.flushed());
  std::string line;
  int count = 0;
  std::string batch_owner;
  while (std::getline(lines, line)) {
    const auto j = nlohmann::json::parse(line);
    const int i = j["i"];
    // Whole batches make the index run 0, 1, 2 and start again: the line with count 3 must carry i
    // = 0. The order of the two threads' batches is left open.
    EXPECT_EQ(i, count % 3);
    if (i == 0) batch_owner = j["who"];
    EXPECT_EQ(j["who"], batch_owner);  // a batch is never interleaved
    ++count;
  }
  EXPECT_EQ(count, 2 * kBatches * 3);
}

TEST(EventOutput, WriteFailureReachesTheCallerAndReleasesTheLock) {
  // Opening this device succeeds, but data sent to it fails for lack of space. A line this short
  // normally sits in the stdio buffer, so the error surfaces at the flush.
  std::FILE* closed = std::fopen("/dev/full", "w");
  ASSERT_NE(closed, nullptr);
  std::mutex lock;
  EXPECT_THROW(_emit_events(EventSink{&lock, closed}, std::vector<Json>{{{"event", "done"}}}), std::system_error);
  // Taking the mutex here shows that the guard gave it up while the exception unwound.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
  std::fclose(closed);
}

TEST(EventOutput, SidecarErrorLayout) {
  MemoryStream out;
  emit_sidecar_error(out.get(), "Carpeta no encontrada");
  EXPECT_EQ(out.flushed(),
            "{\"event\": \"error\", \"index\": -1, \"file\": \"sidecar\", \"message\": \"Carpeta no encontrada\", "
            "\"error\": \"Carpeta no encontrada\"}\n");
}

}  // namespace
