/*
 * Answers with a folder fixed at build time, wherever the program runs from.
 */
#include "support/definition_files.h"

#ifndef QUIMBREL_SAMPLE_DIR
#error "QUIMBREL_SAMPLE_DIR must be defined by the support library's build"
#endif

namespace support {

std::string sample_definitions_dir() {
    return QUIMBREL_SAMPLE_DIR;
}

}  // namespace support
