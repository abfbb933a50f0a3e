#!/usr/bin/env bash
# check_package.sh BUILD_DIR PREFIX "EXPECTED..."
# Makes the Debian package of BUILD_DIR, checks its fields, files and maintainer scripts, installs
# it with dpkg into a scratch root (scripts run without a chroot, with DPKG_ROOT set, so the
# group, the unit's enablement and every file land inside that root), installs it again as an
# upgrade, purges it and checks that nothing of it is left, in the root or on this machine. The
# scratch root looks as if systemd ran it, and stand-ins for systemctl and deb-systemd-invoke
# record what the scripts ask of the service manager. EXPECTED lists paths under PREFIX.
set -Eeuo pipefail
build=$1
prefix=$2
read -r -a expected <<<"$3"

fail() { echo "FAIL: $*" >&2; exit 1; }
# A command that fails outside a check says which one, where, and how long the script had run.
trap 'echo "FAIL: line $LINENO: \`$BASH_COMMAND\` exited with $? after ${SECONDS}s" >&2' ERR
# Runs a step with its output kept; shows that output when the step fails.
step() {
    local out
    if ! out=$("$@" 2>&1); then
        printf '%s\n' "$out" >&2
        fail "\`$*\`"
    fi
    printf '%s' "$out"
}
# Whether EXPECTED names the path.
expects() { [[ " ${expected[*]} " == *" $1 "* ]]; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 0; }
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done

