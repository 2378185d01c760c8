#!/bin/sh
# Builds the Debian package and checks it the way its users meet it.
#
#   tools/package_check.sh deb OUT [ARCH]   the package (amd64, or arm64
#                                           cross-built) with its unit tests
#   tools/package_check.sh all OUT          the checks below
#
# `all` builds the amd64 package (without its unit tests, which `make unit`
# runs on the same sources), runs lintian on it (an error or a warning fails),
# installs it in a fresh Debian 12 root made by mmdebstrap, reinstalls it over
# itself and purges it, runs `make run`'s build in another fresh root (the
# build and run packages only); then it cross-builds the arm64 package, runs that
# build's unit tests under qemu-aarch64-static and checks the arm64 package's
# files, dependencies and `vlrelay --version` under qemu.
#
# The arm64 build runs in a root of its own (amd64 with arm64 added, the cross
# compiler and the package's :arm64 build dependencies), since some -dev
# packages (libwebsockets-dev) cannot be installed for two architectures at
# once; the build machine keeps only amd64 packages. Both roots are made in
# the background while the amd64 package builds, and kept in OUT/cache (the
# cross root under the checksum of debian/control), so a second run skips
# their downloads. Every point prints PASS or FAIL; the script exits non-zero
# when any failed, and prints each step's time.
set -eu

