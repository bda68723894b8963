"""Steps shared by the scripts that make the held-out evaluation sets: a set
is kept while the sources that made it are unchanged, and its manifest is
written last, so that a set cut short is made again at the next run."""

import hashlib
import os


def sources_digest(*paths):
    """The first 16 hex digits of the SHA-256 of the files at `paths`, in order."""
    h = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:16]


def is_current(manifest, stamp):
    """Whether `manifest` exists and its first line is `stamp`."""
    if not os.path.exists(manifest):
        return False
    with open(manifest) as f:
        return f.readline().strip() == stamp


def write_manifest(manifest, stamp, rows):
    """Writes `stamp` and then one line per row, replacing `manifest` at once."""
    with open(manifest + ".partial", "w") as f:
        f.write(stamp + "\n")
        f.write("\n".join(rows) + "\n")
    os.replace(manifest + ".partial", manifest)
