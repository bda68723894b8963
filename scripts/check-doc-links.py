#!/usr/bin/env python3
"""Checks that every relative link of the documentation resolves.

    check-doc-links.py [ROOT]      the pages of ROOT (default: this checkout)
    check-doc-links.py --self-test the checker's own cases

The pages are README.md, ARCHITECTURE.md and docs/*.md. A relative link must
name a file or folder inside ROOT; a link with an anchor (`page.md#heading`,
`#heading`) must name a heading of that page, its anchor made as the
repository host makes it (lower case, punctuation dropped, spaces to hyphens,
`-1`, `-2` ... for repeats). Links inside code (fenced blocks, `code spans`)
and links with a scheme (https:, mailto:) are not checked. Each broken link is
printed as FILE:LINE: TARGET: REASON; the exit status is 1 when there is one.
"""
import os
import re
import sys
import tempfile

PAGES = ("README.md", "ARCHITECTURE.md")
PAGE_FOLDER = "docs"

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
# [text](target) and ![alt](target); the target may carry a "title".
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:id|name)=\"([^\"]+)\"")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) of every line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if match:
            if fence is None:
                fence = match.group(1)
            elif match.group(1) == fence:
                fence = None
            continue
        if fence is None:
            yield number, line


def slug(heading):
    """The anchor the repository host gives a heading's text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text stays
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor a page has: its headings' slugs and its HTML anchors."""
    found, seen = set(), {}
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if match:
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        found.update(HTML_ANCHOR.findall(line))
    return found


def links(text):
    """(line number, target) of every link in a page's prose."""
    for number, line in prose_lines(text):
        line = CODE_SPAN.sub("", line)
        for target in INLINE_LINK.findall(line):
            yield number, target
        match = REFERENCE.match(line)
        if match:
            yield number, match.group(1)


def broken_links(root, pages):
    """FILE:LINE: TARGET: REASON for every link of `pages` that does not resolve."""
    root = os.path.realpath(root)
    anchor_cache = {}

    def page_anchors(path):
        if path not in anchor_cache:
            with open(path, encoding="utf-8") as f:
                anchor_cache[path] = anchors(f.read())
        return anchor_cache[path]

    problems = []
    for page in pages:
        source = os.path.join(root, page)
        with open(source, encoding="utf-8") as f:
            text = f.read()
        for number, target in links(text):
            if not target or SCHEME.match(target):
                continue
            path_part, _, anchor = target.partition("#")
            if path_part:
                path = os.path.realpath(os.path.join(os.path.dirname(source), path_part))
            else:
                path = source
            where = f"{page}:{number}: {target}: "
            if os.path.commonpath([root, path]) != root:
                problems.append(where + "leads outside the repository")
            elif not os.path.exists(path):
                problems.append(where + "no such file")
            elif anchor and path.endswith(".md") and anchor not in page_anchors(path):
                problems.append(where + "no such heading")
    return problems


def pages_of(root):
    folder = os.path.join(root, PAGE_FOLDER)
    extra = sorted(f"{PAGE_FOLDER}/{name}" for name in os.listdir(folder) if name.endswith(".md")) \
        if os.path.isdir(folder) else []
    return [page for page in PAGES if os.path.exists(os.path.join(root, page))] + extra


# The checker's own cases: a page's text, and the problems it must report
# (the reasons, in order; none for a page whose links all resolve).
SELF_TEST_CASES = [
    ("links to a file, a folder and a heading of another page",
     "[a](docs/other.md) [b](docs/) [c](docs/other.md#the-rekordbox-librarys-key)\n", []),
    ("a heading's anchor drops backticks and punctuation",
     "[a](docs/other.md#options-of-analyze) [b](docs/other.md#sets-exports-and-limits)\n", []),
    ("a repeated heading gets -1",
     "[a](docs/other.md#tests-1)\n", []),
    ("an anchor of the page itself",
     "# Top heading\n[a](#top-heading) [b](#no-such)\n", ["no such heading"]),
    ("a missing file and a missing heading",
     "[a](docs/missing.md)\n[b](docs/other.md#nowhere)\n", ["no such file", "no such heading"]),
    ("a heading inside a code block is no anchor",
     "[a](docs/other.md#not-a-heading)\n", ["no such heading"]),
    ("links in code and links with a scheme are not checked",
     "`[a](missing.md)`\n```\n[b](missing.md)\n```\n[c](https://example.org/x) [d](mailto:a@b.c)\n", []),
    ("a reference definition is checked",
     "[a]: docs/missing.md\n", ["no such file"]),
    ("a link may not leave the repository",
     "[a](../outside.md)\n", ["leads outside the repository"]),
]

OTHER_PAGE = """# Other
## The rekordbox library's key
### Options of `analyze`
## Sets, exports and limits
## Tests
## Tests
```
## Not a heading
```
"""


def self_test():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "repo")
        os.makedirs(os.path.join(root, PAGE_FOLDER))
        with open(os.path.join(root, PAGE_FOLDER, "other.md"), "w", encoding="utf-8") as f:
            f.write(OTHER_PAGE)
        with open(os.path.join(tmp, "outside.md"), "w", encoding="utf-8") as f:
            f.write("# Outside\n")
        for name, text, expected in SELF_TEST_CASES:
            with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
                f.write(text)
            got = [problem.rsplit(": ", 1)[1] for problem in broken_links(root, ["README.md"])]
            if got != expected:
                failures += 1
                print(f"FAIL {name}: expected {expected}, got {got}")
    print(f"{len(SELF_TEST_CASES) - failures} of {len(SELF_TEST_CASES)} cases pass")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    pages = pages_of(root)
    problems = broken_links(root, pages)
    for problem in problems:
        print(problem)
    print(f"{len(pages)} pages checked, {len(problems)} broken links")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
