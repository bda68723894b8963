// The identity of a destination folder (device and inode, as the kernel
// knows it), so that what a writer checked is what it writes into. A writer
// opens its folder once, writes through that handle, and compares the
// handle with the folder its check was made on, also across processes: the
// desktop program checks an export's destination and the engine, its child,
// writes there, so the identity travels as text on the engine's command
// line. A destination whose path no longer leads to the handle by the time
// the file would be answered changed meanwhile and is refused
// (kChangedMessage), with nothing left written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folder_identity {

inline constexpr std::string_view kChangedMessage = "La carpeta de exportación cambió o contiene un enlace no permitido.";

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

// What a check found at a destination: a folder with its identity, or none
// (then any folder found there later is another one).
using Checked = std::optional<Identity>;

std::optional<Identity> of_fd(int fd);
// Links followed, as a later open of the path would follow them.
std::optional<Identity> of_path(const std::filesystem::path& path);
// Whether `path` (links followed) leads to the folder held by `fd`.
bool leads_to(const std::filesystem::path& path, int fd);

// "DEVICE:INODE" in decimal, or "absent".
std::string to_text(const Checked& checked);
// The check `text` names, or nothing when it is neither form.
std::optional<Checked> from_text(std::string_view text);

}  // namespace folder_identity
