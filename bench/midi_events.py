"""The events of a standard MIDI file, for the scripts that have MMA write
grooves and read back what it wrote (bench/key/make_groove_set.py,
tools/models/key_v6/human_grooves.py, tools/models/categorical/grooves.py).

Only what those files hold is read: the header's track-chunk offset and
division, then every "MTrk" chunk's delta times, meta events, system
exclusive events and channel events with running status.
"""

import struct


def read_varlen(data, i):
    """(value, index after it) of the variable-length number at `i`."""
    value = 0
    while True:
        b = data[i]
        i += 1
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            return value, i


def division(data):
    """Ticks per quarter note of the file's header."""
    return struct.unpack(">H", data[12:14])[0]


def events(data):
    """Every event of every track chunk, in file order, as (tick, status,
    meta kind, data): tick counts from the start of its own track; a meta
    event has status 0xFF, its kind and its payload; a system exclusive
    event its status (0xF0 or 0xF7), None and its payload; a channel event
    its status (running status resolved), None and its one or two data
    bytes."""
    i = 8 + struct.unpack(">I", data[4:8])[0]
    while i + 8 <= len(data):
        chunk, length = data[i:i + 4], struct.unpack(">I", data[i + 4:i + 8])[0]
        j, end = i + 8, i + 8 + length
        i = end
        if chunk != b"MTrk":
            continue
        tick, status = 0, 0
        while j < end:
            delta, j = read_varlen(data, j)
            tick += delta
            b = data[j]
            if b == 0xFF:
                kind = data[j + 1]
                n, j = read_varlen(data, j + 2)
                yield tick, b, kind, data[j:j + n]
                j += n
                continue
            if b in (0xF0, 0xF7):
                n, j = read_varlen(data, j + 1)
                yield tick, b, None, data[j:j + n]
                j += n
                continue
            if b & 0x80:
                status = b
                j += 1
            size = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
            yield tick, status, None, data[j:j + size]
            j += size
