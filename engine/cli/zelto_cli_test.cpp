/*
 * Checks the engine's shared command-line layer: settings read from the environment, error
 * classification, argument parsing, exit codes and process shutdown. Most tests walk a table of
 * inputs and expected results, with a trace label naming the row that failed. The environment, the
 * output descriptor and the record of abandoned threads are state of the whole process, so tests
 * that change them put them back or do the work in a child process. Where the result is an exit
 * status or the fate of a real stream, the engine program itself is run and its status and output
 * are compared.
 */
#include "cli/zelto_cli.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "audio/pcmgate.hpp"
#include "cli/cli_test_support.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

using zelto_cli::Classified;
using zelto_cli::json;
using audio_fixtures::ScopedEnv;

// ---- Process settings ------------------------------------------------------

TEST(Settings, MathLibraryThreadsOnlyOnMacosAndNeverOverUserValue) {
  // An empty optional means the variable is absent, which the table keeps apart from a variable
  // set to the empty text.
  struct Row {
    const char* platform;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const std::vector<Row> rows{
      {"darwin", std::nullopt, "1"}, {"darwin", "4", "4"}, {"darwin", "", ""}, {"win32", std::nullopt, std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.platform);
    zelto_cli::Environment env{{"OTHER", "x"}};
    if (row.before) env["OPENBLAS_NUM_THREADS"] = *row.before;
    zelto_cli::limit_math_library_threads(row.platform, env);
    auto it = env.find("OPENBLAS_NUM_THREADS");
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional(it->second), row.after);
    // The map starts with OTHER alone, so the size is 2 with the thread variable and 1 without it.
    // Any further entry added by the call would fail here.
    EXPECT_EQ(env.size(), row.after ? 2u : 1u);
  }
}

TEST(Settings, TrackTimeoutFromEnvironment) {
  const double inf = std::numeric_limits<double>::infinity();
  // Blanks around a number are accepted, but trailing text is not: "300s" falls back to 300
  // instead of being read as a number. Readable values below the minimum are raised, so "2" and
  // "-10" both give 5, and "nan" gives 5 as well.
  const std::vector<std::pair<std::optional<std::string>, double>> rows{
      {std::nullopt, 300.0}, {"600", 600.0}, {" 42.5 ", 42.5}, {"1e3", 1000.0}, {"5", 5.0},   {"2", 5.0},
      {"-10", 5.0},          {"nan", 5.0},   {"inf", inf},     {"", 300.0},     {"300s", 300.0}, {"ten", 300.0}};
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text.value_or("<absent>"));
    ScopedEnv env("ZELTO_TRACK_TIMEOUT_SECONDS", text);
    // Exact comparison works because these values have exact binary forms and infinity equals
    // itself. A NaN result would fail, since NaN is unequal to everything.
    EXPECT_EQ(zelto_cli::resolve_track_timeout(), expected);
  }
}

TEST(Settings, WorkerCountsForProcessesAndCategoricalThreads) {
  struct Row {
    std::optional<std::string> var;
    long total;
    std::optional<long> cpus;
    int processes;
    int categorical;
  };
  // With 100 tracks and 8 processors, processes are min(7, 6, 100) = 6 and categorical tracks
  // min(3, 4, 100) = 3. An unknown processor count stands for 4, giving 3 and 2. An override
  // ignores the track total ("8" with 2 tracks gives 8) and is clamped separately, so "40" gives
  // 16 and 8. "0" is a valid integer and clamps to 1, while "2.5", "0x4" and blanks count as no
  // override.
  const std::vector<Row> rows{
      {std::nullopt, 1, 8, 1, 1},    {std::nullopt, 2, 8, 1, 2},     {std::nullopt, 3, 8, 3, 3},
      {std::nullopt, 100, 8, 6, 3},  {std::nullopt, 100, 4, 3, 2},   {std::nullopt, 100, 2, 1, 1},
      {std::nullopt, 100, 1, 1, 1},  {std::nullopt, 100, std::nullopt, 3, 2}, {std::nullopt, 0, 16, 1, 1},
      {"4", 1, 8, 4, 4},             {" 8 ", 100, 8, 8, 8},          {"0", 100, 8, 1, 1},
      {"-3", 100, 8, 1, 1},          {"40", 100, 8, 16, 8},          {"12", 100, 8, 12, 8},
      {"2.5", 100, 8, 6, 3},         {"abc", 100, 8, 6, 3},          {"0x4", 100, 8, 6, 3},
      {"", 100, 8, 6, 3},            {"   ", 100, 8, 6, 3},           {"8", 2, 8, 8, 8},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.var.value_or("<absent>") + " total " + std::to_string(r.total));
    ScopedEnv env("ZELTO_ANALYZE_WORKERS", r.var);
    // The processor count is passed in, so the expected numbers do not depend on the machine
    // running the test.
    EXPECT_EQ(zelto_cli::resolve_analyze_workers(r.total, r.cpus), r.processes);
    EXPECT_EQ(zelto_cli::resolve_categorical_workers(r.total, r.cpus), r.categorical);
  }
}

