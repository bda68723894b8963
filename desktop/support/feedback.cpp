/*
 * Collects the optional attachment, posts the feedback message and turns the service's answer into
 * a reference or a FeedbackError. Preview and sending share one collection function, so what the
 * user is shown and what is posted come from the same steps. Sending goes in a fixed order: type,
 * endpoint, attachment, request, answer. Text from the service leaves here only after passing a
 * filter, and nothing is kept between calls.
 */
#include "support/feedback.hpp"

#include <future>

#include "core/textfmt.hpp"
#include "store/strict_json.hpp"
#include "support/support_errors.hpp"
#include "support/system_report.hpp"
#include "support/telemetry_state.hpp"
#include "support/unitext.hpp"

namespace feedback {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// After trimming, only ASCII letters, digits and hyphens pass: "  AB12CD34 " gives "AB12CD34",
// while "AB_12" gives nothing.
std::optional<std::string> reference_of(const json& body) {
  // The order of the checks matters: operator[] on a const json needs the key to exist.
  if (!body.is_object() || !body.contains("reference") || !body["reference"].is_string()) return std::nullopt;
  const std::string ref = unitext::encode(unitext::trim(unitext::decode(body["reference"].get<std::string>())));
  if (ref.empty() || ref.size() > kReferenceMaxChars) return std::nullopt;
  for (char c : ref)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return ref;
}

// Controls, bidirectional and other invisible format characters.
bool is_hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

}  // namespace

std::string plain_service_error(std::string_view text) {
  // Working on code points rather than bytes keeps the final cut from splitting a UTF-8 sequence.
  std::u32string out;
  bool in_tag = false;
  for (char32_t c : unitext::decode(text)) {
    if (c == U'<') {
      in_tag = true;
      continue;
    }
    // Text after a "<" that is never closed is dropped to the end.
    if (in_tag) {
      if (c == U'>') in_tag = false;
      continue;
    }
    if (c == U'>') continue;
    // A run of spaces and hidden characters becomes one space, and none is put at the front.
    // "many", U+202E, " requests" gives "many requests".
    if (unitext::is_space(c) || is_hidden(c)) {
      if (!out.empty() && out.back() != U' ') out += U' ';
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  if (out.size() > kServiceErrorChars) out.resize(kServiceErrorChars);
  return unitext::encode(out);
}

Attachment collect_feedback_attachment(const std::filesystem::path& app_data_dir, bool attach, const Context& context) {
  if (!attach) return {};
  // The lambda captures by reference, which holds because get() below waits for the worker before
  // this function returns.
  auto work = std::async(std::launch::async, [&]() -> Attachment {
    Attachment a;
    std::string joined;
    for (const auto& line : support_errors::recent_support_errors(app_data_dir)) {
      if (!joined.empty()) joined += "\n";
      joined += line;
    }
    joined = support_errors::sanitize_error_detail(joined, kRecentErrorsChars);
    // An empty text leaves the field unset, so the preview shows null and the request omits the
    // key.
    if (!joined.empty()) a.recent_errors = joined;
    a.system_report = context.collect_report ? context.collect_report(app_data_dir)
                                             : system_report::collect_system_report(app_data_dir);
    return a;
  });
  try {
    // get() rethrows what the worker threw. The half-built attachment is lost with it, so a
    // failing report also drops the recent errors.
    return work.get();
  } catch (...) {
    return {};  // the worker failed: nothing is attached
  }
}

ordered_json feedback_preview(const std::filesystem::path& app_data_dir, bool attach_system_report,
                              const Context& context) {
  const Attachment a = collect_feedback_attachment(app_data_dir, attach_system_report, context);
  ordered_json out = ordered_json::object();
  out["recent_errors"] = a.recent_errors ? ordered_json(*a.recent_errors) : ordered_json(nullptr);
  out["system_report"] = a.system_report ? ordered_json(*a.system_report) : ordered_json(nullptr);
  return out;
}

json send_feedback(const std::filesystem::path& app_data_dir, std::string_view feedback_type, std::string_view message,
                   bool attach_system_report, const Context& context) {
  // The match is exact: "Bug" and "bug " are refused, before any collecting or sending.
  if (feedback_type != "suggestion" && feedback_type != "help" && feedback_type != "bug")
    throw FeedbackError("invalid_type");
  try {
    // Checked ahead of the collection, so an unusable endpoint fails before a report is built.
    service_http::check_client(context.endpoint);
  } catch (const service_http::ClientError&) {
    throw FeedbackError("network");
  }
  const Attachment a = collect_feedback_attachment(app_data_dir, attach_system_report, context);
  // An ordered object writes its keys in insertion order, so moving these lines changes the posted
  // text.
  ordered_json body = ordered_json::object();
  body["email"] = context.email;
  body["dj_name"] = context.dj_name;
  body["device_fp"] = context.device_fp;
  body["type"] = std::string(feedback_type);
  body["message"] = std::string(message);
  body["app_version"] = std::string(telemetry_state::kAppVersion);
  body["os"] = std::string(telemetry_state::kPlatform);
  if (a.recent_errors) body["recent_errors"] = *a.recent_errors;
  if (a.system_report) body["system_report"] = ordered_json(*a.system_report);

  std::optional<service_http::Answer> answer;
  try {
    answer = service_http::post_json(context.endpoint, kPath, textfmt::dump_json(body, textfmt::kCompactStyle),
                                     kRequestTimeout);
  } catch (const service_http::ClientError&) {
    throw FeedbackError("network");
  }
  if (!answer) throw FeedbackError("network");
  if (answer->status < 200 || answer->status > 299) {
    // A body that is not JSON, or has no "error" text, leaves the error empty and ends as
    // "unknown".
    const auto doc = strict_json::parse(answer->body);
    std::string error;
    if (doc && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string())
      error = plain_service_error((*doc)["error"].get<std::string>());
    throw FeedbackError(error.empty() ? "unknown" : error);
  }
  // Parsing without exceptions yields a discarded value on bad input. The status already says the
  // message was accepted, so an unreadable body gives a null reference, not a failure.
  const json parsed = json::parse(answer->body, nullptr, false);
  const auto ref = parsed.is_discarded() ? std::nullopt : reference_of(parsed);
  return json{{"reference", ref ? json(*ref) : json(nullptr)}};
}

}  // namespace feedback
