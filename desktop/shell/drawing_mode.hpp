#pragma once
// Whether the windows draw with the graphics card or in software.
//
// Without a GPU render node every GL call is emulated on the processor: the
// toolkit's GL set-up alone costs a few hundred milliseconds at start, and a
// web process that composites through emulated GL holds about a hundred
// megabytes more than one that draws in software. On such a machine the
// program draws in software from the start.
#include <filesystem>

namespace drawing_mode {

// True when `dri_dir` holds a render node ("renderD<N>") this user may open.
bool has_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

// Decides the mode before the toolkit starts; true means software drawing.
// Without a render node the toolkit's GL is turned off, unless the user set
// GDK_GL themselves, whose choice is kept.
bool choose_before_toolkit(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace drawing_mode