// ---- Classification ----------------------------------------------------------

TEST(Classification, RecordsTextsAndFlagsInRuleOrder) {
  using zelto_cli::classify_analysis_error;
  const Classified timeout{"timeout", std::string(zelto_cli::MSG_TIMEOUT)};
  const Classified generic{"generic", std::string(zelto_cli::MSG_GENERIC)};
  const Classified unsupported{"unsupported", std::string(zelto_cli::MSG_UNSUPPORTED)};
  const Classified permission{"permission", std::string(zelto_cli::MSG_PERMISSION)};
  const Classified missing{"missing", std::string(zelto_cli::MSG_MISSING)};
  struct Row {
    json error;
    bool timed_out;
    Classified expected;
  };
  // Several rows match more than one rule and so fix the order: the time-out flag, then a
  // non-empty decode class, then an analyzer prefix, then permission, then missing file.
  // "permission: not found" is therefore a permission failure. The analyzer prefix is
  // case-sensitive and its code ends at the colon, whereas "ACCESS IS DENIED" matches in any case.
  // An unlisted decode class such as "truncated" stays as the code but takes the generic message.
  const std::vector<Row> rows{
      {json{{"type", "PcmgateError"}, {"message", "x"}, {"decode_class", "corrupt_media"}}, true, timeout},
      {"worker stopped", false, generic},
      {"timeout", true, timeout},
      {json{{"type", "PermissionError"}, {"message", "no such file"}, {"decode_class", "corrupt_media"}}, false,
       {"corrupt_media", std::string(zelto_cli::MSG_CORRUPT_MEDIA)}},
      {json{{"decode_class", "truncated"}}, false, {"truncated", std::string(zelto_cli::MSG_GENERIC)}},
      {json{{"decode_class", "decoder_missing"}}, false,
       {"decoder_missing", std::string(zelto_cli::MSG_DECODER_MISSING)}},
      {json{{"type", "OSError"}, {"message", "permission denied"}, {"decode_class", ""}}, false, permission},
      {json{{"type", "CategoricalInconclusive"}, {"message", "categorical_bpm_unresolved"}}, false,
       {"categorical_bpm_unresolved", std::string(zelto_cli::MSG_ANALYZER)}},
      {json{{"message", "zelto_categorical_model_missing: not found here"}}, false,
       {"zelto_categorical_model_missing", std::string(zelto_cli::MSG_ANALYZER)}},
      {json{{"message", "Zelto_Categorical_model_missing"}}, false, generic},
      {json{{"message", "Categorical_x not found"}}, false, missing},
      {json{{"message", "permission: not found"}}, false, permission},
      {json{{"message", "ACCESS IS DENIED"}}, false, permission},
      {json{{"message", "File NOT FOUND"}}, false, missing},
      {json{{"type", "DecodeProblem"}, {"message", "odd"}}, false, unsupported},
      {json{{"type", "PermissionThing"}, {"message", "odd"}}, false, permission},
      {json{{"type", "ValueError"}, {"message", "   "}}, false, unsupported},
      {json{{"type", ""}, {"message", ""}}, false, generic},
      {json::object(), false, generic},
      {nullptr, false, generic},
      {"ffmpeg decoder exploded", false, unsupported},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error.dump());
    EXPECT_EQ(classify_analysis_error(r.error, r.timed_out), r.expected);
  }
  // Errors raised in this process: a decoding failure by its decode class,
  // others by kind name and message.
  EXPECT_EQ(classify_analysis_error(pcmgate::PcmgateError(pcmgate::kFfmpegUnavailable)).code, "decoder_missing");
  EXPECT_EQ(classify_analysis_error(std::runtime_error("boom")), generic);
  // The exception is built by hand, so the outcome does not depend on what is on the disk.
  EXPECT_EQ(classify_analysis_error(std::filesystem::filesystem_error(
                                        "stat", "/x", std::make_error_code(std::errc::no_such_file_or_directory)))
                .code,
            "missing");
  EXPECT_EQ(zelto_cli::error_kind_name(pcmgate::PcmgateError(pcmgate::kFfmpegTimeout)), "PcmgateError");
}

