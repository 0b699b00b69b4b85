# shellcheck shell=bash
# Shared by the scripts of the end-to-end test's virtual machine.
# Where Debian's kernel for the virtual machine is kept: outside the work
# tree, so that fresh clones and build folders on the same machine share one
# download.
KESTREL_VM_CACHE=${KESTREL_VM_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kestrel-update/vm}
# The kernel in use: a folder with vmlinuz, possibly vmlinux, and modules/.
KESTREL_VM_KERNEL_DIR="$KESTREL_VM_CACHE/current"

vm_kernel_ready() {
  [[ -f "$KESTREL_VM_KERNEL_DIR/vmlinuz" && -d "$KESTREL_VM_KERNEL_DIR/modules" ]]
}

# The wine run's guest also mounts the host's files over virtio-9p and lays a
# writable overlay on them: a kernel fetched before that took only the HID
# modules.
vm_kernel_has_share_modules() {
  [[ -d "$KESTREL_VM_KERNEL_DIR/modules/fs/9p" && -d "$KESTREL_VM_KERNEL_DIR/modules/fs/overlayfs" ]]
}

# The USB run's guest makes real USB Kestrels: USB core, usbhid, the dummy
# device controller and configfs HID gadgets. A kernel fetched before that
# lacks them.
vm_kernel_has_usb_modules() {
  [[ -d "$KESTREL_VM_KERNEL_DIR/modules/drivers/usb/gadget" && -d "$KESTREL_VM_KERNEL_DIR/modules/fs/configfs" ]]
}
