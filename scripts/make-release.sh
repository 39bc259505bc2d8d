#!/usr/bin/env bash
# Builds the self-update package of one edition and its entry in the release
# index, ready to be copied to the release base (a static HTTPS location):
#
#   <out>/v<version>/nodeharbor-update-<platform>.zip
#   <out>/releases.json   (created, or updated: the entry of this version and
#                          platform is replaced and "latest" names the newest)
#   <out>/releases.json.sig   the publisher's signature over releases.json
#   <out>/v<version>/nodeharbor-<platform>.zip   the archive a new user
#                          downloads: the program and the licence texts
#
# The package holds the program (stripped of its debug information), manifest.json with the SHA-256 of every other
# entry, the licence texts under licenses/ and, when given, rule sets under
# bin/srss/. The release index lists each package with its URL (the base,
# "v", the version, "/", the name), lower-case SHA-256 and size.
#
# The index is signed with the publisher's Ed25519 private key (--key, a PEM
# file as "openssl genpkey -algorithm ed25519" writes it): <out>/releases.json.sig
# holds the base64 of the 64-byte signature over the exact bytes of
# releases.json, on one line. The program believes an index only with that
# signature, checked against the public key built into it. There is no
# unsigned release.
#
# Usage: scripts/make-release.sh --exe <program> --version <x.y.z> --base <url>
#          --out <dir> --key <private key PEM>
#          [--platform linux-amd64|linux-arm64|windows-amd64]
#          [--licenses <dir>] [--rules <dir>]
set -euo pipefail

exe="" version="" base="" out="" platform="" licenses="" rules="" key=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="$2"; shift 2;;
    --exe) exe="$2"; shift 2;;
    --version) version="$2"; shift 2;;
    --base) base="$2"; shift 2;;
    --out) out="$2"; shift 2;;
    --platform) platform="$2"; shift 2;;
    --licenses) licenses="$2"; shift 2;;
    --rules) rules="$2"; shift 2;;
    -h|--help) sed -n '2,27p' "$0"; exit 0;;
    *) echo "make-release.sh: unknown argument $1" >&2; exit 2;;
  esac
done
if [ -z "$exe" ] || [ -z "$version" ] || [ -z "$base" ] || [ -z "$out" ]; then
  echo "make-release.sh: --exe, --version, --base and --out are required" >&2
  exit 2
fi
if [ -z "$key" ]; then
  echo "make-release.sh: --key <private key PEM> is required: a release index is always signed" >&2
  exit 2
fi
if ! command -v openssl >/dev/null 2>&1; then
  echo "make-release.sh: openssl is needed to sign the release index" >&2
  exit 2
fi
# Checked before anything is written: a release that cannot be signed is not made.
if ! openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1 | grep -q '^ED25519 Private-Key'; then
  echo "make-release.sh: $key is not an Ed25519 private key" >&2
  exit 2
fi
if [ -z "$platform" ]; then
  case "$(uname -m)" in
    x86_64) platform=linux-amd64;;
    aarch64) platform=linux-arm64;;
    *) echo "make-release.sh: unknown machine $(uname -m); give --platform" >&2; exit 2;;
  esac
fi

exec python3 - "$exe" "$version" "$base" "$out" "$platform" "$licenses" "$rules" "$key" <<'PY'
import base64, hashlib, json, os, re, subprocess, sys, tempfile, zipfile

exe, version, base, out, platform, licenses, rules, signing_key = sys.argv[1:9]
if not re.fullmatch(r"\d+\.\d+\.\d+", version):
    sys.exit("make-release.sh: the version must be three numbers, like 1.2.3")
if platform not in ("linux-amd64", "linux-arm64", "windows-amd64"):
    sys.exit("make-release.sh: unknown platform " + platform)
if not (base.startswith("https://") or re.match(r"http://(localhost|127\.[0-9.]+|\[::1\])[:/]", base)):
    sys.exit("make-release.sh: the base must be an https:// URL")
base = base.rstrip("/") + "/"
program = "nodeharbor.exe" if platform.startswith("windows") else "nodeharbor"
name = "nodeharbor-update-" + platform + ".zip"

entries = {}  # entry name -> bytes
with open(exe, "rb") as f:
    entries[program] = f.read()
# A build carries its debug information; the published program does not
# (it would not fit the 64 MiB limit of a package entry).
strip_tool = {"linux-amd64": "strip", "linux-arm64": "aarch64-linux-gnu-strip",
              "windows-amd64": "x86_64-w64-mingw32-strip"}[platform]