work=$(mktemp -d /tmp/tulvo-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
rel=${prefix#/}

echo "== cpack (${SECONDS}s)"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/tulvo_*_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single tulvo_<version>_<arch>.deb in $(ls "$work/out")"
deb=${debs[0]}
version=$(step dpkg-deb -f "$deb" Version)
arch=$(step dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "tulvo_${version}_${arch}.deb" ] || fail "file name $(basename "$deb") for $version $arch"
[ "$arch" = "$(dpkg --print-architecture)" ] || fail "architecture $arch"

echo "== fields (${SECONDS}s)"
[ "$(step dpkg-deb -f "$deb" Package)" = tulvo ] || fail "package name"
depends=$(step dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# dpkg-shlibdeps named the libraries the executables link, and the fixed ones are there.
for need in libc6 libsodium libmnl0 libsystemd0 qt6-qpa-plugins dbus passwd init-system-helpers; do
    grep -q "$need" <<<"$depends" || fail "Depends lacks $need"
done
if expects bin/Tulvo; then
    for need in libqt6widgets6 libqt6dbus6 libsecret-1-0; do
        grep -q "$need" <<<"$depends" || fail "Depends lacks $need"
    done
fi

echo "== maintainer scripts (${SECONDS}s)"
step dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "no executable $script"
    step sh -n "$work/control/$script" >/dev/null
done

echo "== contents (${SECONDS}s)"
step dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/contents"
for path in "${expected[@]}"; do
    grep -qx "$rel/$path" "$work/contents" || fail "the package lacks /$rel/$path"
done
# Everything lies under the prefix; nothing of a build or source tree is shipped.
outside=$(grep -v -e "^$rel/" -e "^$rel\$" -e '^$' -e '/$' "$work/contents" || true)
[ -z "$outside" ] || fail "files outside /$prefix: $outside"
step dpkg-deb -x "$deb" "$work/unpacked"
naming=$(grep -rIl -e "$build" -e "$(cd "$build/.." && pwd)/" "$work/unpacked" 2>/dev/null || true)
[ -z "$naming" ] || fail "a shipped file names the build tree: $naming"

# Every absolute program path that the shipped data files name is shipped too.
while IFS= read -r line; do
    program=${line#*=}
    program=${program%% *}
    case "$program" in /*) ;; *) fail "$line: not an absolute path" ;; esac
    [ -x "$work/unpacked$program" ] || fail "$line names $program, which the package does not ship"
done < <(grep -rhIE '^(Exec|ExecStart)=' "$work/unpacked")
# tulvo-netd runs the provider from where the package puts it.
if expects libexec/tulvo/TulvoTunnel; then
    grep -aq "$prefix/libexec/tulvo/TulvoTunnel" "$work/unpacked$prefix/sbin/tulvo-netd" ||
        fail "tulvo-netd does not name $prefix/libexec/tulvo/TulvoTunnel"
fi

echo "== install into a scratch root (${SECONDS}s)"
# What the maintainer scripts change when they reach past DPKG_ROOT: this machine's record of the
# unit in the systemd helper's state, its links, and the group netdev. Tulvo may be installed and
# running here; the scratch root's install, upgrade and purge leave all of it as it was.
host_state() {
    { find /etc/systemd /var/lib/systemd -name 'tulvo-netd.service*' -printf '%p %y %l %s %T@\n' 2>/dev/null || true; } |
        sort
    if getent group netdev >/dev/null; then echo "group netdev"; fi
}
host_before=$(host_state)
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers} "$root/etc" "$root/usr/bin"
: >"$root/var/lib/dpkg/status"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf 'root:*::\nnogroup:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/gshadow"
# The root has no packages of its own; the host's helpers stand in for its init-system-helpers.
ln -s /usr/bin/deb-systemd-helper "$root/usr/bin/deb-systemd-helper"
# The root looks as if systemd ran it; stand-ins for systemctl and deb-systemd-invoke note
# what the scripts ask of the service manager.
mkdir -p "$root/run/systemd/system" "$work/bin"
for stub in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stub" "$work/service-calls" >"$work/bin/$stub"
    chmod 755 "$work/bin/$stub"
done
service_calls() {
    { grep -v daemon-reload "$work/service-calls" 2>/dev/null || true; } | tr '\n' ';'
    : >"$work/service-calls"
}
dpkg_root() {
    PATH=$work/bin:$PATH dpkg --root="$root" --force-script-chrootless --force-depends --log="$work/dpkg.log" "$@" \
        >>"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg $*"; }
}
dpkg_root -i "$deb"
# What the service and the provider keep once they ran; a purge removes it.
mkdir -p "$root/var/lib/tulvo-netd" "$root/var/lib/org.tulvo.Tulvo.tunnel/TunnelConfigs"
echo '{}' >"$root/var/lib/tulvo-netd/configurations.json"
echo '[Interface]' >"$root/var/lib/org.tulvo.Tulvo.tunnel/TunnelConfigs/0.conf"
for path in "${expected[@]}"; do
    [ -e "$root$prefix/$path" ] || fail "/$rel/$path is not installed"
done
grep -q '^netdev:x:[0-9]*:$' "$root/etc/group" || fail "the group netdev was not created"
gid=$(awk -F: '$1 == "netdev" {print $3}' "$root/etc/group")
[ "$gid" -lt 1000 ] || fail "netdev is no system group ($gid)"
wants=$root/etc/systemd/system/multi-user.target.wants/tulvo-netd.service
[ -L "$wants" ] || fail "tulvo-netd.service is not enabled"
[ -f "$root$(readlink "$wants")" ] || fail "the enabled unit points at $(readlink "$wants"), which is missing"
grep -q "^ExecStart=$prefix/sbin/tulvo-netd\$" "$root$prefix/lib/systemd/system/tulvo-netd.service" ||
    fail "the unit does not start $prefix/sbin/tulvo-netd"
calls=$(service_calls)
[ "$calls" = "deb-systemd-invoke start tulvo-netd.service;" ] || fail "installing asked the service manager: $calls"

echo "== upgrade in place (${SECONDS}s)"
dpkg_root -i "$deb"
[ -L "$wants" ] || fail "the upgrade disabled tulvo-netd.service"
[ "$(grep -c '^netdev:' "$root/etc/group")" -eq 1 ] || fail "the upgrade added netdev again"
calls=$(service_calls)
[ "$calls" = "deb-systemd-invoke restart tulvo-netd.service;" ] || fail "upgrading asked the service manager: $calls"

echo "== purge (${SECONDS}s)"
dpkg_root --purge tulvo
calls=$(service_calls)
[ "$calls" = "deb-systemd-invoke stop tulvo-netd.service;" ] || fail "removing asked the service manager: $calls"
rm -rf "$root/run"
left=$(cd "$root" && find . \( -path ./var/lib/dpkg -o -path ./etc/group -o -path ./etc/gshadow \
    -o -path ./usr/bin/deb-systemd-helper -o -path ./etc/group- -o -path ./etc/gshadow- \) -prune \
    -o \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "left behind after purge: $left"
grep -q '^netdev:' "$root/etc/group" || fail "the purge removed the shared group netdev"
host_after=$(host_state)
[ "$host_after" = "$host_before" ] ||
    fail "the scratch root's scripts changed this machine: $(diff <(echo "$host_before") <(echo "$host_after") | grep '^[<>] .' || true)"
echo "package: $(basename "$deb") installs, upgrades and purges cleanly (${SECONDS}s)"
