/*
 * vxs3boot.h - the console program's kernel boot loader.
 *
 * The console program starts the framework itself: bootKernel finds the
 * kernel library (libvxmk.so, or libvxmkd.so when VXDEBUG has a value) along
 * a search list, loads it with dlopen, binds vxBoot6 and vxmkShutdown, and
 * boots it with the command line; shutdownKernel shuts it down and unloads the
 * library.  The search, in order (folders separated by ':'):
 *
 *   1. the value of the first "-setvxpath LIST" on the command line;
 *   2. VXMK (at most 2048 characters);
 *   3. VXPATH, DEF_VXPATH and VXPATHX8664, each that has a value followed by
 *      ':' (DEF_VXPATH is emptied afterwards; VX_PATHLIST names the list when
 *      the kernel was found there);
 *   4. the folder that holds the program, then the build's module folder
 *      beside it ("../modules"), which is where the build puts the kernel and
 *      every module (VX_PATHLIST names them when the kernel was found there).
 *
 * Before every search VX_CMDLINE_OPTIONS, VX_PATHLIST, CMDLINE_VXPATH and
 * VX_Default_Options are emptied, and "-rtrace VALUE" sets VX_RTRACE_ON.
 *
 * Boot options take values: "-setvxpath LIST", "-rtrace VALUE" and
 * "-set NAME VALUE".  Whoever looks for the command word skips them with
 * bootOptionWords / firstNonBootArgument, so a value is never taken for a
 * command or an option of the program.
 *
 * Texts are 8-bit; nothing here is thread-safe (the console boots before it
 * starts any thread).
 */
#ifndef VXS3_BOOT_H
#define VXS3_BOOT_H

#include <stdint.h>

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the loader's own error text buffer. */
#define VXS3BOOT_ERROR_CAPACITY 8192

/* Boots the kernel.  errorText and *length: the caller's buffer and its
 * capacity in bytes; on failure the reason is copied there (cut to capacity - 1
 * bytes and ended with a zero byte) and *length receives its length.  Either
 * may be none.  The kernel becomes the current kernel (currentKernel). */
vxmkKernel *bootKernel(int argc, char **argv, char *errorText, uint64_t *length);

/* Shuts the kernel down through vxmkShutdown and unloads the kernel library.
 * None: nothing to do.  Returns 0. */
vxStatus shutdownKernel(vxmkKernel *kernel);

/* The boot callback: with a kernel it becomes current (the first such call
 * saves the previous one); without, the nesting count drops and the last
 * call restores the saved kernel.  Returns 0. */
vxStatus setCurrentKernel(vxmkKernel *kernel);

/* The kernel that setCurrentKernel made current, or none (read by the status
 * printer). */
vxmkKernel *currentKernel(void);

/* Number of words the boot option at argv[index] takes with its values
 * ("-setvxpath LIST" 2, "-rtrace VALUE" 2, "-set NAME VALUE" 3, fewer when the
 * command line ends first), or 0 when argv[index] is not a boot option. */
int bootOptionWords(int argc, char *const *argv, int index);

/* The index of the first argument at or after index that is neither a boot
 * option nor one of its values (argc when none is left). */
int firstNonBootArgument(int argc, char *const *argv, int index);

#ifdef __cplusplus
}
#endif

#endif /* VXS3_BOOT_H */
