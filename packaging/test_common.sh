# Shared set-up of the packaging tests, sourced with the build directory in $build: a work
# directory of their own, and the build tree's install manifest put back on the way out
# (installing writes its manifest there; make uninstall reads the one of the user's last install).
work=$(mktemp -d)
mkdir "$work/manifests"
cp -p "$build"/install_manifest*.txt "$work/manifests/" 2>/dev/null || true
restore() {
    rm -f "$build"/install_manifest*.txt
    cp -p "$work/manifests/"* "$build/" 2>/dev/null || true
    rm -rf "$work"
}
trap restore EXIT
export LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