MODE=${1:?usage: package_check.sh deb|all OUT [ARCH]}
OUT=${2:?usage: package_check.sh deb|all OUT [ARCH]}
REPO=$(cd "$(dirname "$0")/.." && pwd)
SUITE=bookworm
MIRROR=${VL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
SECURITY=${VL_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
JOBS=${JOBS:-$(nproc)}
APT="apt-get -o DPkg::Lock::Timeout=900 -y -qq"
export DEBIAN_FRONTEND=noninteractive

VERSION=$(dpkg-parsechangelog -l "$REPO/debian/changelog" -S Version)
ARCH=$(dpkg --print-architecture)
FAILED=0
STEP_START=$(date +%s)

pass() { echo "PASS $*"; }
fail() {
	echo "FAIL $*"
	FAILED=1
}
# check NAME COMMAND...: runs the command quietly, PASS or FAIL with its output.
check() {
	name=$1
	shift
	if out=$("$@" 2>&1); then pass "$name"; else fail "$name: $out"; fi
}
step_done() {
	now=$(date +%s)
	echo "TIME $1: $((now - STEP_START)) s"
	STEP_START=$now
}

mkdir -p "$OUT/cache"

# A copy of the tracked (and new, not ignored) files of the tree in DEST, so
# that the build's folders and the packages land in OUT and not beside the
# repository.
copy_source() {
	rm -rf "$1"
	mkdir -p "$1"
	(cd "$REPO" && git ls-files -co --exclude-standard | grep -v '^build' | tar -cf - -T -) |
		tar -xf - -C "$1"
}

# The package's build dependencies on this machine, through a generated
# dependency package (mk-build-deps).
install_build_deps() {
	dir=$OUT/build-deps
	rm -rf "$dir"
	mkdir -p "$dir"
	(
		cd "$dir"
		mk-build-deps "$REPO/debian/control" >/dev/null 2>&1
		$APT install --no-install-recommends ./vlrelay-build-deps_*.deb >/dev/null 2>&1
	)
}

# build_log ARCH COMMAND...: runs a package build, its output in
# OUT/build-ARCH.log; a failed build ends the run with the log's end.
build_log() {
	log=$OUT/build-$1.log
	shift
	if ! "$@" >"$log" 2>&1; then
		tail -n 60 "$log"
		echo "FAIL package build (log: $log)"
		exit 1
	fi
}

# make_root TAR ARGS...: a minimal Debian 12 root in TAR (kept), made by
# mmdebstrap with ARGS; nothing when TAR is already there.
make_root() {
	tar_file=$1
	shift
	[ -s "$tar_file" ] && return 0
	mmdebstrap --variant=apt --quiet "$@" "$SUITE" "$tar_file.part.tar" \
		"deb $MIRROR $SUITE main" "deb $MIRROR $SUITE-updates main" \
		"deb $SECURITY $SUITE-security main" >"$tar_file.log" 2>&1 &&
		mv "$tar_file.part.tar" "$tar_file"
}

# The cross root: the package's :arm64 build dependencies (apt-get build-dep
# on a copy of debian/), the cross compiler and qemu.
CROSS_TAR=$OUT/cache/cross-arm64-$(sha256sum "$REPO/debian/control" | cut -c1-16).tar
# (mmdebstrap runs each hook with the root's path as $1.)
# shellcheck disable=SC2016
make_cross_root() {
	# A root made for another debian/control is of no more use.
	find "$OUT/cache" -name 'cross-arm64-*' ! -name "$(basename "$CROSS_TAR")*" -delete
	make_root "$CROSS_TAR" --architectures="$ARCH,arm64" \
		--include=crossbuild-essential-arm64,qemu-user-static,debhelper,dpkg-dev,fakeroot \
		--customize-hook='mkdir -p "$1/tmp/src"' \
		--customize-hook="copy-in '$REPO/debian' /tmp/src" \
		--customize-hook='chroot "$1" apt-get -y -q build-dep --host-architecture arm64 /tmp/src' \
		--customize-hook='rm -rf "$1/tmp/src"'
}

# enter_root TAR DIR: unpacks a root with /proc mounted; leave_root DIR
# undoes it. /proc is the only mount, and the removal never crosses into it
# (or into anything else mounted there by mistake).
enter_root() {
	leave_root "$2"
	mkdir -p "$2"
	tar -xf "$1" -C "$2"
	mount -t proc proc "$2/proc"
	cp /etc/resolv.conf /etc/hosts "$2/etc/"
}
leave_root() {
	if mountpoint -q "$1/proc" 2>/dev/null; then umount "$1/proc"; fi
	rm -rf --one-file-system "$1"
}

CROSS=$OUT/cross-root
ROOT=$OUT/root
trap 'leave_root "$ROOT"; leave_root "$CROSS"' EXIT
trap 'exit 130' INT TERM # through the EXIT trap

# cross_build: the arm64 package, its unit tests run by dh_auto_test under
# qemu-aarch64-static; the package in OUT.
cross_build() {
	enter_root "$CROSS_TAR" "$CROSS"
	copy_source "$CROSS/build/vlrelay-$VERSION"
	build_log arm64 chroot "$CROSS" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
		HOME=/build DEB_BUILD_OPTIONS="parallel=$JOBS" \
		sh -c "cd /build/vlrelay-$VERSION && dpkg-buildpackage -aarm64 -b -uc -us"
	cp "$CROSS/build/vlrelay_${VERSION}_arm64.deb" "$OUT/"
}

native_build() { # [nocheck]
	copy_source "$OUT/src/vlrelay-$VERSION"
	build_log "$ARCH" sh -c "cd '$OUT/src/vlrelay-$VERSION' &&
		DEB_BUILD_OPTIONS='${1:-} parallel=$JOBS' dpkg-buildpackage -b -uc -us ${1:+-P$1}"
	cp "$OUT/src/vlrelay_${VERSION}_$ARCH.deb" "$OUT/"
}

if [ "$MODE" = deb ]; then
	case "${3:-$ARCH}" in
	"$ARCH")
		install_build_deps
		native_build
		;;
	arm64)
		make_cross_root || {
			cat "$CROSS_TAR.log"
			exit 1
		}
		cross_build
		leave_root "$CROSS"
		;;
	*)
		echo "no build for ${3:-}" >&2
		exit 2
		;;
	esac
	echo "Package: $OUT/vlrelay_${VERSION}_${3:-$ARCH}.deb"
	exit 0
fi

DEB=$OUT/vlrelay_${VERSION}_$ARCH.deb
DEB_ARM=$OUT/vlrelay_${VERSION}_arm64.deb
ROOT_TAR=$OUT/cache/root-$SUITE-$ARCH.tar

install_build_deps
step_done "amd64 build dependencies"
# In the background, while the amd64 package builds: both roots.
make_root "$ROOT_TAR" --skip=cleanup/apt/lists &
ROOT_PID=$!
make_cross_root &
CROSS_PID=$!

native_build nocheck
pass "$ARCH package build"
step_done "$ARCH package build"

# lintian: errors and warnings fail; overrides carry their reasons.
lint() {
	rc=0
	out=$(lintian --fail-on error,warning "$1" 2>&1) || rc=$?
	# (lintian's note that it runs as root is no finding)
	out=$(echo "$out" | grep -v 'running with root privileges' || true)
	if [ "$rc" -eq 0 ]; then
		pass "lintian $(basename "$1")${out:+: }$out"
	else
		fail "lintian $(basename "$1"): $out"
	fi
}
lint "$DEB"
step_done "lintian $ARCH"

