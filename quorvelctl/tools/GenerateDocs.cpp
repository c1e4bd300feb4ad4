// quorvelctl-docgen FORMAT [OUTPUT]: writes the man page, a shell completion or the Markdown
// reference generated from the command manifest compiled into the tool. Runs at build time.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "VarnockCore/QuorvelAIManifest.hpp"
#include "quorvelctl/CommandLine.hpp"
#include "quorvelctl/Help.hpp"

int main(int argc, char** argv) {
    using namespace quorvel::ctl;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: quorvelctl-docgen man|bash|zsh|fish|markdown [OUTPUT]\n");
        return 2;
    }
    const std::string format = argv[1];
    std::string text;
    if (format == "man") text = manPage(builtInManifestJSON(), quorvel::QuorvelAIManifest::toolVersion());
    else if (format == "bash") text = bashCompletion(builtInManifest());
    else if (format == "zsh") text = zshCompletion(builtInManifest());
    else if (format == "fish") text = fishCompletion(builtInManifest());
    else if (format == "markdown") text = markdownReference(builtInManifestJSON());
    else {
        std::fprintf(stderr, "unknown format: %s\n", format.c_str());
        return 2;
    }
    if (argc == 2) {
        std::cout << text;
        return std::cout.good() ? 0 : 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
