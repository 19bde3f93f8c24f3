# The steps of scripts/setup (and of scripts/demo), sourced by them: each takes what it needs from
# apt or builds it, writes under a temporary name and renames it when complete, so that an
# interrupted run is finished by the next one, and leaves nothing behind in TMPDIR (its scratch
# directory is $tmp, which the caller's EXIT trap removes). setup runs the builds in its jobs,
# which hold no CAP_SYS_TIME: nothing here sets a clock.

cleanup() {  # for an EXIT trap: the scratch directory of the step that was cut short
    [ -z "${tmp:-}" ] || rm -rf "$tmp"
}

# One run at a time: the caller holds FILE locked (on descriptor 9, which job keeps from its jobs)
# until it ends; a second run says so and waits, then finds the first one's work done.
one_at_a_time() {  # one_at_a_time FILE
    mkdir -p "$(dirname "$1")"
    exec 9>"$1"
    flock -n 9 && return 0
    echo "setup: another scripts/setup runs (it holds $1); waiting for it to end" >&2
    flock 9
}
# How many jobs run at once: one a core of this process's CPU set, within the memory available
# at 2 GiB a job (an emulated VM's).
job_slots() {  # job_slots [MEMINFO]
    awk -v cores="$(nproc)" '/^MemAvailable:/ { memory = int($2 / 2097152) }
        END { n = memory < cores ? memory : cores; print n < 1 ? 1 : n }' "${1:-/proc/meminfo}"
}

# The jobs of setup: each runs its steps, one after another, beside the others, as many at once
# as there are slots: a token a free slot, on a pipe, that a job is started once it has taken and
# gives back when it ends (opened read-write, which never waits for a reader). jobs holds "PID:NAME"
# of each.
jobs_start() {  # jobs_start SCRATCH LOGS SLOTS
    job_scratch=$1 job_logs=$2 slots=$3 jobs=
    slots_pipe=$job_scratch/slots
    mkfifo "$slots_pipe"
    exec 8<>"$slots_pipe"
    while [ "$slots" -gt 0 ]; do
        echo >&8
        slots=$((slots - 1))
    done
}
job() {  # job NAME STEP...: the steps, logged to LOGS/NAME.log, in a TMPDIR of SCRATCH's
    name=$1
    shift
    read -r _ <&8
    mkdir "$job_scratch/$name"
    # In a session of its own, so that jobs_stop ends the whole job, and in a mount namespace
    # of its own, so that the mounts of a build cut short (mmdebstrap's /proc in its tree) end
    # with it and never reach this machine's tree, nor the removal of the job's TMPDIR, which
    # setup makes and removes. The job's shell has its name as $0, the steps as its arguments.
    # It gets neither the slots' descriptor nor the lock's: apt's hooks in mmdebstrap write to
    # descriptors that a shell can name only below 10.
    # shellcheck disable=SC2016 # the steps are expanded by the job's shell
    TMPDIR=$job_scratch/$name SLOTS=$slots_pipe setsid unshare --mount --propagation private \
        setpriv --inh-caps=-sys_time --bounding-set=-sys_time -- sh -c '
        set -eu
        trap "echo 1<>\"\$SLOTS\"" EXIT
        . scripts/setup-lib.sh
        start=$(date +%s)
        for step; do
            eval "$step"
        done
        echo "setup: $0 in $(($(date +%s) - start)) s" >&3
    ' "$name" "$@" 3>&1 >"$job_logs/$name.log" 2>&1 </dev/null 8>&- 9>&- &
    jobs="$jobs $!:$name"
}
jobs_wait() {  # jobs_wait: once all have ended, $failed names those that failed
    failed=
    for j in $jobs; do
        wait "${j%%:*}" || failed="$failed ${j#*:}"
    done
    jobs=
}
jobs_end() {  # jobs_end: once all have ended, the end of each failed one's log said; 1 if any
    jobs_wait
    for name in $failed; do
        echo "--- setup: $name failed; the end of $job_logs/$name.log:" >&2
        tail -n 30 "$job_logs/$name.log" >&2
    done
    [ -z "$failed" ] || { echo "setup: failed:$failed" >&2; return 1; }
}
jobs_stop() {  # jobs_stop: every job ended, its whole process group (it leads one), and waited for
    for j in $jobs; do
        kill -TERM "-${j%%:*}" 2>/dev/null || true  # dash: no "--" before a group
    done
    wait || true
    jobs=
}

