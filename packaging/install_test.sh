#!/usr/bin/env bash
# Installs the built tree into a staging root (DESTDIR) under a prefix of its own, checks what
# was installed, builds examples/ from fresh build directories against it (once through the
# CMake package, once through pkg-config), and runs both builds on a sample door directory
# whose database the installed kevsan has rebuilt. Their lines must be the records of the
# listing the sample was made from, in the order of each key, worked out here from the
# listing itself. Finally the install manifest removes every installed file again.
#   install_test.sh BUILD-DIR SOURCE-DIR CXX-COMPILER
set -euo pipefail
build=$1 source=$2 cxx=$3
. "$(dirname "$0")/test_common.sh"

prefix=/opt/kevsan-test
stage=$work/stage
root=$stage$prefix
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log"
cp "$build/install_manifest.txt" "$work/manifest"

# ---- What is installed ------------------------------------------------------------------------
for f in bin/kevsan share/man/man1/kevsan.1 include/kevsan/engine/open_close.h \
         include/kevsan/engine/btree/key_walk.h; do
    [[ -f $root/$f ]] || fail "$f not installed"
done
[[ -x $root/bin/kevsan ]] || fail "bin/kevsan is not executable"
config=$(find "$root" -name KevsanEngineConfig.cmake)
[[ -n $config && -f $(dirname "$config")/KevsanEngineConfigVersion.cmake ]] ||
    fail "CMake package or its version file missing"
pcfile=$(find "$root" -name kevsan-engine.pc)
[[ -n $pcfile ]] || fail "kevsan-engine.pc not installed"
libdir=$(dirname "$(dirname "$pcfile")")
ls "$libdir"/libkevsan-engine.* "$libdir"/libkevsan-platform.* >/dev/null ||
    fail "libraries missing in $libdir"
# Headers of the engine's internals stay out.
for private in engine/btree/page_pool.h engine/btree/btree_internal.h platform/host_file.h \
               engine/free_map.h; do
    [[ ! -e $root/include/kevsan/$private ]] || fail "private header $private installed"
done
# Every installed header compiles on its own with the package's include directory.
while IFS= read -r header; do
    printf '#include "%s"\n' "$header" |
        "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
            -I"$root/include/kevsan" -x c++ - || fail "$header does not compile on its own"
done < <(cd "$root/include/kevsan" && find . -name '*.h' | sed 's|^\./||')

# ---- The example, built only against the installed package ------------------------------------
cmake -S "$source/examples" -B "$work/by-package" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$root" >"$work/by-package.log" 2>&1 ||
    { cat "$work/by-package.log"; fail "configure with find_package"; }
cmake --build "$work/by-package" >>"$work/by-package.log" 2>&1 ||
    { cat "$work/by-package.log"; fail "build with find_package"; }
PKG_CONFIG_PATH=$libdir/pkgconfig cmake -S "$source/examples" -B "$work/by-pkg-config" \
    -DCMAKE_CXX_COMPILER="$cxx" -DUSE_PKG_CONFIG=ON >"$work/by-pkg-config.log" 2>&1 ||
    { cat "$work/by-pkg-config.log"; fail "configure with pkg-config"; }
cmake --build "$work/by-pkg-config" >>"$work/by-pkg-config.log" 2>&1 ||
    { cat "$work/by-pkg-config.log"; fail "build with pkg-config"; }
# Nothing of the source tree or the build tree may have been used.
grep -q -- "$root" "$work/by-package/CMakeCache.txt" || fail "package not found under $root"
if grep -rq -e "-I$source" -e "-I$build" "$work/by-package" "$work/by-pkg-config" \
        --include=flags.make; then
    fail "the example was compiled against the source or build tree"
fi

# ---- A sample door directory, rebuilt by the installed program ---------------------------------
listing=$source/tools/data/bfds-files.tsv
"$build/tools/make_sample_db" "$work/door" 7 --listing "$listing" >/dev/null
(cd "$work/door" && "$root/bin/kevsan" 7 </dev/null >"$work/kevsan.out") ||
    { cat "$work/kevsan.out"; fail "installed kevsan 7"; }

