/*
 * Pins the exact Spanish wording of the export's tail and how it degrades. One complete report is
 * compared whole; altered copies of it, and a root that is not an object, are then checked only at
 * the lines they affect. The last test covers the log lines, which need no report.
 */
#include "support/device_section.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Holds nulls on purpose among real values (free memory, GPU driver, program code, job code and
// mode), so the full comparison also shows where "-" lands. Tests that alter it work on their own
// copy.
json worked_report() {
  return json::parse(R"({
    "app_version":"2.6.0",
    "os":{"name":"macOS","version":"14.5","build":"23F79","arch":"x86_64"},
    "cpu":{"model":"Intel Core i7-9750H","cores":6,"threads":12},
    "memory":{"total_mb":16384,"available_mb":null},
    "gpus":[{"name":"Intel UHD Graphics 630","vram_mb":1536,"driver":null}],
    "disk":{"app_free_mb":120345},
    "runtime":{"analyzer_version":"v8","sidecar_found":true,"analysis_cache_mb":12.3,"install":{"channel":"direct"},
               "dj_programs":[{"brand":"rekordbox","version":"7.0.4","state":"ready","code":null}]},
    "settings":{"error_reports":true,"help_improve":false},
    "recent":[{"at":1735732800,"code":null,"kind":"export","mode":null,"tracks":24,"duration_ms":93000,"ok":true,
               "stages":[{"name":"preparation","ms":1200},{"name":"execution","ms":91000}]}]})");
}

// Compared as one string, so a changed space, separator or line order fails. The job's `at` of
// 1735732800 seconds must read 2025-01-01 12:00:00Z.
TEST(DeviceSection, WorkedExample) {
  const std::string expected =
      "\nDatos del equipo:\n-----------------\n"
      "Versi\u00f3n: 2.6.0\n"
      "Sistema: macOS 14.5 (compilaci\u00f3n 23F79) x86_64\n"
      "Procesador: Intel Core i7-9750H \u00b7 6 n\u00facleos \u00b7 12 hilos\n"
      "Memoria: 16384 MB en total, - libre\n"
      "Tarjeta gr\u00e1fica: Intel UHD Graphics 630 \u00b7 VRAM 1536 MB \u00b7 controlador -\n"
      "Disco libre: datos de la app 120345 MB\n"
      "Motor: an\u00e1lisis v8 \u00b7 motor encontrado s\u00ed \u00b7 cach\u00e9 12.3 MB\n"
      "Instalaci\u00f3n: canal direct\n"
      "Programa DJ: rekordbox 7.0.4 \u00b7 ready -\n"
      "Ajustes: reportes de errores s\u00ed, ayudar a mejorar no\n"
      "\n\u00daltimos trabajos:\n"
      "- 2025-01-01 12:00:00Z \u00b7 c\u00f3digo - \u00b7 export \u00b7 modo - \u00b7 24 canciones \u00b7 93000 ms \u00b7 bien \u00b7 "
      "etapas: preparation 1200 ms, execution 91000 ms\n"
      "\nErrores recientes:\n------------------\n(ninguno)\n";
  EXPECT_EQ(device_section::render_device_section(worked_report(), {}), expected);
}

TEST(DeviceSection, MissingAndOddValues) {
  // With a string as the root, every lookup ends in null. The installation line being followed
  // directly by the settings line shows that no DJ program line is written.
  const std::string bare = device_section::render_device_facts(json("not an object"));
  EXPECT_NE(bare.find("Memoria: - en total, - libre\nTarjeta gr\u00e1fica: -\n"), std::string::npos);
  EXPECT_NE(bare.find("Instalaci\u00f3n: canal -\nAjustes: reportes de errores -, ayudar a mejorar -\n"), std::string::npos);
  EXPECT_NE(bare.find("\u00daltimos trabajos:\n(ninguno)\n"), std::string::npos);

  struct Row {
    json job;
    std::string tail;  // the end of the job line
  };
  // In turn: a code ending in "_cancelled" with no stages key; a null detail, written "-", with an
  // empty stages array; and a null code with an empty detail, whose trailing space must go.
  const Row rows[] = {
      {{{"ok", false}, {"error_code", "analysis_cancelled"}}, "\u00b7 cancelada \u00b7 etapas: -\n"},
      {{{"ok", false}, {"error_code", "disk_full"}, {"error_detail", nullptr}, {"stages", json::array()}},
       "\u00b7 error disk_full - \u00b7 etapas: -\n"},
      {{{"ok", false}, {"error_code", nullptr}, {"error_detail", ""}}, "\u00b7 error - \u00b7 etapas: -\n"},
  };
  for (const auto& r : rows) {
    json report = worked_report();
    report["recent"] = json::array({r.job});
    const std::string text = device_section::render_device_facts(report);
    // The jobs come last in the facts, so the end of the text is the end of the single job's line.
    EXPECT_TRUE(text.ends_with(r.tail)) << text;
  }
  json report = worked_report();
  // Values of the wrong type: a text date and a text "yes" both become "-", whereas a cache size
  // of 0.0 is a real value and stays "0.0 MB".
  report["recent"][0]["at"] = "yesterday";
  report["runtime"]["sidecar_found"] = "yes";
  report["runtime"]["analysis_cache_mb"] = 0.0;
  report["gpus"].push_back(json{{"name", "Second"}});
  const std::string text = device_section::render_device_facts(report);
  // The first dash is the list bullet, the second the unusable date.
  EXPECT_NE(text.find("\n- - \u00b7 c\u00f3digo"), std::string::npos);
  EXPECT_NE(text.find("motor encontrado - \u00b7 cach\u00e9 0.0 MB"), std::string::npos);
  EXPECT_NE(text.find("Tarjeta gr\u00e1fica: Second \u00b7 VRAM - \u00b7 controlador -\n"), std::string::npos);

  // The blank middle entry must vanish without leaving an empty bullet between its neighbours.
  const std::string errors = device_section::render_device_section(
      json::object(), {"[2024-01-02 03:04:05Z] analysis: disk full", "   ", "[2024-01-02 03:04:06Z] set: boom"});
  EXPECT_TRUE(errors.ends_with("------------------\n- [2024-01-02 03:04:05Z] analysis: disk full\n"
                               "- [2024-01-02 03:04:06Z] set: boom\n"))
      << errors;
}

TEST(DeviceSection, EventLines) {
  // "x" does not look like an address yet is redacted, so the key decides here. The other values
  // survive, and keys come out sorted at both levels.
  EXPECT_EQ(device_section::render_event_line(R"({"z":1,"details":{"path":"/Users/a","email":"x"},"a":2})"),
            R"({"a":2,"details":{"email":"[redacted]","path":"[redacted]"},"z":1})");
  const std::string plain = "mail ana@example.com " + std::string(5'000, 'w');
  const std::string out = device_section::render_event_line(plain);
  EXPECT_EQ(out.rfind("mail [REDACTED_EMAIL] www", 0), 0u);
  // The output is plain ASCII, so bytes equal characters: 22 for the redacted start, then 1,178 of
  // the 5,000 letters.
  EXPECT_EQ(out.size(), 1'200u);
  EXPECT_EQ(device_section::render_event_line(""), "");
}

}  // namespace
