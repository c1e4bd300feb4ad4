# Turns the command manifest into a C++ source, so the parser never depends on installed files.
file(READ ${INPUT} content)
file(WRITE ${OUTPUT}.tmp "// Generated from command-manifest.json; do not edit.\n#include <string_view>\nnamespace quorvel::ctl {\nextern const std::string_view embeddedCommandManifest = R\"QMANIFEST(${content})QMANIFEST\";\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