# ---------------------------------------------------------------- install
if ! wait "$ROOT_PID"; then
	cat "$ROOT_TAR.log"
	echo "FAIL making the minimal root"
	exit 1
fi
step_done "waiting for the minimal root"
enter_root "$ROOT_TAR" "$ROOT"
in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

in_root apt-get -qq update
paths_named_vlrelay() {
	(cd "$ROOT" && find . -xdev -path ./proc -prune -o -path ./dev -prune -o \
		-path ./var/log -prune -o -path '*vlrelay*' -print | sort)
}
before_paths=$(paths_named_vlrelay)
dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Package}\n' | sort >"$OUT/root-before.txt"
cp "$DEB" "$ROOT/tmp/vlrelay.deb"
if ! in_root apt-get -y -q install /tmp/vlrelay.deb >"$OUT/root-install.log" 2>&1; then
	cat "$OUT/root-install.log"
	echo "FAIL apt-get install of the package in the fresh root"
	exit 1
fi
pass "apt-get install ./$(basename "$DEB") in a fresh Debian 12 root"
dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Package}\n' | sort >"$OUT/root-after.txt"
pulled=$(comm -13 "$OUT/root-before.txt" "$OUT/root-after.txt" | grep -vx vlrelay || true)
echo "     pulled in: $(echo "$pulled" | tr '\n' ' ')"
unwanted=$(echo "$pulled" | grep -E -- '-dev$|^(gcc|g\+\+|cpp|clang|binutils|make|cmake)|^python|^libpython|chromium|firefox' || true)
if [ -z "$unwanted" ]; then pass "the install pulls no compiler, -dev package, Python or browser"; else
	fail "the install pulls $unwanted"
fi
check "vlrelay --version in the root" sh -c \
	"[ \"\$(chroot '$ROOT' /usr/bin/vlrelay --version)\" = 'Velloran Relay 1.0.0-pre' ]"
check "the vlrelay user exists, without a login shell" sh -c \
	"chroot '$ROOT' getent passwd vlrelay | grep -q ':/var/lib/vlrelay:/usr/sbin/nologin\$'"
check "/var/lib/vlrelay is the vlrelay user's, mode 0700" sh -c \
	"[ \"\$(chroot '$ROOT' stat -c '%a %U %G' /var/lib/vlrelay)\" = '700 vlrelay vlrelay' ]"
check "the service is enabled" sh -c \
	"[ \"\$(readlink '$ROOT/etc/systemd/system/multi-user.target.wants/vlrelay.service')\" = /lib/systemd/system/vlrelay.service ]"
libs=$(in_root ldd /usr/bin/vlrelay)
dave=$(echo "$libs" | awk '/libvldave\.so => /{print $3}')
check "the program finds every library, its private one through its run path" sh -c \
	"! echo '$libs' | grep -q 'not found' && [ \"\$(chroot '$ROOT' realpath '$dave')\" = /usr/lib/vlrelay/libvldave.so ]"

# The files the relay keeps, as the service would have written them.
for f in token.json config.json; do
	printf '{"kept": "%s"}\n' "$f" >"$ROOT/var/lib/vlrelay/$f"
	in_root chown vlrelay:vlrelay "/var/lib/vlrelay/$f"
	chmod 600 "$ROOT/var/lib/vlrelay/$f"
done
kept() {
	(cd "$ROOT/var/lib/vlrelay" && sha256sum token.json config.json)
	chroot "$ROOT" stat -c '%n %a %U' /var/lib/vlrelay/token.json /var/lib/vlrelay/config.json
}
kept_before=$(kept)
if in_root apt-get -y -q install --reinstall /tmp/vlrelay.deb >>"$OUT/root-install.log" 2>&1; then
	pass "installing the package again over itself"
else
	fail "installing the package again over itself: $(tail -n 20 "$OUT/root-install.log")"
fi
kept_after=$(kept)
check "token.json and config.json survive the reinstall" [ "$kept_before" = "$kept_after" ]

owned=$(in_root dpkg-query -L vlrelay)
if in_root apt-get -y -q purge vlrelay >>"$OUT/root-install.log" 2>&1; then
	pass "apt-get purge vlrelay"
else
	fail "apt-get purge vlrelay: $(tail -n 20 "$OUT/root-install.log")"