// ---- Parser ------------------------------------------------------------------

std::variant<zelto_cli::Args, zelto_cli::HelpRequested> parse_args(std::vector<std::string> argv) {
  return zelto_cli::parse_arguments(argv);
}

TEST(Parser, DefaultsOfTheSubcommands) {
  // std::get throws if the parser answered with help instead of arguments, so an unexpected help
  // result fails the test at this point.
  auto waveform = std::get<zelto_cli::Args>(parse_args({"waveform", "--path", "a.mp3"}));
  // An empty optional never equals a number, so this also proves that the option has a value.
  EXPECT_EQ(waveform.integer("points"), 1024);

  auto build = std::get<zelto_cli::Args>(parse_args({"build", "--data", "-"}));
  EXPECT_EQ(build.text("data"), "-");
  EXPECT_EQ(build.text("mode"), "full");
  EXPECT_EQ(build.text("order_signal"), "energy");
  EXPECT_FALSE(build.flag("exclude_outliers"));
  EXPECT_FALSE(build.flag("use_crowd_psychology"));
  // has() is false for a null entry as well as for an absent one, so these options have no default
  // that a command could mistake for a user's choice.
  for (const char* d : {"zone_limit", "bpm_tolerance", "modulation_type", "max_energy_drop"}) EXPECT_FALSE(build.has(d));

  auto analyze = std::get<zelto_cli::Args>(parse_args({"analyze", "--paths", "-5", "b.mp3", "--no-audio-key"}));
  EXPECT_EQ(analyze.list("paths"), (std::vector<std::string>{"-5", "b.mp3"}));  // a negative number is a value
  // The negative option clears the entry audio_key; the two flags not mentioned on the command
  // line stay on.
  EXPECT_FALSE(analyze.flag("audio_key"));
  EXPECT_TRUE(analyze.flag("audio_bpm"));
  EXPECT_TRUE(analyze.flag("audio_energy"));
  EXPECT_EQ(analyze.text("bpm_source"), "audio");
  EXPECT_EQ(analyze.text("audio_engine"), "auto");

  auto prepared = std::get<zelto_cli::Args>(parse_args({"analyze-prepared", "--prepared-file", "p", "--consent-file=c"}));
  // Unlike analyze, whose engine defaults to "auto", this command leaves the engine unset when the
  // user names none.
  EXPECT_FALSE(prepared.has("audio_engine"));
  EXPECT_FALSE(prepared.has("cancel_file"));
  EXPECT_EQ(prepared.text("consent_file"), "c");

  // The form with an equals sign is what lets a value begin with a hyphen; given as a separate
  // word, such a name is rejected in the next test.
  auto exported = std::get<zelto_cli::Args>(
      parse_args({"export", "--name=-my set", "--data", "d.json", "--format", "m3u8", "--folder", "/o"}));
  EXPECT_EQ(exported.text("name"), "-my set");

  auto danced = std::get<zelto_cli::Args>(parse_args({"danceability", "--paths-file", "f.json"}));
  EXPECT_EQ(danced.text("paths_file"), "f.json");
  EXPECT_EQ(zelto_cli::subcommand_names().size(), 15u);
}

