#include "core/resources.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The application's resources folder seen from an engine program: the
// frozen engine's layout names it, any other place is a development build,
// whose resources are the source tree's (the folder that holds the
// development core folder under `binaries`, and the shipped categorical
// model under `models`).
TEST(Resources, ResourcesFolderOfAnEngineProgram) {
  const fs::path development = resources::core_dir_of("/nowhere/build/engine/cli").parent_path().parent_path();
  ASSERT_TRUE(fs::is_regular_file(resources::categorical_model_dir(development) / "model.onnx")) << development;
  const std::pair<fs::path, fs::path> rows[] = {
      {"/opt/Zelto Key/resources/binaries/dist/zelto_cli-x86_64", "/opt/Zelto Key/resources"},
      {"/Apps/R/binaries/dist/other-engine", "/Apps/R"},
      {"/nowhere/build/engine/cli", development},
      {"/opt/x/dist/zelto_cli-x86_64", development},  // `dist` outside `binaries`
      {"/binaries/zelto_cli-x86_64", development},
      {"/", development},
  };
  for (const auto& [program_dir, want] : rows) {
    SCOPED_TRACE(program_dir);
    EXPECT_EQ(resources::resource_dir_of(program_dir), want);
  }
  EXPECT_EQ(resources::categorical_model_dir("/opt/Zelto Key/resources"),
            fs::path("/opt/Zelto Key/resources/models/categorical-r11"));
}

}  // namespace