fi
rm -f "$ROOT/tmp/vlrelay.deb"
left=""
for f in $owned; do
	[ -e "$ROOT$f" ] || [ -L "$ROOT$f" ] || continue
	# Folders the package shares with others (/usr/bin, /lib) stay.
	if [ -d "$ROOT$f" ]; then case "$f" in *vlrelay*) ;; *) continue ;; esac fi
	left="$left $f"
done
if [ -z "$left" ]; then pass "the purge leaves no file of the package behind"; else
	fail "the purge leaves files of the package behind:$left"
fi
check "the purge leaves nothing named vlrelay behind" [ "$(paths_named_vlrelay)" = "$before_paths" ]
check "the purge removes the state folder" [ ! -e "$ROOT/var/lib/vlrelay" ]
leave_root "$ROOT"
step_done "install, reinstall and purge in the root"

# --------------------------------------------------------------- make run
# What `make run` does before it starts the relay (`make program`), on a
# fresh Debian 12 with only make added: it installs the build and run
# packages, none of the tests', and builds a program that runs.
enter_root "$ROOT_TAR" "$ROOT"
copy_source "$ROOT/src/vlrelay"
in_root apt-get -qq update
in_root apt-get -y -qq install --no-install-recommends make >/dev/null 2>&1
dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Package}\n' | sort >"$OUT/run-before.txt"
if in_root sh -c "cd /src/vlrelay && make program JOBS=$JOBS" >"$OUT/make-run.log" 2>&1; then
	pass "make run's build in a fresh Debian 12 root"
else
	fail "make run's build in a fresh Debian 12 root: $(tail -n 30 "$OUT/make-run.log")"
fi
dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Package}\n' | sort >"$OUT/run-after.txt"
added=$(comm -13 "$OUT/run-before.txt" "$OUT/run-after.txt")
test_tools=$(echo "$added" | grep -E '^(chromium|clang|googletest|libgtest|libgmock|libbenchmark|imagemagick|python3-(pytest|aiohttp|websockets|cryptography|nacl|pil)|nodejs|npm|lintian|mmdebstrap|qemu|strace|zbar)' || true)
if [ -z "$test_tools" ]; then
	pass "make run installs $(echo "$added" | wc -l) packages, none of the tests'"
else
	fail "make run installs test tools:" "$test_tools"
fi
check "make run's program runs" sh -c \
	"[ \"\$(chroot '$ROOT' /src/vlrelay/build/vlrelay --version)\" = 'Velloran Relay 1.0.0-pre' ]"
leave_root "$ROOT"
step_done "make run's build in a fresh root"

# ------------------------------------------------------------------ arm64
if ! wait "$CROSS_PID"; then
	cat "$CROSS_TAR.log"
	echo "FAIL making the arm64 build root"
	exit 1
fi
step_done "waiting for the arm64 build root"
cross_build
if grep -q "100% tests passed" "$OUT/build-arm64.log"; then
	pass "arm64 package build; its unit tests under qemu-aarch64-static: $(grep -o '100% tests passed.*' "$OUT/build-arm64.log")"
else
	fail "arm64 unit tests under qemu-aarch64-static did not run (log: $OUT/build-arm64.log)"
fi
step_done "arm64 package build and unit tests"
lint "$DEB_ARM"

files() { dpkg-deb -c "$1" | awk '{print $6}' | sort; }
check "the arm64 package holds the same files" [ "$(files "$DEB")" = "$(files "$DEB_ARM")" ]
names() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sort; }
check "the arm64 package depends on the same packages" [ "$(names "$DEB")" = "$(names "$DEB_ARM")" ]
# The cross root has the arm64 libraries the program needs.
X=$CROSS/tmp/arm64-files
dpkg-deb -x "$DEB_ARM" "$X"
check "the arm64 program is an AArch64 executable" sh -c "readelf -h '$X/usr/bin/vlrelay' | grep -q AArch64"
check "the arm64 program's --version under qemu" sh -c \
	"[ \"\$(chroot '$CROSS' qemu-aarch64-static -L / /tmp/arm64-files/usr/bin/vlrelay --version)\" = 'Velloran Relay 1.0.0-pre' ]"
leave_root "$CROSS"
step_done "arm64 package checks"

for d in "$DEB" "$DEB_ARM"; do
	echo "     $(basename "$d"): $(stat -c %s "$d") bytes"
done
echo "     Depends: $(dpkg-deb -f "$DEB" Depends)"
if [ "$FAILED" -ne 0 ]; then
	echo "package checks: some failed"
	exit 1
fi
echo "package checks: all passed"
