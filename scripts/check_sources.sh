#!/usr/bin/env bash
# Compiles sources on their own, syntax only, as a developer's check before a commit.
#
# Every build compiles its sources in unity units and with precompiled headers, so no build shows that a
# source compiles by itself: a missing include, or a file-local name that clashes with a neighbour's once
# the units are regrouped, stays hidden until someone else's change moves the groups. For each given .cc
# this compiles the source alone with the flags of the target it belongs to (no unity unit, no precompiled
# header) and checks that it includes its own header first; for each given .h it compiles a unit holding
# only that header.
#
#   scripts/check_sources.sh                 sources changed against HEAD, untracked ones included
#   scripts/check_sources.sh --since REV     sources changed since REV (e.g. main, HEAD~3)
#   scripts/check_sources.sh --all           every source and header of the tree (several CPU-minutes)
#   scripts/check_sources.sh FILE...         the files named
#   scripts/check_sources.sh --ndebug        the sources that NDEBUG changes (those that use assert or test
#                                            NDEBUG), compiled with NDEBUG defined as a release build does,
#                                            so a name used only by an assert does not warn there; test.sh
#                                            runs it (a few CPU-seconds)
#   --build DIR                              the configured and built folder whose flags are used
#                                            (default build/asan; its generated headers must exist)
#   -j N                                     compilations at once (default: the number of cores)
#
# Exits non-zero when a file fails; prints each failure with the compiler's first lines.
# scripts/test.sh does not run it over the whole tree: at about 3 CPU-seconds a file (the headers each unit
# reads without its precompiled header) the tree's 650 files cost more than half of CI's budget.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=build/asan
since=HEAD
all=0
ndebug=0
jobs=$(nproc)
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --since) since=$2; shift 2 ;;
    --all) all=1; shift ;;
    --ndebug) ndebug=1; shift ;;
    -j) jobs=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) files+=("$1"); shift ;;
  esac
done

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check_sources: $build/compile_commands.json not found; configure and build that folder first" >&2
  exit 2
fi

# Our own code: generated code and third-party files are never listed.
ours='^(app|bench|broker|fuzz|platform|sim|term|tests|tradegw-direct)/.*\.(cc|h)$'
if [ ${#files[@]} -eq 0 ]; then
  if [ $ndebug -eq 1 ]; then
    mapfile -t files < <(git ls-files | grep -E "$ours" | xargs grep -lE '\bassert\(|NDEBUG' || true)
  elif [ $all -eq 1 ]; then
    mapfile -t files < <(git ls-files | grep -E "$ours" || true)
  else
    mapfile -t files < <({ git diff --name-only --diff-filter=AMR "$since" --; git ls-files --others --exclude-standard; } |
                         sort -u | grep -E "$ours" || true)
  fi
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check_sources: nothing to check"
  exit 0
fi

python3 - "$root" "$build" "$jobs" "$ndebug" "${files[@]}" <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys, tempfile

root, build, jobs, ndebug, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5:]
# A release build's view of the code: assertions compiled out.
release = ["-DNDEBUG"] if ndebug else []
build = os.path.abspath(build)
entries = json.load(open(os.path.join(build, "compile_commands.json")))

# The command of each source, found through the unity unit that includes it where there is one.
include_re = re.compile(r'^#include "(.+)"$')
command_of = {}
for e in entries:
    args = shlex.split(e["command"]) if "command" in e else e["arguments"]
    src = os.path.realpath(e["file"])
    if "/Unity/" in src:
        with open(src) as unit:
            for line in unit:
                m = include_re.match(line.strip())
                if m:
                    command_of.setdefault(os.path.realpath(m.group(1)), (args, e["directory"]))
    else:
        command_of.setdefault(src, (args, e["directory"]))

def plain_flags(args):
    """The compiler and its flags without the output, the input and the precompiled header."""
    out, i = [], 0
    while i < len(args):
        a = args[i]
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a == "-Xclang" and i + 1 < len(args) and args[i + 1] in ("-include-pch", "-include", "-emit-pch"):
            i += 4 if args[i + 1] != "-emit-pch" else 2
            continue
        if a in ("-include", "-include-pch") or a.startswith("-include") and a.endswith(".hxx"):
            i += 2 if a in ("-include", "-include-pch") else 1
            continue
        if a in ("-Winvalid-pch", "-fpch-instantiate-templates", "-MD", "-MMD"):
            i += 1
            continue
        out.append(a)
        i += 1
    return out

def folder_command(path):
    """For a header: the flags of a compiled source of its own folder, else of the nearest folder above."""
    folder = os.path.dirname(path)
    while folder.startswith(root) and folder != root:
        for src, cmd in sorted(command_of.items()):
            if os.path.dirname(src) == folder and src.startswith(root + "/"):
                return cmd
        folder = os.path.dirname(folder)
    return None

def own_header_first(path, rel):
    stem = rel[:-3]
    if not os.path.exists(os.path.join(root, stem + ".h")):
        return None
    with open(path) as f:
        for line in f:
            m = re.match(r'\s*#\s*include\s+[<"]([^">]+)[">]', line)
            if m:
                return None if m.group(1) == stem + ".h" else f'first include is "{m.group(1)}", not "{stem}.h"'
    return f'does not include "{stem}.h"'

def check(rel):
    path = os.path.realpath(os.path.join(root, rel))
    if not os.path.exists(path):
        return rel, None  # deleted since
    if rel.endswith(".cc"):
        cmd = command_of.get(path)
        if cmd is None:
            return rel, "not part of any target of this build folder (or not built in it)"
        problem = own_header_first(path, rel)
        if problem:
            return rel, problem
        args, directory = cmd
        run = plain_flags(args) + release + ["-fsyntax-only", path]
        r = subprocess.run(run, cwd=directory, capture_output=True, text=True)
    else:
        cmd = folder_command(path)
        if cmd is None:
            return rel, "no compiled source near this header to take flags from"
        args, directory = cmd
        with tempfile.NamedTemporaryFile("w", suffix=".cc", delete=False) as unit:
            unit.write(f'#include "{rel}"\n')
        try:
            run = plain_flags(args) + release + ["-I" + root, "-fsyntax-only", unit.name]
            r = subprocess.run(run, cwd=directory, capture_output=True, text=True)
        finally:
            os.unlink(unit.name)
    if r.returncode != 0:
        return rel, "\n".join((r.stderr or r.stdout).splitlines()[:12])
    return rel, None

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for rel, problem in pool.map(check, files):
        if problem:
            failed += 1
            print(f"check_sources: {rel}: {problem}")
print(f"check_sources: {len(files)} files, {failed} failed")
sys.exit(1 if failed else 0)
PY