# What setup fetches and builds, as jobs (jobs_start before): those that more than one needs first,
# on their own, then the rest, the longest first. 1 where a job failed.
setup_jobs() {
    # First what the arm64 and armhf VMs boot, the busybox ones and those in which the foreign
    # images below are built (tests/vm/build-image), more than one job each: Debian 12's kernel
    # and busybox.
    job kernel-arm64 'kernel arm64 arm64 "$vm/arm64" virtio_mmio virtio_blk' \
        'take busybox-static:arm64 bin/busybox "$vm/arm64/busybox"'
    job kernel-armhf 'kernel armmp-lpae armhf "$vm/armhf" virtio_mmio virtio_blk' \
        'take busybox-static:armhf bin/busybox "$vm/armhf/busybox"'
    jobs_end || return 1
    # Then the longest first. The boot tests' Debian images: Debian 12 for amd64 and arm64,
    # Debian 13 for amd64, arm64 and armhf (whose Debian 12 cannot run past 2038).
    job image-arm64 'image "$vm/arm64/debian-systemd-dbus.tar" bookworm arm64'
    job image-armhf 'image "$vm/armhf/trixie/debian-systemd-dbus.tar" trixie armhf'
    # Debian 13 on arm64 too, which the release's repository is installed from.
    job image-trixie-arm64 'image "$vm/arm64/trixie/debian-systemd-dbus.tar" trixie arm64'
    # The VM image of autopkgtest's qemu backend.
    job testbed 'testbed "$vm/testbed"'
    # Debian 13 and Debian 14 (testing) trees (tests/chroot/run): for Debian 13 also its lintian
    # and piuparts, and its chronyd and ntpd unpacked as they are here; for Debian 14 its uscan,
    # the first to read the watch file's version 5 (tests/release/run). (Its tree was build.tar,
    # without uscan, before.)
    tools=debhelper,cmake,libgtest-dev,python3,iproute2
    job tree-trixie "build_tree \"\$vm/trixie/build-tree.tar\" trixie $tools,lintian,piuparts \
        --customize-hook='tests/chroot/unpack-servers \"\$1\"'"
    rm -f "$vm/forky/build.tar"
    job tree-forky "build_tree \"\$vm/forky/build-tree.tar\" forky \
        $tools,devscripts,libwww-perl,gpgv --aptopt='Acquire::Check-Valid-Until \"false\"'"
    job image-amd64 'image "$vm/debian-systemd-dbus.tar" bookworm'
    # The testbeds of autopkgtest's unshare backend and piuparts' base systems, Debian 12's and
    # 13's.
    job minbase-bookworm 'minbase bookworm "$vm/bookworm-minbase.tar.gz"'
    job image-trixie 'image "$vm/trixie/debian-systemd-dbus.tar" trixie'
    job minbase-trixie 'minbase trixie "$vm/trixie/minbase.tar.gz"'
    # Debian's default time service, for the boots in which orlix meets it (run-systemd
    # --neighbour), and proot with its library, which the testbed VM runs scripts/arm64-emulated
    # with.
    job debs 'take systemd-timesyncd "" "$vm/systemd-timesyncd.deb"' \
        'foreign_deb trixie systemd-timesyncd "$vm/trixie/systemd-timesyncd.deb"' \
        'take proot "" "$vm/proot.deb"' 'take libtalloc2 "" "$vm/libtalloc2.deb"'
    job kernel-trixie-amd64 'unpacked_kernel trixie amd64 amd64 "$vm/trixie/vmlinuz"'
    job kernel-trixie-armhf 'unpacked_kernel trixie armmp-lpae armhf "$vm/armhf/trixie/vmlinuz"'
    job kernel-trixie-arm64 'unpacked_kernel trixie arm64 arm64 "$vm/arm64/trixie/vmlinuz"'
    # The user-mode emulators of the cross-built unit suites (tests/cross/run) and of
    # scripts/arm64-emulated; the package itself is not installed, since its scripts would register
    # the emulators machine-wide.
    job emulators \
        'take qemu-user-static usr/bin/qemu-aarch64-static "$vm/arm64/qemu-aarch64-static"' \
        'take qemu-user-static usr/bin/qemu-arm-static "$vm/armhf/qemu-arm-static"'
    job kernel-amd64 'kernel amd64 amd64 "$vm"'
    job servers 'unpack chrony "$servers/chrony"' 'unpack ntpsec "$servers/ntpsec"'
    jobs_end
}