if entries[program][:4] == b"\x7fELF" or entries[program][:2] == b"MZ":
    import shutil
    if shutil.which(strip_tool) is None:
        sys.exit("make-release.sh: %s is needed to strip the program" % strip_tool)
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, program)
        subprocess.run([strip_tool, "-o", stripped, exe], check=True)
        with open(stripped, "rb") as f:
            entries[program] = f.read()
if len(entries[program]) > 67108864:
    sys.exit("make-release.sh: the program is larger than 64 MiB")

def add_dir(directory, prefix, keep):
    for item in sorted(os.listdir(directory)):
        path = os.path.join(directory, item)
        if os.path.isfile(path) and keep(item):
            with open(path, "rb") as f:
                entries[prefix + item] = f.read()

if licenses:
    add_dir(licenses, "licenses/", lambda n: True)
else:
    # The licences of the libraries the program is built with, as Debian ships them.
    packages = ["libssl3", "libcurl4", "libarchive13", "libsqlite3-0", "libfmt9", "libyaml-0-2",
                "libboost1.74-dev", "nlohmann-json3-dev", "libexpected-dev"]
    if platform.startswith("windows"):
        # Linked in statically there: zlib and the compiler's runtime
        # (libstdc++, winpthreads, the mingw-w64 CRT glue).
        packages += ["libz-mingw-w64-dev", "gcc-mingw-w64-base", "mingw-w64-common"]
    for pkg in packages:
        path = "/usr/share/doc/%s/copyright" % pkg
        if os.path.isfile(path):
            with open(path, "rb") as f:
                entries["licenses/%s.txt" % pkg] = f.read()
if rules:
    add_dir(rules, "bin/srss/", lambda n: n.endswith(".srs"))

manifest = {
    "application": "nodeharbor",
    "kind": "app-update",
    "version": version,
    "platform": platform,
    "files": {n: hashlib.sha256(b).hexdigest() for n, b in sorted(entries.items())},
}
target_dir = os.path.join(out, "v" + version)
os.makedirs(target_dir, exist_ok=True)
package = os.path.join(target_dir, name)

def write_entries(z):
    for n, b in sorted(entries.items()):
        info = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (0o100755 if n == program else 0o100644) << 16
        z.writestr(info, b)

with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
    write_entries(z)
    z.writestr(zipfile.ZipInfo("manifest.json", date_time=(2020, 1, 1, 0, 0, 0)),
               json.dumps(manifest, indent=2, sort_keys=True) + "\n", zipfile.ZIP_DEFLATED)
with open(package, "rb") as f:
    data = f.read()
# The download for a new installation: the same program and licences,
# without the update manifest.
with zipfile.ZipFile(os.path.join(target_dir, "nodeharbor-" + platform + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
    write_entries(z)
if len(data) > 67108864:
    sys.exit("make-release.sh: the package is larger than 64 MiB")
entry = {"name": name, "url": base + "v" + version + "/" + name,
         "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}

index_path = os.path.join(out, "releases.json")
index = {"latest": version, "releases": []}
if os.path.exists(index_path):
    with open(index_path) as f:
        index = json.load(f)
releases = [r for r in index.get("releases", []) if isinstance(r, dict)]
release = next((r for r in releases if r.get("version") == version), None)
if release is None:
    release = {"version": version, "files": []}
    releases.append(release)
release["files"] = [f for f in release.get("files", []) if f.get("name") != name] + [entry]
key = lambda v: tuple(int(x) for x in v.split("."))
releases.sort(key=lambda r: key(r["version"]), reverse=True)
index["releases"] = releases
index["latest"] = releases[0]["version"]
with open(index_path, "w") as f:
    json.dump(index, f, indent=2)
    f.write("\n")

# The signature over the bytes just written, checked once with the public
# half before it is published.
sig_path = index_path + ".sig"
with tempfile.TemporaryDirectory() as tmp:
    raw = os.path.join(tmp, "releases.json.sig.bin")
    public = os.path.join(tmp, "public.pem")
    subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", signing_key, "-rawin", "-in", index_path, "-out", raw],
                   check=True)
    subprocess.run(["openssl", "pkey", "-in", signing_key, "-pubout", "-out", public], check=True)
    subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public, "-rawin", "-in", index_path,
                    "-sigfile", raw], check=True, stdout=subprocess.DEVNULL)
    with open(raw, "rb") as f:
        signature = f.read()
if len(signature) != 64:
    sys.exit("make-release.sh: the signature is not 64 bytes")
with open(sig_path, "w") as f:
    f.write(base64.b64encode(signature).decode() + "\n")
print(json.dumps(entry, indent=2))
PY