TEST(Parser, RejectedCommandLinesAndHelp) {
  // The rows cover a folder together with paths, neither of them, options that belong to another
  // sub-command, an unknown command, missing values, a stray word, a wrong type, a value outside
  // the choices and a value given to a plain flag.
  const std::vector<std::vector<std::string>> rejected{
      {"analyze", "--folder", "/x", "--paths", "a"},
      {"analyze"},
      {"holes", "--folder", "/x", "--audio-engine", "auto"},
      {"prepare-analysis", "--request-file", "r", "--output-file", "o", "--cancel-file", "c"},
      {"nosuch"},
      {"--verbose"},
      {"scan"},
      {"scan", "--folder"},
      {"scan", "--folder", "/x", "extra"},
      {"waveform", "--path", "a", "--points", "many"},
      {"build", "--data", "d", "--mode", "loud"},
      {"build", "--data", "d", "--max-energy-drop", "x"},
      {"analyze", "--paths"},
      {"analyze", "--paths", "a", "--trust-tags=yes"},
      {"export", "--data", "d", "--format", "m3u8", "--name", "-x", "--folder", "/o"},
      {"scan", "--folder", "/x", "--path", "y"},
  };
  for (const auto& argv : rejected) {
    SCOPED_TRACE(argv.empty() ? "" : argv[0] + (argv.size() > 1 ? " " + argv[1] : ""));
    EXPECT_THROW(parse_args(argv), zelto_cli::UsageError);
  }
  EXPECT_TRUE(std::holds_alternative<zelto_cli::HelpRequested>(parse_args({})));
  // Help wins over the missing --folder, which would otherwise reject this command line.
  EXPECT_TRUE(std::holds_alternative<zelto_cli::HelpRequested>(parse_args({"scan", "--help"})));
}

TEST(Parser, EveryCommandIsEitherRunOrNamedUnavailable) {
  // A sub-command missing from both would be silently ignored.
  for (const auto& name : zelto_cli::subcommand_names()) {
    const auto& off = zelto_cli::unavailable_commands();
    const bool listed = std::find(off.begin(), off.end(), name) != off.end();
    // Comparing two booleans for inequality is an exclusive or: a command that has a handler but
    // is still listed as unavailable fails just like one that is in neither place. Adding a
    // handler therefore means removing its name from the list.
    EXPECT_NE(zelto_cli::command_runs(name), listed) << name;
  }

  auto usage = cli_test::run_engine({"analyze", "--folder", "/x", "--paths", "a"});
  EXPECT_EQ(usage.exit_code, 2);
  // Standard output carries JSON lines for a reading program, so the usage text must not appear
  // there.
  EXPECT_TRUE(usage.out.empty());
  EXPECT_NE(usage.err.find("usage:"), std::string::npos);

  auto help = cli_test::run_engine({});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Zelto Key CLI"), std::string::npos);
}

// ---- Contract runner ------------------------------------------------------------

// Captures the engine's output lines in a pipe for the length of a test.
class CapturedOutput {
 public:
  CapturedOutput() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    previous_ = zelto_cli::set_output_fd(fds_[1]);
  }
  // The old descriptor is restored before the pipe is closed, so the engine is never left writing
  // to a closed descriptor. This also covers a test that ends without calling take().
  ~CapturedOutput() {
    zelto_cli::set_output_fd(previous_);
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Ends the capture and returns everything written. Nothing reads the pipe until now, so the
  // output must fit in the pipe's buffer or the writer would block; the single lines captured here
  // are far smaller.
  std::string take() {
    // The write end has to be closed before the loop, because read() reports the end of data only
    // once no writer is left; otherwise it would wait forever.
    zelto_cli::set_output_fd(previous_);
    ::close(fds_[1]);
    // Marks the write end as closed so that the destructor does not close a number that may by
    // then belong to another file.
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2]{-1, -1};
  int previous_ = 1;
};

