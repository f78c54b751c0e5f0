#!/usr/bin/env bash
# Makes the .deb packages for the build machine and for the armhf gateway
# from the trees of presets native and armhf (build/native, build/armhf,
# built here only if they are not yet), and checks what they
# hold: each package
# unpacked into a scratch root has the expected files, built for its
# architecture, and the plug-in exports get_providers and nothing else; the
# installed tools run from there. Each package carries its copyright file and
# changelog, the tools their man pages, completion and service template;
# lintian finds nothing to say (its overrides, with their reasons, are in
# packaging/lintian/), and systemd-analyze verifies the service and scores its
# hardening. `cmake --install --prefix` is checked too.
#   scripts/check-packages.sh [native] [armhf]    (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
targets=("$@")
((${#targets[@]})) || targets=(native armhf)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
has_file() { [ -f "$1/$2" ] && ok "$2" || fail "$2 missing from $(basename "$1")"; }

# lintian: the machine's, or the one scripts/setup.sh put in a root of its
# own when this machine could not take it without upgrades.
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
run_lintian() {
    if command -v lintian >/dev/null; then lintian "$@"; return; fi
    local root=build/tools-root
    [ -x "$root/usr/bin/lintian" ] || { echo "no lintian (scripts/setup.sh --with checks)"; return 2; }
    # It reads the packages from inside its root.
    local inside=/tmp/ktx6-lintian.$$ args=() a status=0
    "${sudo[@]}" mkdir -p "$root$inside"
    for a in "$@"; do
        if [ -f "$a" ]; then
            "${sudo[@]}" cp "$a" "$root$inside/"
            args+=("$inside/$(basename "$a")")
        else
            args+=("$a")
        fi
    done
    "${sudo[@]}" chroot "$root" lintian "${args[@]}" || status=$?
    "${sudo[@]}" rm -rf "$root$inside"
    return $status
}

check_target() {
    local target=$1 preset=$1 arch triplet elf emu=() sysroot abi_args=()
    if [ "$target" = armhf ]; then
        arch=armhf
        triplet=arm-linux-gnueabihf
        elf='ELF 32-bit LSB .*, ARM, EABI5'
        # As in cmake/toolchain-armhf.cmake: the sysroot's loader and libraries.
        sysroot=$(bash scripts/armhf-sysroot.sh --print)
        emu=(qemu-arm -L "$sysroot")
        abi_args=(--sysroot "$sysroot")
    else
        arch=$(dpkg --print-architecture)
        triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
        elf='ELF'
    fi
    local nm=nm
    command -v "$triplet-nm" >/dev/null && nm=$triplet-nm

    echo "== packages for $target"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$jobs"
    rm -f "build/$preset/packages/"*.deb
    cpack --preset "$preset" >/dev/null

    local plugin_deb tools_deb
    plugin_deb=$(ls "build/$preset/packages/"ktx6-plugin_*_"$arch".deb 2>/dev/null || true)
    tools_deb=$(ls "build/$preset/packages/"ktx6-tools_*_"$arch".deb 2>/dev/null || true)
    [ -n "$plugin_deb" ] || { fail "no ktx6-plugin package for $arch"; return; }

    local root=$scratch/$target
    mkdir -p "$root"
    for deb in $plugin_deb $tools_deb; do
        echo "-- $(basename "$deb")"
        dpkg-deb -f "$deb" Package Architecture Depends
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture is not $arch"
        dpkg -x "$deb" "$root"
    done

    # Errors and warnings fail; pedantic and informational tags are shown.
    local tags
    if tags=$(run_lintian --fail-on error,warning --display-info $plugin_deb $tools_deb 2>&1 |
              grep -v '^running with root privileges'); then
        ok "lintian: no errors or warnings for $arch"
    else
        fail "lintian on the $arch packages"
    fi
    [ -z "$tags" ] || echo "$tags"

    for pkg in ktx6-plugin ktx6-tools; do
        [ -d "$root/usr/share/doc/$pkg" ] || continue
        has_file "$root" "usr/share/doc/$pkg/copyright"
        has_file "$root" "usr/share/doc/$pkg/changelog.Debian.gz"
    done

    local plugin=usr/lib/$triplet/qel/plugins/libktx6.so
    has_file "$root" "$plugin"
    has_file "$root" usr/include/ktx6/qel/framework.h
    has_file "$root" usr/include/ktx6/qel/provider.h
    # include/qel/ belongs to the framework's own SDK package, if it has one.
    [ ! -e "$root/usr/include/qel" ] || fail "usr/include/qel/ is packaged: a path the framework's SDK may own"
    has_file "$root" usr/include/ktx6/record.h
    has_file "$root" "usr/lib/$triplet/ktx6/ktx6-layout.txt"
    grep -qx "build target $triplet" "$root/usr/lib/$triplet/ktx6/ktx6-layout.txt" 2>/dev/null ||
        fail "ktx6-layout.txt is not for $triplet"
    # ktx6-host's own headers are not for plug-ins or integrators.
    [ -z "$(find "$root/usr/include" -name 'events.h' -o -name 'bus.h' -o -name 'transport.h' 2>/dev/null)" ] ||
        fail "ktx6-host's headers are packaged"
    if [ -f "$root/$plugin" ]; then
        local desc exports
        desc=$(file -b "$root/$plugin")
        echo "$plugin: $desc"
        [[ $desc =~ $elf && $desc == *"shared object"* ]] || fail "$plugin is not a $target shared object"
        exports=$("$nm" -D --defined-only "$root/$plugin" | awk '{print $3}' | sort -u | tr '\n' ' ')
        echo "$plugin exports: $exports"
        [ "$exports" = "get_providers " ] || fail "$plugin exports more than get_providers"
    fi

    if [ -n "$tools_deb" ]; then
        has_file "$root" "usr/lib/$triplet/ktx6/libqelhost.so"
        for tool in ktx6-host ktx6-sim ktx6-abi-check; do
            has_file "$root" "usr/bin/$tool"
            [ -f "$root/usr/bin/$tool" ] || continue
            [[ $(file -b "$root/usr/bin/$tool") =~ $elf ]] || fail "$tool is not built for $target"
            # Its private library is found from where the package puts it.
            if "${emu[@]}" "$root/usr/bin/$tool" --help >/dev/null 2>&1; then
                ok "$tool --help runs from the unpacked package"
            else
                fail "$tool --help does not run from the unpacked package"
            fi
        done
        for tool in ktx6-host ktx6-sim ktx6-abi-check; do
            has_file "$root" "usr/share/man/man1/$tool.1.gz"
            has_file "$root" "usr/share/bash-completion/completions/$tool"
        done
        has_file "$root" usr/share/doc/ktx6-tools/examples/ktx6-host.conf
        check_service "$root"
        # The installed runner finds the installed plug-in by itself: one demo
        # round (simulated instrument on a pty pair) prints the snapshot.
        if [ -f "$root/usr/bin/ktx6-host" ]; then
            local snapshot
            snapshot=$(timeout 120 "${emu[@]}" "$root/usr/bin/ktx6-host" --rounds 1 --output json 2>/dev/null || true)
            [[ $snapshot == "{"*"}" ]] && ok "ktx6-host runs a demo round with the packaged plug-in" ||
                fail "ktx6-host gives no snapshot with the packaged plug-in"
        fi
        # The packaged check finds the packaged plug-in loadable into the
        # packaged runner, whose library (libqelhost.so) it finds through $ORIGIN.
        if [ -f "$root/usr/bin/ktx6-abi-check" ]; then
            if "${emu[@]}" "$root/usr/bin/ktx6-abi-check" "${abi_args[@]}" "$root/$plugin" \
                "$root/usr/bin/ktx6-host" >"$scratch/abi-$target.txt" 2>&1; then
                ok "ktx6-abi-check: $(tail -n 1 "$scratch/abi-$target.txt")"
            else
                cat "$scratch/abi-$target.txt"
                fail "ktx6-abi-check finds the packaged plug-in not loadable into ktx6-host"
            fi
        fi
    else
        echo "(no ktx6-tools package: the runner and simulator are not built yet)"
    fi

    # An install into any prefix, as a developer or integrator does it.
    local prefix=$scratch/prefix-$target
    cmake --install "build/$preset" --prefix "$prefix" >/dev/null
    has_file "$prefix" "${plugin#usr/}"
    has_file "$prefix" include/ktx6/qel/provider.h
}

# The service template, as an instance of it reads the example configuration.
check_service() {
    local root=$1 unit=ktx6-host@.service
    has_file "$root" "usr/lib/systemd/system/$unit" || return 0
    # verify wants the programs and pages the unit names in the root it checks.
    local sysroot=$scratch/sysroot
    rm -rf "$sysroot"
    mkdir -p "$sysroot/etc/ktx6" "$sysroot/usr/lib/systemd/system"
    cp -a "$root/usr" "$sysroot/"
    # The units it starts after come from the machine.
    cp -an /usr/lib/systemd/system/. "$sysroot/usr/lib/systemd/system/"
    cp "$root/usr/share/doc/ktx6-tools/examples/ktx6-host.conf" "$sysroot/etc/ktx6/ttyUSB0.conf"
    local instance=$sysroot/usr/lib/systemd/system/ktx6-host@ttyUSB0.service
    ln -sf "$unit" "$instance"
    local out
    if out=$(MANPATH=$sysroot/usr/share/man systemd-analyze verify --root="$sysroot" \
                 "$instance" 2>&1) && [ -z "$out" ]; then
        ok "systemd-analyze verify $unit"
    else
        fail "systemd-analyze verify $unit: $out"
    fi
    # The site's instance: a unit of its own, reading the sample site file.
    if has_file "$root" usr/lib/systemd/system/ktx6-host@site.service; then
        cp "$root/usr/share/doc/ktx6-tools/examples/site.toml" "$sysroot/etc/ktx6/site.toml"
        if out=$(MANPATH=$sysroot/usr/share/man systemd-analyze verify --root="$sysroot" \
                     "$sysroot/usr/lib/systemd/system/ktx6-host@site.service" 2>&1) && [ -z "$out" ]; then
            ok "systemd-analyze verify ktx6-host@site.service"
        else
            fail "systemd-analyze verify ktx6-host@site.service: $out"
        fi
    fi
    local score
    score=$(systemd-analyze security --offline=yes --root="$sysroot" ktx6-host@ttyUSB0.service 2>&1 |
            sed -n 's/.*Overall exposure level for [^:]*: //p')
    [ -n "$score" ] && ok "systemd-analyze security: exposure $score" ||
        fail "systemd-analyze security gave no score"
}

for t in "${targets[@]}"; do
    case $t in
        native | armhf) check_target "$t" ;;
        *) echo "unknown target $t (native, armhf)"; exit 2 ;;
    esac
done

if ((failures)); then
    echo "package checks: $failures failed"
    exit 1
fi
echo "package checks: all passed"
