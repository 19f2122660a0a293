#!/usr/bin/env bash
# A volume of a Windows file system shared by a group of CTest runs, kept in <folder>:
#   mount exfat|ntfs <folder>   makes <folder>/volume.img, attaches it to a loop device and mounts it
#                               on <folder>/mnt (exFAT through exfat-fuse, NTFS through ntfs-3g with
#                               windows_names); where that cannot be done it leaves the reason in
#                               <folder>/skip and still succeeds, so that the runs skip rather than fail
#   run <folder> <program...>   runs the program with its temporary folders (TMPDIR) on the volume;
#                               exit 77 with the reason where the volume could not be mounted
#   unmount <folder>            unmounts, detaches and deletes the image
# Needs root, /dev/loop-control and /dev/fuse.
set -u
PATH=$PATH:/usr/sbin:/sbin

command=${1:-}
case $command in
mount) kind=${2:-} folder=${3:-} ;;
run | unmount) folder=${2:-} ;;
esac
if [ -z "${folder:-}" ]; then
  echo "usage: $0 mount exfat|ntfs <folder> | run <folder> <program...> | unmount <folder>" >&2
  exit 2
fi
image=$folder/volume.img
mountPoint=$folder/mnt

release() {
  if mountpoint -q "$mountPoint"; then
    # A lazy unmount still detaches a volume a killed test left a file open on.
    umount "$mountPoint" 2>/dev/null || umount -l "$mountPoint"
  fi
  if [ -e "$image" ]; then
    for device in $(losetup -n -O NAME -j "$image" 2>/dev/null); do
      losetup -d "$device"
    done
  fi
  rm -f "$image"
}

skip() {
  printf '%s\n' "$1" >"$folder/skip"
  echo "no $kind volume, its test runs skip: $1"
  exit 0
}

case $command in
mount)
  case $kind in
  exfat) format=(mkfs.exfat) mounter=(mount.exfat-fuse) options=() ;;
  ntfs) format=(mkntfs -Q -F) mounter=(ntfs-3g) options=(-o windows_names) ;;
  *) echo "unknown kind: $kind" >&2; exit 2 ;;
  esac
  mkdir -p "$mountPoint" || exit 1
  release # what an interrupted run left behind
  rm -f "$folder/skip"
  [ "$(id -u)" -eq 0 ] || skip "mounting a file system needs root"
  [ -e /dev/loop-control ] || skip "this machine has no /dev/loop-control"
  [ -e /dev/fuse ] || skip "this machine has no /dev/fuse"
  for tool in losetup "${format[0]}" "${mounter[0]}"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps)"
  done
  # Sparse: the suites write a few MiB, and one of them an image of its own inside.
  truncate -s 512M "$image" || skip "cannot make $image"
  device=$(losetup -f --show "$image" 2>&1) || { rm -f "$image"; skip "losetup failed: $device"; }
  if ! output=$("${format[@]}" "$device" 2>&1) || ! output=$("${mounter[@]}" "$device" "$mountPoint" "${options[@]}" 2>&1); then
    release
    skip "${format[0]} or ${mounter[0]} failed: $output"
  fi
  echo "$kind volume on $mountPoint ($device)"
  ;;
run)
  shift 2
  if [ -f "$folder/skip" ]; then
    echo "skipped: $(cat "$folder/skip")"
    exit 77
  fi
  if ! mountpoint -q "$mountPoint"; then
    echo "nothing is mounted on $mountPoint: the mount step did not run" >&2
    exit 1
  fi
  TMPDIR=$mountPoint exec "$@"
  ;;
unmount)
  release
  rm -f "$folder/skip"
  if mountpoint -q "$mountPoint"; then
    echo "$mountPoint is still mounted" >&2
    exit 1
  fi
  ;;
*)
  echo "unknown command: $command" >&2
  exit 2
  ;;
esac