# A policy-rc.d that refuses to start services, for the duration of the installs alone, where the
# machine has none of its own: anything at that path that is not ours, a symlink too (dangling or
# not), is the machine's and left alone. One left by an interrupted run is ours.
policy_mark='# scripts/setup: no service starts while it installs'
claim_policy() {  # claim_policy FILE: 0 where FILE is now ours (release_policy removes it)
    if [ -L "$1" ] || { [ -e "$1" ] && ! grep -qxF "$policy_mark" "$1"; }; then
        return 1
    fi
    printf '#!/bin/sh\n%s\nexit 101\n' "$policy_mark" >"$1.orlix"
    chmod 755 "$1.orlix"
    mv "$1.orlix" "$1"
}
release_policy() {  # release_policy FILE: removes FILE where it is ours
    if [ ! -L "$1" ] && grep -qxF "$policy_mark" "$1" 2>/dev/null; then
        rm -f "$1"
    fi
}

# autopkgtest's unshare testbed maps root's subordinate ids: where root has none (its line found
# by name or by number), 65536 ids from 100000 on, in steps of 65536, that no line of either file
# holds (adduser gives the first user 100000:65536).
free_ids() {  # free_ids FILE...: the first id of a free range
    cat "$@" 2>/dev/null | awk -F: '
        NF >= 3 { first[NR] = $2; end[NR] = $2 + $3 }
        END {
            for (start = 100000; ; start += 65536) {
                free = 1
                for (i in first)
                    if (start < end[i] && first[i] < start + 65536)
                        free = 0
                if (free) { print start; exit }
            }
        }'
}
root_ids() {  # root_ids SUBUID SUBGID: a range for root in each file that has none
    start=$(free_ids "$@")
    for ids; do
        grep -qE '^(root|0):' "$ids" 2>/dev/null && continue
        # A last line without its newline would be joined to ours.
        [ ! -s "$ids" ] || [ "$(tail -c 1 "$ids" | od -A n -t x1 | tr -d ' ')" = 0a ] ||
            echo >>"$ids"
        echo "root:$start:65536" >>"$ids"
    done
}

