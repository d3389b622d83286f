#include "download/ca_bundle.hpp"

#if !defined(HALCYRA_CA_BUNDLE_FILE) || !defined(HALCYRA_CA_BUNDLE_COUNT)
#error "the build passes HALCYRA_CA_BUNDLE_FILE and HALCYRA_CA_BUNDLE_COUNT"
#endif

// The bundle is placed in read-only data by the assembler (.incbin), so the build neither generates a
// megabyte of C++ source nor copies the bytes at start-up. The symbols are hidden: nothing outside
// this file names them.
#if defined(__APPLE__)
#define HALCYRA_CA_ASM_SECTION ".const_data\n"
#define HALCYRA_CA_ASM_SYMBOL(name) ".private_extern _" name "\n_" name ":\n"
#else
#define HALCYRA_CA_ASM_SECTION ".section .rodata.halcyra_ca_bundle,\"a\",@progbits\n"
#define HALCYRA_CA_ASM_SYMBOL(name) ".hidden " name "\n.globl " name "\n" name ":\n"
#endif

__asm__(HALCYRA_CA_ASM_SECTION
        ".balign 16\n"
        HALCYRA_CA_ASM_SYMBOL("halcyra_ca_bundle_begin")
        ".incbin \"" HALCYRA_CA_BUNDLE_FILE "\"\n"
        HALCYRA_CA_ASM_SYMBOL("halcyra_ca_bundle_end")
        ".byte 0\n"
        ".text\n");

extern "C" const char halcyra_ca_bundle_begin[];
extern "C" const char halcyra_ca_bundle_end[];

namespace halcyra::download {

std::string_view builtin_ca_bundle() {
  return {halcyra_ca_bundle_begin,
          static_cast<std::size_t>(halcyra_ca_bundle_end - halcyra_ca_bundle_begin)};
}

std::size_t builtin_ca_count() { return HALCYRA_CA_BUNDLE_COUNT; }

}  // namespace halcyra::download