# The expected lines, from the listing: entry i (from 0) has flags 8 when i is a multiple of 7,
# names are stored cut to 20 characters, and the first entry, with every entry of the same
# name, is in no index. Keys compare the first 12 characters of the name by their 6-bit codes
# (21h..5Fh count from 1, lower-case letters as upper case, anything else as a blank); key 1
# and key 3 order by area and then name, key 2 by name and then by the order of adding; key 3
# holds the flagged entries only. A repeat of an earlier (area, name) key is dropped.
awk -F'\t' -v out="$work/expected" '
    BEGIN { for (c = 1; c < 256; c++) ord[sprintf("%c", c)] = c }
    function code(ch,    b) {
        b = ord[ch]
        if (b >= 97 && b <= 122) b -= 32
        return (b >= 33 && b <= 95) ? b - 32 : 0
    }
    NR == 1 { next }
    {
        sub(/\r$/, "")
        if (NF < 3 || $3 == "") next
        i = n++
        name = substr($3, 1, 20)
        area = $1 + 0
        flags = (i % 7 == 0) ? 8 : 0
        if (i == 0) leading = name
        if (name == leading) next
        packed = ""
        for (p = 1; p <= 12; p++) packed = packed sprintf("%02d", code(substr(name, p, 1)))
        k1 = sprintf("%05d", area) packed
        if (k1 in seen) next
        seen[k1] = 1
        line = area "\t" name "\t" flags
        printf "%s\t%08d\t%s\n", k1, i, line > (out ".1")
        printf "%s\t%08d\t%s\n", packed, i, line > (out ".2")
        if (flags == 8) printf "%s\t%08d\t%s\n", k1, i, line > (out ".3")
    }' "$listing"
for k in 1 2 3; do
    sort -t$'\t' -k1,1 -k2,2 "$work/expected.$k" | cut -f3- >"$work/expected-sorted.$k"
done
[[ $(wc -l <"$work/expected-sorted.1") -gt 800 && $(wc -l <"$work/expected-sorted.3") -gt 100 ]] ||
    fail "the listing gave too few expected lines"

# A shared build's libraries are found as in any prefix the loader does not search.
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
before=$(cd "$work/door/ROM07" && cat ROMFILES.DAT ROMFILES.IX | md5sum)
for build_kind in by-package by-pkg-config; do
    for k in 1 2 3; do
        "$work/$build_kind/door_listing" "$work/door" 7 $k >"$work/got.$k" ||
            fail "$build_kind door_listing key $k: exit $?"
        diff -u "$work/expected-sorted.$k" "$work/got.$k" >"$work/diff" ||
            { head -n 40 "$work/diff"; fail "$build_kind: key $k order differs"; }
    done
done
after=$(cd "$work/door/ROM07" && cat ROMFILES.DAT ROMFILES.IX | md5sum)
[[ $before == "$after" ]] || fail "listing the database changed its files"
[[ ! -e $work/door/ROM07/ROMFILES.DIA ]] || fail "a read-only open left a journal file"

# A door without that CD-ROM: the engine's failure is reported, with a non-zero exit.
if "$work/by-package/door_listing" "$work/door" 8 >"$work/none.out" 2>"$work/none.err"; then
    fail "door_listing on a missing database succeeded"
fi
grep -q "opening the database failed: result" "$work/none.err" || fail "no failure line: $(cat "$work/none.err")"

# ---- Uninstall by the manifest ----------------------------------------------------------------
DESTDIR=$stage cmake -DMANIFEST="$work/manifest" -P "$source/cmake/KevsanUninstall.cmake" \
    >"$work/uninstall.log"
left=$(find "$stage" -type f | head -n 5)
[[ -z $left ]] || fail "left after uninstall: $left"
[[ ! -e $root/include/kevsan && ! -e $(dirname "$config") ]] ||
    fail "the package's own directories are left after uninstall"
echo "install, examples (CMake package and pkg-config), keys 1-3 and uninstall: ok"