download() {  # download PACKAGE: its .deb, alone in a new directory $tmp, removed by the caller
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download "$1")
}
unpack() {  # unpack PACKAGE DIRECTORY: the package's files under DIRECTORY, not installed
    [ -d "$2" ] && return 0
    download "$1"
    rm -rf "$2.part"
    mkdir -p "$2.part"
    dpkg-deb -x "$tmp"/*.deb "$2.part"
    mv -T "$2.part" "$2"
    rm -rf "$tmp"
}
take() {  # take PACKAGE PATH-IN-PACKAGE DESTINATION; the .deb itself where the path is empty
    [ -f "$3" ] && return 0
    download "$1"
    mkdir -p "$(dirname "$3")"
    if [ -n "$2" ]; then
        dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp" --wildcards "./$2"
        cp "$tmp"/$2 "$3.part"
    else
        cp "$tmp"/*.deb "$3.part"
    fi
    mv "$3.part" "$3"
    rm -rf "$tmp"
}
# The real servers of the tests, chronyd and ntpsec's ntpd: installed, each would be the
# machine's time service and remove the one it has; unpacked beside the system instead, with the
# libraries they need installed.
libraries() {  # libraries: the libraries that `apt-cache depends` on standard input names
    awk '/Depends: lib/ && !/</ { print $2 }' | sort -u
}

# A Debian kernel for each architecture's throwaway virtual machine of tests/vm: its vmlinuz,
# taken from the package (installing it would bring in an init system and udev).
kernel_of() {  # kernel_of FLAVOUR ARCH: the kernel package that Debian's linux-image-FLAVOUR names
    apt-cache depends "linux-image-$1:$2" | awk '/Depends: linux-image-/ {print $2; exit}'
}
# The foreign ones also with the modules of the virtio disk on which tests/vm/build-image's VM
# hands back the image it built.
kernel() {  # kernel FLAVOUR ARCH DIRECTORY [MODULE...]: DIRECTORY/vmlinuz and DIRECTORY/modules/
    flavour=$1 arch=$2 dir=$3
    shift 3
    [ -f "$dir/vmlinuz" ] && { [ $# -eq 0 ] || [ -d "$dir/modules" ]; } && return 0
    for module; do
        set -- "$@" "./lib/modules/*/$module.ko"
        shift
    done
    download "$(kernel_of "$flavour" "$arch")"
    dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp" --wildcards './boot/vmlinuz-*' "$@"
    mkdir -p "$dir"
    cp "$tmp"/boot/vmlinuz-* "$dir/vmlinuz.part"
    mv "$dir/vmlinuz.part" "$dir/vmlinuz"
    if [ $# -gt 0 ]; then
        rm -rf "$dir/modules.part" "$dir/modules"
        mkdir "$dir/modules.part"
        find "$tmp/lib/modules" -name '*.ko' -exec cp {} "$dir/modules.part/" \;
        mv -T "$dir/modules.part" "$dir/modules"
    fi
    rm -rf "$tmp"
}
# Debian 13's kernels come from a tree that mmdebstrap only unpacks (apt here knows one release).
unpacked_kernel() {  # unpacked_kernel SUITE FLAVOUR ARCH DESTINATION
    [ -f "$4" ] && return 0
    tmp=$(mktemp -d)
    mmdebstrap --mode=root --variant=extract --architectures="$3" \
        --include="linux-image-$2" \
        --skip=check/qemu "$1" "$tmp/root"
    mkdir -p "$(dirname "$4")"
    cp "$tmp"/root/boot/vmlinuz-* "$4.part"
    mv "$4.part" "$4"
    rm -rf "$tmp"
}
# A package of another release, downloaded by the apt of a throwaway tree of it.
foreign_deb() {  # foreign_deb SUITE PACKAGE DESTINATION
    [ -f "$3" ] && return 0
    tmp=$(mktemp -d)
    mmdebstrap --mode=root --variant=apt --format=null \
        --customize-hook="chroot \"\$1\" sh -c \"cd /tmp && apt-get download $2\"" \
        --customize-hook="cp \"\$1\"/tmp/$2_*.deb $tmp/" "$1" /dev/null
    mkdir -p "$(dirname "$3")"
    cp "$tmp/$2"_*.deb "$3.part"
    mv "$3.part" "$3"
    rm -rf "$tmp"
}

# A minimal Debian with systemd for the boot tests of tests/vm/run-systemd, built from the package
# registry: no documentation, nothing that starts networking; D-Bus, so that timedatectl works as
# on a standard system. A foreign one is installed by its own programs in a VM of its
# architecture (tests/vm/build-image), so that nothing here needs to run them, whatever the kernel.
image() {  # image FILE SUITE [ARCH]
    [ -f "$1" ] && return 0
    file=$1 suite=$2 arch=${3:-}
    mkdir -p "$(dirname "$file")"
    set -- --include=systemd-sysv,udev,init-system-helpers,dbus \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*'
    if [ -n "$arch" ]; then
        tests/vm/build-image "$arch" "$suite" "$file.part" "$@"
    else
        mmdebstrap --mode=root --variant=minbase --format=tar "$@" "$suite" "$file.part"
    fi
    mv "$file.part" "$file"
}
# A tree in which this one is built and tested as on that release (tests/chroot/run): the build
# variant with the package's build dependencies and the tests' tools.
build_tree() {  # build_tree FILE SUITE PACKAGES [MMDEBSTRAP-OPTION...]
    [ -f "$1" ] && return 0
    file=$1 suite=$2 packages=$3
    shift 3
    mkdir -p "$(dirname "$file")"
    mmdebstrap --mode=root --variant=buildd --format=tar --include="$packages" "$@" \
        "$suite" "$file.part"
    mv "$file.part" "$file"
}
# The testbeds of autopkgtest's unshare backend and piuparts' base systems.
minbase() {  # minbase SUITE FILE
    [ -f "$2" ] && return 0
    mkdir -p "$(dirname "$2")"
    mmdebstrap --mode=root --variant=minbase "$1" "${2%.tar.gz}.part.tar.gz"
    mv "${2%.tar.gz}.part.tar.gz" "$2"
}
# The VM image of autopkgtest's qemu backend.
testbed() {  # testbed DIRECTORY
    [ -f "$1/testbed.qcow2" ] || tests/vm/build-testbed "$1"
}
