#!/usr/bin/env python3
"""Reads a master.db in the SQLCipher 4 page format without any of the
engine's code and prints what the rekordbox writer tests check, as JSON.

Written from the format's public description: PBKDF2-HMAC-SHA512 key from the
passphrase and the first page's 16-byte salt; HMAC key by PBKDF2 (2 rounds)
from that key and the salt XOR 0x3a; every page ends in a reserve of a
16-byte IV and a 64-byte HMAC-SHA512 over ciphertext, IV and the page number
(4 bytes, little-endian); pages are AES-256-CBC without padding; page 1's
first 16 bytes are the salt in place of the SQLite header text.

Usage: sqlcipher4_dump.py MASTER_DB KDF_ITERATIONS PLAYLIST_ID
The passphrase comes from the environment variable ZELTO_TEST_SQLCIPHER_KEY.
"""
import hashlib
import hmac
import json
import os
import sqlite3
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PAGE = 4096
SALT = 16
IV = 16
MAC = 64
RESERVE = 80  # IV and HMAC, rounded up to the cipher's block size


def decrypt(data, passphrase, iterations):
    if len(data) == 0 or len(data) % PAGE:
        raise SystemExit("file is not a whole number of pages")
    salt = data[:SALT]
    key = hashlib.pbkdf2_hmac("sha512", passphrase, salt, iterations, 32)
    mac_key = hashlib.pbkdf2_hmac("sha512", key, bytes(b ^ 0x3A for b in salt), 2, 32)
    out = bytearray()
    for n in range(len(data) // PAGE):
        page = data[n * PAGE:(n + 1) * PAGE]
        start = SALT if n == 0 else 0
        body = page[start:PAGE - RESERVE]
        iv = page[PAGE - RESERVE:PAGE - RESERVE + IV]
        mac = page[PAGE - RESERVE + IV:PAGE - RESERVE + IV + MAC]
        want = hmac.new(mac_key, body + iv + (n + 1).to_bytes(4, "little"), hashlib.sha512).digest()
        if not hmac.compare_digest(want, mac):
            raise SystemExit("HMAC check failed on page %d" % (n + 1))
        dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        plain = dec.update(body) + dec.finalize()
        if n == 0:
            out += b"SQLite format 3\x00"
        out += plain + bytes(RESERVE)
    return bytes(out)


def rows(con, sql, args=()):
    cur = con.execute(sql, args)
    names = [d[0] for d in cur.description]
    return [dict(zip(names, r)) for r in cur.fetchall()]


def main():
    path, iterations, playlist_id = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    passphrase = os.environ["ZELTO_TEST_SQLCIPHER_KEY"].encode()
    with open(path, "rb") as f:
        plain = decrypt(f.read(), passphrase, iterations)
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "plain.db")
        with open(copy, "wb") as f:
            f.write(plain)
        con = sqlite3.connect(copy)
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        notnull = {t: [r[1] for r in con.execute("PRAGMA table_info(\"%s\")" % t) if r[3]] for t in tables}
        max_usn = 0
        for t in tables:
            if any(r[1] == "rb_local_usn" for r in con.execute("PRAGMA table_info(\"%s\")" % t)):
                max_usn = max(max_usn, con.execute("SELECT COALESCE(MAX(rb_local_usn), 0) FROM \"%s\"" % t).fetchone()[0])
        counter = con.execute("SELECT int_1 FROM agentRegistry WHERE registry_id='localUpdateCount'").fetchone()
        playlist = rows(con, "SELECT * FROM djmdPlaylist WHERE ID=?", (playlist_id,))
        songs = rows(con, "SELECT * FROM djmdSongPlaylist WHERE PlaylistID=? ORDER BY TrackNo", (playlist_id,))
        cloud = []
        if "djmdCloudFilterPlaylist" in tables and playlist:
            cloud = rows(con, "SELECT * FROM djmdCloudFilterPlaylist WHERE PlaylistUUID=?", (playlist[0]["UUID"],))
        print(json.dumps({
            "integrity": con.execute("PRAGMA integrity_check").fetchone()[0],
            "counter": counter[0] if counter else None,
            "max_usn": max_usn,
            "notnull": notnull,
            "playlist": playlist[0] if playlist else None,
            "songs": songs,
            "cloud_filter": cloud,
        }))
        con.close()


if __name__ == "__main__":
    main()