TEST(ContractRunner, FailuresBecomeOneLineAndAnExitCode) {
  struct Row {
    std::function<void()> raise;
    int status;
    std::string line;
  };
  // Contract codes outside the known ones, the empty text included, are reported as
  // prepared_contract_invalid, so the "whatever" row does not carry its own text to the reader.
  // The last row raises nothing: a command that returns no status ends with 0 and writes no line.
  const std::vector<Row> rows{
      {[] { throw zelto_cli::PreparedContractError("connector_fallback_required"); }, 2,
       R"({"event":"error","code":"connector_fallback_required","message":"connector_fallback_required"})"},
      {[] { throw zelto_cli::PreparedContractError("whatever"); }, 2,
       R"({"event":"error","code":"prepared_contract_invalid","message":"prepared_contract_invalid"})"},
      {[] { throw zelto_cli::PreparedContractError(""); }, 2,
       R"({"event":"error","code":"prepared_contract_invalid","message":"prepared_contract_invalid"})"},
      {[] { throw zelto_cli::InterruptedError(); }, 130,
       R"({"event":"cancelled","code":"analysis_cancelled","message":"analysis_cancelled"})"},
      {[] { throw zelto_cli::AnalysisTracksTimeout(); }, 3,
       R"({"event":"error","code":"analysis_tracks_timeout","message":"analysis_tracks_timeout"})"},
      {[] {}, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    CapturedOutput out;
    int status = zelto_cli::run_contract_command(
        [&](const zelto_cli::Args&) -> std::optional<int> {
          row.raise();
          return std::nullopt;
        },
        {});
    EXPECT_EQ(status, row.status);
    // Comparing the whole captured text also rules out a second line or a missing line end.
    EXPECT_EQ(out.take(), row.line.empty() ? "" : row.line + "\n");
  }
  EXPECT_THROW(zelto_cli::run_contract_command(
                   [](const zelto_cli::Args&) -> std::optional<int> { throw std::runtime_error("other"); }, {}),
               std::runtime_error);
}

TEST(Output, ClosedReaderEndsTheRunCleanly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  int previous = zelto_cli::set_output_fd(fds[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a pipe that has no reader returns an error, which surfaces as
  // OutputClosed. Under the signal's default action the test process itself would be killed.
  EXPECT_THROW(zelto_cli::emit_line(json{{"event", "x"}}), zelto_cli::OutputClosed);
  zelto_cli::set_output_fd(previous);
  ::close(fds[1]);

  // The real program: standard output closed, and a reader that closes its
  // end at once. Either way a clean end, not a death by SIGPIPE.
  audio_fixtures::TempDir dir;
  for (int i = 0; i < 2000; ++i) audio_fixtures::write_file(dir.file("t" + std::to_string(i) + ".mp3"), "");
  // Bash takes the words after the script as $0 and $1, so the paths need no quoting inside it.
  // The redirection closes standard output for the engine alone; echo still reaches the captured
  // stream with the engine's status.
  auto closed = subprocess::run({"/bin/bash", "-c", "\"$0\" scan --folder \"$1\" 1>&-; echo -n $?",
                                 cli_test::engine_program(), dir.path().string()});
  EXPECT_EQ(closed.out, "0");
  // PIPESTATUS[0] is the engine's own status, where $? would give that of the reader. The reader
  // closes its input but lives on for 0.3 s. A death by SIGPIPE would show as 141 (128 + 13)
  // instead of 0.
  auto gone = subprocess::run({"/bin/bash", "-c",
                               "\"$0\" scan --folder \"$1\" | (exec 0<&-; sleep 0.3); echo -n ${PIPESTATUS[0]}",
                               cli_test::engine_program(), dir.path().string()});
  EXPECT_EQ(gone.out, "0");
  EXPECT_EQ(gone.err.find("zelto_cli:"), std::string::npos) << gone.err;
}

TEST(FastExit, AbandonedThreadEndsTheProcessAfterItsChildrenAndTemporaryFiles) {
  // This has to run in the parent, where no thread has been recorded; the recording below happens
  // in the child process of the death test and does not reach this one.
  EXPECT_EQ(zelto_cli::exit_past_abandoned_tracks(7), 7);  // nothing abandoned: an ordinary return
  audio_fixtures::TempDir dir;
  const std::string temp = dir.file("scratch").string();
  // The folder is made before the death test so that the parent knows its path and can look for it
  // after the child has gone.
  std::filesystem::create_directories(temp);
  // The recorded thread claims to be alive forever, so the call must end the process with 3
  // instead of returning. The unusual sleep length serves as a mark for finding that process
  // afterwards.
  EXPECT_EXIT(
      {
        pid_t child = subprocess::spawn({{"/bin/sleep", "33.91"}, {}, true});
        subprocess::register_group(child);
        zelto_cli::register_temp_path(temp);
        zelto_cli::add_abandoned_thread([] { return true; });
        zelto_cli::exit_past_abandoned_tracks(3);
      },
      ::testing::ExitedWithCode(3), "");
  // Gives the stopped process a moment to disappear. The wait is far shorter than the 33.91 s
  // sleep, so its absence cannot come from the sleep having run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(cli_test::leftover_processes("33.91").empty());
  EXPECT_FALSE(std::filesystem::exists(temp));
  cli_test::reap_adopted_children();  // the stopped sleep outlived the dying process
}

}  // namespace
