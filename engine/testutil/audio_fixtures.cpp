#include "testutil/audio_fixtures.hpp"

#include <stdexcept>

namespace audio_fixtures {

namespace {
[[noreturn]] void todo() { throw std::logic_error("not implemented"); }
}  // namespace

std::string_view extension(Container) { todo(); }
std::vector<std::string> encoder_arguments(Container) { todo(); }
std::string sine(double, double, int) { todo(); }
std::string clicks(double, double, int, double) { todo(); }
std::string noise(double, int, double, std::string_view) { todo(); }
std::string silence(double, int) { todo(); }
std::string expression(std::string_view, double, int) { todo(); }
std::filesystem::path make_audio(Container, const std::string&, const AudioOptions&) { todo(); }
std::filesystem::path copy_to(const std::filesystem::path&, const std::filesystem::path&, const std::string&) { todo(); }
std::filesystem::path cache_dir() { todo(); }
std::string real_ffmpeg() { todo(); }
TempDir::TempDir() { todo(); }
TempDir::~TempDir() = default;
ScopedEnv::ScopedEnv(std::string, std::optional<std::string>) { todo(); }
ScopedEnv::~ScopedEnv() = default;
void write_file(const std::filesystem::path&, std::string_view) { todo(); }
void write_f32le(const std::filesystem::path&, std::span<const float>) { todo(); }
std::filesystem::path write_script(const std::filesystem::path&, std::string_view) { todo(); }
std::filesystem::path fake_decoder(const std::filesystem::path&, std::string_view) { todo(); }
std::vector<std::string> recorded_arguments(const std::filesystem::path&) { todo(); }
std::string recording_passthrough_body() { todo(); }
bool process_group_alive(pid_t, int) { todo(); }
pid_t read_pid(const std::filesystem::path&) { todo(); }

}  // namespace audio_fixtures
