#!/usr/bin/env bash
# Makes the Debian package of the built tree with CPack, then checks it as a user of the
# package would meet it: its control fields (dependencies worked out by dpkg-shlibdeps), its
# files, the unpacked kevsan --version, the unpacked manual page rendered with man (and groff
# without warnings), and lintian when it is installed.
#   deb_test.sh BUILD-DIR VERSION LIBRARY-KIND (static or shared)
set -euo pipefail
build=$1 version=$2 kind=$3
. "$(dirname "$0")/test_common.sh"
if ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "dpkg-deb is not installed (not a Debian machine): skipped"
    exit 77
fi

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/pkg/kevsan_"$version"_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { ls "$work/pkg"; fail "no kevsan_${version}_*.deb"; }
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kevsan ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^\>@]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
# Worked out from the binary: the C run-time library with its version, and the C++ one, with
# its version, exactly when the program loads it (a static build carries it inside).
depends=$(field Depends)
[[ $depends =~ libc6\ \(\>=\ [0-9] ]] || fail "Depends not computed from the binary: '$depends'"
dpkg-deb -x "$deb" "$work/root"
if readelf -d "$work/root/usr/bin/kevsan" | grep -q 'NEEDED.*\[libstdc++\.so'; then
    [[ $depends =~ libstdc\+\+6\ \(\>=\ [0-9] ]] ||
        fail "the program loads libstdc++ but Depends does not say so: '$depends'"
else
    [[ ! $depends =~ libstdc\+\+ ]] ||
        fail "Depends names libstdc++, which the program does not load: '$depends'"
fi

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for f in ./usr/bin/kevsan ./usr/share/man/man1/kevsan.1.gz ./usr/share/doc/kevsan/copyright \
         ./usr/share/doc/kevsan/changelog.gz; do
    grep -qxF "$f" "$work/contents" || { cat "$work/contents"; fail "$f not in the package"; }
done
# The package is the program: no headers or static libraries of the engine in it.
if grep -E '\.(h|a)$' "$work/contents"; then fail "development files in the package"; fi

out=$("$work/root/usr/bin/kevsan" --version) || fail "unpacked kevsan --version: exit $?"
[[ $out == "kevsan $version" ]] || fail "unpacked kevsan --version printed '$out'"

page=$work/root/usr/share/man/man1/kevsan.1.gz
rendered=$(MANWIDTH=80 man -l "$page" 2>"$work/man.err") || { cat "$work/man.err"; fail "man -l"; }
grep -q '^NAME' <<<"$rendered" || fail "man -l shows no NAME section"
grep -q 'kevsan' <<<"$rendered" || fail "man -l does not name the program"
gzip -dc "$page" | groff -man -Tutf8 -ww -z 2>"$work/groff.err" || fail "groff failed"
[[ ! -s $work/groff.err ]] || { cat "$work/groff.err"; fail "groff warns about the page"; }

# A shared build puts the engine's libraries in the program's package; Debian wants them in
# a library package of their own (named by soname, with its ldconfig trigger), which only the
# static build, the one packaged for use, does not need.
suppress=()
if [[ $kind == shared ]]; then
    suppress=(--suppress-tags lacks-ldconfig-trigger,maintscript-calls-ldconfig,package-name-doesnt-match-sonames)
fi
if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error,warning "${suppress[@]}" "$deb" >"$work/lintian.log" 2>&1 ||
        { cat "$work/lintian.log"; fail "lintian"; }
    echo "lintian: clean"
else
    echo "lintian is not installed: the package was not checked with it"
fi
echo "package $(basename "$deb"): fields, files, kevsan --version and the manual page: ok"
