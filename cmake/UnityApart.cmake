# Sources kept out of the unity build's batches. One translation unit cannot
# hold two different file-level names of the same spelling (helpers in an
# anonymous namespace or static, type aliases, using-declarations), so every
# source gives its file-level helpers names that no other source of its target
# uses. A source that cannot do so may be listed here (a path from the top
# folder); it then compiles on its own, at the cost of parsing its headers
# once more.
set(ZELTO_UNITY_APART
)
