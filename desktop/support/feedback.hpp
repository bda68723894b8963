// Feedback from inside the program: a preview of exactly what would be
// attached (the recent support errors and the system report) and the sending
// of the message to the service's "/feedback", which answers with a
// reference the front end shows. An error text from the service is passed on
// as plain text only: markup, control and format characters are removed and
// it is cut to 200 characters, so nothing the service sends can become
// markup or a misleading text in the front end.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/service_http.hpp"

namespace feedback {

inline constexpr std::chrono::milliseconds kRequestTimeout{20'000};
inline constexpr std::size_t kRecentErrorsChars = 2'000;
inline constexpr std::size_t kReferenceMaxChars = 32;
inline constexpr std::size_t kServiceErrorChars = 200;
inline constexpr std::string_view kPath = "/feedback";

// A failure of send_feedback; what() is the front end's error text
// ("invalid_type", "network", "unknown" or the service's own text).
class FeedbackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Attachment {
  std::optional<std::string> recent_errors;
  std::optional<nlohmann::json> system_report;
};

struct Context {
  std::string email;
  std::string dj_name;
  std::string device_fp;
  service_http::Endpoint endpoint;
  // Collects the system report; the real collector when unset.
  std::function<nlohmann::json(const std::filesystem::path&)> collect_report;
};

Attachment collect_feedback_attachment(const std::filesystem::path& app_data_dir, bool attach, const Context& context);

// {"recent_errors": text or null, "system_report": object or null}.
nlohmann::ordered_json feedback_preview(const std::filesystem::path& app_data_dir, bool attach_system_report,
                                        const Context& context = {});

// {"reference": text or null}. Throws FeedbackError.
nlohmann::json send_feedback(const std::filesystem::path& app_data_dir, std::string_view feedback_type,
                             std::string_view message, bool attach_system_report, const Context& context);

// The service's error text reduced to plain text; empty when nothing is left.
std::string plain_service_error(std::string_view text);

}  // namespace feedback
