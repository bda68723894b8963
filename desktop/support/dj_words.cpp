#include "support/dj_words.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace dj_words {

namespace {

// The user `uid` and their name: the system's user list's, else the one
// sudo names (SUDO_USER) where SUDO_UID is that very user.
HomesOwner owner_named(uid_t uid) {
  HomesOwner owner{uid, ""};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd pw {};
  struct passwd* user = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &user) == 0 && user && user->pw_name && *user->pw_name) {
    owner.name = user->pw_name;
  } else {
    const char* sudo_uid = std::getenv("SUDO_UID");
    const char* sudo_user = std::getenv("SUDO_USER");
    if (sudo_uid && sudo_user && *sudo_user && std::to_string(uid) == sudo_uid) owner.name = sudo_user;
  }
  return owner;
}

// The owner of the folder an absolute path in the variable `name` names,
// unless that is the superuser.
std::optional<uid_t> users_folder_in(const char* name) {
  const char* dir = std::getenv(name);
  struct stat st {};
  if (!dir || *dir != '/' || ::stat(dir, &st) != 0 || st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

std::optional<HomesOwner> superuser_in_home_of() {
  if (::geteuid() != 0) return std::nullopt;
  const auto uid = users_folder_in("HOME");
  if (!uid) return std::nullopt;
  return owner_named(*uid);
}

std::optional<HomesOwner> superuser_in_home_of(const std::filesystem::path& where) {
  auto owner = superuser_in_home_of();
  struct stat st {};
  if (!owner || where.empty() || ::lstat(where.c_str(), &st) != 0 || st.st_uid != owner->uid) return std::nullopt;
  return owner;
}

std::optional<HomesOwner> superuser_in_session_of(const std::filesystem::path& where) {
  if (::geteuid() != 0 || superuser_in_home_of()) return std::nullopt;
  const auto uid = users_folder_in("XDG_RUNTIME_DIR");
  struct stat st {};
  if (!uid || where.empty() || ::lstat(where.c_str(), &st) != 0 || st.st_uid != *uid) return std::nullopt;
  const std::filesystem::path below = where.lexically_normal().lexically_relative(
      std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")).lexically_normal());
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  return owner_named(*uid);
}

std::string_view as_superuser_how() { return std::getenv("SUDO_UID") ? " (con sudo)" : ""; }
std::string_view as_superuser_not_how() { return std::getenv("SUDO_UID") ? ", sin sudo" : ""; }

std::optional<std::string> rule_reason(std::string_view why) {
  static const std::pair<std::string_view, std::string_view> kReasons[] = {
      {"it is a link", "es un enlace"},
      {"it is no plain file", "no es un archivo normal"},
      {"it belongs to another user", "es de otro usuario de este equipo"},
      {"another name reaches it", "otro nombre lleva también a él"},
      {"nested too deep", "tiene demasiadas carpetas una dentro de otra"},
      {"changed while it was removed", "cambió mientras se borraba"},
      {"it changed while it was opened", "cambió mientras se abría"},
  };
  for (const auto& [reason, text] : kReasons)
    if (why == reason) return std::string(text);
  return std::nullopt;
}

namespace {

// The rule's reason a failure gives after its entry's name ("<where> is not
// a plain file of the program's own: <why>" or "<where>: <why>"), if any.
std::optional<std::string> rule_reason_of(const private_files::Failure& f) {
  std::string_view rest = f.text;
  const std::string at = f.where.string();
  if (!at.empty() && rest.substr(0, at.size()) == at) {
    rest.remove_prefix(at.size());
    if (rest.substr(0, private_files::kNotOwnFile.size()) == private_files::kNotOwnFile)
      rest.remove_prefix(private_files::kNotOwnFile.size());
    else if (rest.substr(0, 2) == ": ")
      rest.remove_prefix(2);
  }
  return rule_reason(rest);
}

}  // namespace

namespace {

std::string quoted(const std::filesystem::path& p) { return "«" + p.string() + "»"; }

// The failure's cause, a system error judged at `at`.
std::string cause_at(const private_files::Failure& f, Doing doing, const std::filesystem::path& at) {
  using private_files::Problem;
  switch (f.problem) {
    case Problem::other_owner:
      if (const auto dj = superuser_in_home_of(f.where.empty() ? at : f.where))
        return "es de tu usuario" + (dj->name.empty() ? std::string() : " «" + dj->name + "»") +
               " y Zelto Key se abrió como superusuario" + std::string(as_superuser_how());
      return "es de otro usuario de este equipo";
    case Problem::open_to_others: return "lo pueden cambiar otros usuarios de este equipo";
    case Problem::link_in_shared_folder: return "es un enlace en una carpeta que otros usuarios pueden cambiar";
    case Problem::not_absolute: return "no es una ruta absoluta";
    case Problem::none: break;
  }
  if (auto reason = rule_reason_of(f)) return *reason;
  return system_words::cause(f.error, doing, at);
}

}  // namespace

std::string cause(const private_files::Failure& f, Doing doing) { return cause_at(f, doing, f.where); }

Unkept diagnose(const std::filesystem::path& folder, int err) {
  // The nearest folder that exists, or that the DJ can reach: one below a
  // folder the DJ may not enter is judged by that folder.
  std::filesystem::path at = folder;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0 && (errno == ENOENT || errno == EACCES) && at.has_relative_path())
    at = at.parent_path();
  private_files::Failure f{"folder", err, "", private_files::Problem::none, {}};
  const bool found = ::stat(at.c_str(), &st) == 0;
  // Another user's folder is the cause only in the DJ's home, where the DJ's
  // folders are (a system folder such as /tmp is the system's by right).
  const char* home = std::getenv("HOME");
  const std::string inside = home && *home == '/' ? std::filesystem::path(home).lexically_normal().string() : "";
  const std::string at_text = at.lexically_normal().string();
  const bool in_home = !inside.empty() && (at_text == inside || at_text.rfind(inside + "/", 0) == 0);
  if (found && in_home && st.st_uid != ::geteuid() && err != ENOSPC && err != EDQUOT) {
    f.problem = private_files::Problem::other_owner;
    f.error = EPERM;
    f.text = at.string() + " belongs to another user";
    f.where = at;
    return Unkept{at, f};
  }
  struct statvfs vfs {};
  if (err == 0 || err == EACCES || err == EPERM || err == ENOENT) {
    // SQLite, refused a log it could not make, answers the missing file
    // of its retry: a disk without a free byte or inode is the cause.
    const bool judged = found && ::statvfs(at.c_str(), &vfs) == 0;
    if (judged && (vfs.f_flag & ST_RDONLY) != 0) f.error = EROFS;
    else if (judged && vfs.f_bavail == 0) f.error = ENOSPC;
    else if (judged && system_words::meaning_at(ENOSPC, at) == system_words::Meaning::no_inode_left) f.error = ENOSPC;
    else if (err == 0 && found && ::access(at.c_str(), W_OK) != 0) f.error = errno;
  }
  f.text = at.string() + ": " + (f.error ? std::strerror(f.error) : "refused, no cause found");  // for the error output
  return Unkept{at, f};
}

std::string place_and_cause(const Unkept& u) {
  const auto& f = u.failure;
  if (u.place.empty()) return cause(f);
  const std::string why = cause_at(f, Doing::writing, u.place);
  if (f.problem != private_files::Problem::none && !f.where.empty() && f.where != u.place)
    return quoted(u.place) + ": " + quoted(f.where) + " " + why;
  if (f.problem != private_files::Problem::none) return quoted(u.place) + " " + why;
  return quoted(u.place) + ": " + why;
}

std::string remedy(const Unkept& u) {
  using private_files::Problem;
  const auto& f = u.failure;
  if (f.problem == Problem::other_owner) {
    const std::filesystem::path where = f.where.empty() ? u.place : f.where;
    // Refused by a start as the superuser: the DJ's folder is right as it is.
    if (const auto dj = superuser_in_home_of(where))
      return "Cierra Zelto Key y vuelve a abrirlo con tu usuario" +
             (dj->name.empty() ? std::string() : " «" + dj->name + "»") + std::string(as_superuser_not_how()) + ".";
    struct stat st {};
    // Left by the program started as the superuser (with sudo): the DJ
    // gives it back to themselves.
    if (::lstat(where.c_str(), &st) == 0 && st.st_uid == 0) {
      std::string shown = where.string();
      for (std::size_t at = 0; (at = shown.find('\'', at)) != std::string::npos; at += 4) shown.replace(at, 1, "'\\''");
      // The command is never the sentence's last words: a DJ who copies
      // it with the full stop would run it on a path that does not exist.
      return "Suele quedar así al abrir Zelto Key con sudo; para que vuelva a ser de tu usuario, ejecuta sudo "
             "chown -R $USER '" + shown + "' en una terminal.";
    }
    return "Pide a quien administra este equipo que lo ponga a tu nombre.";
  }
  if (f.problem != Problem::none || rule_reason_of(f)) return "";
  switch (system_words::meaning_at(f.error, u.place)) {
    case system_words::Meaning::no_inode_left:
      return "Borra en ese disco los archivos que sobren: cada archivo gasta un inodo, por pequeño que sea.";
    case system_words::Meaning::disk_gone: return "Vuelve a conectar ese disco.";
    case system_words::Meaning::as_numbered: break;
  }
  switch (f.error) {
    case ENOSPC:
    case EDQUOT: return "Libera espacio en ese disco.";
    case EROFS: return "Si ese disco no debería ser de solo lectura, vuelve a montarlo con escritura.";
    case EACCES:
    case EPERM: return "Revisa sus permisos.";
    default: return "";
  }
}

}  // namespace dj_words
