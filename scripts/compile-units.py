#!/usr/bin/env python3
"""Lists the translation units under a folder from a compile_commands.json.

  compile-units.py <compile_commands.json> <folder>              one source path per line
  compile-units.py <compile_commands.json> <folder> --rsp <dir>  also writes, per unit, a clang
      response file <dir>/NNNN.rsp with the build's flags minus output, warnings and g++-only
      options, and <dir>/directory with the directory the units are built from
"""
import json
import os
import shlex
import sys

GCC_ONLY = ("-fmax-errors=", "-fconcepts-diagnostics-depth=", "-fno-fat-lto-objects")


def clang_args(entry, path):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a == "-c" or a == entry["file"] or a.startswith("-W") or a.startswith(GCC_ONLY):
            pass
        else:
            kept.append(a)
    return kept + [path]


def main(argv):
    if len(argv) not in (3, 5) or (len(argv) == 5 and argv[3] != "--rsp"):
        sys.exit(__doc__)
    db, folder = argv[1], os.path.join(os.path.abspath(argv[2]), "")
    out = argv[4] if len(argv) == 5 else None
    dirs, n = set(), 0
    for entry in json.load(open(db)):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if not path.startswith(folder):
            continue
        n += 1
        print(path)
        dirs.add(entry["directory"])
        if out:
            with open(os.path.join(out, "%04d.rsp" % n), "w") as f:
                f.write(" ".join(shlex.quote(a) for a in clang_args(entry, path)) + "\n")
    if n == 0:
        sys.exit("no translation unit of %s in %s" % (folder, db))
    if out:
        if len(dirs) != 1:
            sys.exit("units are built from several directories: " + ", ".join(sorted(dirs)))
        with open(os.path.join(out, "directory"), "w") as f:
            f.write(dirs.pop())


if __name__ == "__main__":
    main(sys.argv)
