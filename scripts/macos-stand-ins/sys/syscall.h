/* Stand-in for the macOS SDK's <sys/syscall.h>, which zig's macOS libc headers lack. The real header
 * only numbers the system calls; the code includes it for Linux's SYS_pidfd_open, which macOS has
 * no number for, so an empty header is what the real one amounts to here. */
#pragma once
