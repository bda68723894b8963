/*
 * Builds the Spanish window texts for a launch that was refused its folders, choosing the wording
 * by the cause. Both for_folder and what_to_do first ask refused_as_superuser whether the start
 * itself is to blame; if so, said_as_superuser takes the place of advice about the folder.
 * Otherwise a rule's problem gets its own sentence, and a plain system error goes through
 * diagnosed, which takes the folder at fault, the cause and the remedy from dj_words. HOME and
 * XDG_RUNTIME_DIR are read at each call, so the text follows the environment of that moment.
 */
#include "shell/launch_refusal.hpp"

#include <cstdlib>
#include <optional>

#include "support/dj_words.hpp"

namespace launch_refusal {
namespace {

const char* const kPrimary = "Zelto Key no puede abrirse";
// Closes a sentence already begun: it brings its own leading space and final stop, so the text
// before it must end without one, as in "Revísalo y vuelve a abrir Zelto Key."
const char* const kAgain = " y vuelve a abrir Zelto Key.";
// Has no final stop because " con tu usuario" is appended to it.
const char* const kOpenAgain = "Ciérralo y vuelve a abrir Zelto Key";

std::string quoted(const std::filesystem::path& p) { return "«" + p.string() + "»"; }

// A start as the superuser that refused the folder `where` of a DJ's: in
// the DJ's home, or in the DJ's session folder where the home is none of
// theirs.
struct RefusedAsSuperuser {
  dj_words::HomesOwner dj;
  bool in_session = false;
};

// Whether that is what happened: `problem` another user's folder, or
// nothing found by the rule where the diagnosis finds one of the DJ's.
std::optional<RefusedAsSuperuser> refused_as_superuser(private_files::Problem problem,
                                                       const std::filesystem::path& where, int error) {
  if (problem == private_files::Problem::other_owner) {
    // The home is tried before the session folder, so a folder that answers to both is told as the
    // home's.
    if (const auto dj = dj_words::superuser_in_home_of(where)) return RefusedAsSuperuser{*dj};
    if (const auto dj = dj_words::superuser_in_session_of(where)) return RefusedAsSuperuser{*dj, true};
    return std::nullopt;
  }
  // The other rule problems are about the folder itself, and without an error number there is
  // nothing to diagnose.
  if (problem != private_files::Problem::none || !error) return std::nullopt;
  const dj_words::Unkept unkept = dj_words::diagnose(where, error);
  if (unkept.failure.problem != private_files::Problem::other_owner) return std::nullopt;
  // The diagnosis may name a folder above `where`; when its failure names none, the place it
  // settled on is judged instead.
  const auto dj = dj_words::superuser_in_home_of(unkept.failure.where.empty() ? unkept.place : unkept.failure.where);
  if (!dj) return std::nullopt;
  return RefusedAsSuperuser{*dj};
}

// What the window says of it.
std::string said_as_superuser(const RefusedAsSuperuser& refused) {
  if (!refused.in_session) return as_superuser(refused.dj, kOpenAgain);
  const char* session = std::getenv("XDG_RUNTIME_DIR");
  const std::string user = refused.dj.name.empty() ? "tu usuario" : "tu usuario «" + refused.dj.name + "»";
  // The two dj_words pieces carry their own spacing and comma, " (con sudo)" and ", sin sudo", and
  // vanish when sudo was not used.
  return "Zelto Key se abrió como superusuario" + std::string(dj_words::as_superuser_how()) +
         " con tu carpeta de sesión " + quoted(session ? session : "") + ", que es de " + user +
         ", y así no guarda nada en ella: lo que guardara pasaría a ser del superusuario. " + kOpenAgain + " con " +
         user + std::string(dj_words::as_superuser_not_how()) + ".";
}

// The system's refusal of `where`, judged as the cache's notice judges it:
// the folder at fault (a folder of another user's above it, a read-only or
// full disk), why, and what the DJ can do before opening the program again.
std::string diagnosed(const std::filesystem::path& where, int error) {
  const dj_words::Unkept unkept = dj_words::diagnose(where, error);
  const std::string fix = dj_words::remedy(unkept);
  // Without a remedy the text falls back to "Revísalo". A remedy ends with its own stop, so ENOSPC
  // reads "«...»: no queda espacio en el disco. Libera espacio en ese disco. Después, vuelve a
  // abrir Zelto Key."
  if (fix.empty()) return dj_words::place_and_cause(unkept) + ". Revísalo" + kAgain;
  return dj_words::place_and_cause(unkept) + ". " + fix + " Después, vuelve a abrir Zelto Key.";
}

}  // namespace

// `again` must come without a final stop, since the user follows it. An unset HOME is shown as
// empty quotes.
std::string as_superuser(const dj_words::HomesOwner& dj, std::string_view again) {
  const char* home = std::getenv("HOME");
  const std::string user = dj.name.empty() ? "tu usuario" : "tu usuario «" + dj.name + "»";
  return "Zelto Key se abrió como superusuario" + std::string(dj_words::as_superuser_how()) + " con tu carpeta personal " +
         quoted(home ? home : "") +
         ", que es de " + user +
         ", y así no guarda nada en tus carpetas: lo que guardara pasaría a ser del superusuario. " +
         std::string(again) + " con " + user + std::string(dj_words::as_superuser_not_how()) + ".";
}

std::string what_to_do(private_files::Problem problem, const std::filesystem::path& where, int error) {
  // Has to come before the switch: the other_owner advice there, to take over or delete the
  // folder, would be wrong for a folder that is rightly the DJ's.
  if (const auto refused = refused_as_superuser(problem, where, error)) return said_as_superuser(*refused);
  switch (problem) {
    case private_files::Problem::other_owner:
      return "La carpeta " + quoted(where) +
             " pertenece a otro usuario de este equipo. Haz que sea tuya (o bórrala si sobra; puede hacer falta "
             "quien administra el equipo)" + kAgain;
    case private_files::Problem::open_to_others:
      return "Otros usuarios de este equipo pueden cambiar la carpeta " + quoted(where) +
             ". Quítales ese permiso (por ejemplo, con chmod go-w); si está en un disco que no guarda permisos "
             "(NTFS, exFAT), usa una carpeta de tu disco principal," + kAgain;
    case private_files::Problem::link_in_shared_folder:
      return quoted(where) +
             " es un enlace dentro de una carpeta que otros usuarios pueden cambiar, así que Zelto Key no lo "
             "sigue. Quita ese enlace" + kAgain;
    case private_files::Problem::not_absolute:
      return std::string("Esa ruta no es absoluta: revisa las variables XDG_RUNTIME_DIR, XDG_CACHE_HOME y XDG_DATA_HOME") + kAgain;
    // Not a rule's problem: the error number decides the text below the switch.
    case private_files::Problem::none: break;
  }
  if (!error) return "La carpeta " + quoted(where) + ": no se pudo crear ni abrir. Revísalo" + kAgain;
  return "La carpeta " + diagnosed(where, error);
}

Text for_folder(const std::filesystem::path& dir, const private_files::Failure& failure) {
  // The title names the folder at fault, which may lie above `dir`; the secondary text still opens
  // with `dir`, the one the program wanted.
  const std::filesystem::path where = failure.where.empty() ? dir : failure.where;
  Text t;
  t.title = "Zelto Key no puede usar la carpeta " + where.string();
  t.primary = kPrimary;
  // Asked here as well as in what_to_do because the title changes too, not just the advice.
  if (const auto refused = refused_as_superuser(failure.problem, where, failure.error)) {
    // Nothing is wrong with the DJ's folders: the start is.
    t.title = "Zelto Key no puede abrirse como superusuario";
    t.secondary = said_as_superuser(*refused);
  } else if (failure.problem == private_files::Problem::none) {
    t.secondary = "Zelto Key guarda sus archivos de trabajo en " + quoted(dir) + ", pero no puede usarla: " +
                  diagnosed(where, failure.error);
  } else {
    t.secondary = "Zelto Key guarda sus archivos de trabajo en " + quoted(dir) +
                  " y solo los guarda donde nadie más que tú pueda cambiarlos. " +
                  what_to_do(failure.problem, where, failure.error);
  }
  return t;
}

// `reason` lands inside parentheses in mid-sentence, so it should be a phrase without a final
// stop.
Text for_entry(const std::filesystem::path& dir, const std::string& reason) {
  Text t;
  t.title = "Zelto Key no puede usar la carpeta " + dir.string();
  t.primary = kPrimary;
  t.secondary = "En la carpeta de trabajo " + quoted(dir) +
                " hay algo que Zelto Key no esperaba y no puede usar (" + reason +
                "). Cierra Zelto Key si está abierto, borra lo que haya en esa carpeta" + kAgain;
  return t;
}

}  // namespace launch_refusal
