/* Stand-in for the macOS SDK's <paths.h>, which zig's macOS libc headers lack: the few standard
 * paths the code may name, with the values the real header gives them on macOS. */
#pragma once
#define _PATH_BSHELL "/bin/sh"
#define _PATH_CONSOLE "/dev/console"
#define _PATH_DEFPATH "/usr/bin:/bin"
#define _PATH_DEVNULL "/dev/null"
#define _PATH_STDPATH "/usr/bin:/bin:/usr/sbin:/sbin"
#define _PATH_TMP "/tmp/"
#define _PATH_VARTMP "/var/tmp/"
