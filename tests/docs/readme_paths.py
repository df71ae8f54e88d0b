#!/usr/bin/env python3
"""Every file or folder a README names in backticks or links to exists in the
tree.

A name with a slash is taken from the README's folder or from the top of
the tree; a bare name (`Breaks.*`, `Ring.h`) may be anywhere below the
README's folder. What the programs write at run time (build outputs, the
state and runtime folders' files) is not in the tree and is skipped.
Prints each stale name with its README and line; exits 1 if there is one.
"""
import fnmatch
import os
import re
import sys

# Names with these endings are taken as paths.
PATH_LIKE = re.compile(r"(/|\.(cpp|h|md|txt|json|py|sh|cmake|supp|wav|png|svg|\*))$|\.\*")
# Written by the programs, never in the tree.
RUNTIME_PREFIXES = ("build/", "modules/", "STATE/", "/tmp/", "~/", "$")
RUNTIME_NAMES = {"registry.txt", "machine.log", "machine.sock"}


def tree(root):
    entries = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in ("build", ".git")]
        rel = os.path.relpath(folder, root)
        entries += [os.path.normpath(os.path.join(rel, name)) for name in files + dirs]
    return entries


def stale_names(root):
    entries = tree(root)
    stale = []
    for readme in sorted(e for e in entries if os.path.basename(e) == "README.md"):
        here = os.path.dirname(readme)
        below = [e for e in entries if here == "" or e.startswith(here + "/")]
        text = open(os.path.join(root, readme), encoding="utf-8").read()
        # Names in backticks and the targets of links.
        for match in re.finditer(r"`([^`\s]+)`|\]\(([^)\s#]+)\)", text):
            name = (match.group(1) or match.group(2)).rstrip(".,:;")
            linked = match.group(2) is not None
            if (not linked and not PATH_LIKE.search(name)) or "<" in name or name.startswith(("http", "-", "mailto")):
                continue
            if name.startswith(RUNTIME_PREFIXES) or name in RUNTIME_NAMES:
                continue
            pattern = name.rstrip("/")
            exact = [os.path.normpath(os.path.join(here, pattern)), os.path.normpath(pattern)]
            found = any(fnmatch.fnmatch(e, x) for e in entries for x in exact) or any(
                fnmatch.fnmatch("/" + e, "*/" + pattern) for e in below)
            if not found:
                line = text.count("\n", 0, match.start()) + 1
                stale.append(f"{readme}:{line}: `{name}` is not in the tree")
    return stale


if __name__ == "__main__":
    found = stale_names(sys.argv[1] if len(sys.argv) > 1 else ".")
    print("\n".join(found) if found else "every README's file names are in the tree")
    sys.exit(1 if found else 0)
