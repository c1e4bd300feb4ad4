// Whistle-style forwarding lines: pasted-text import, the older stored line form, the rule
// mirror text, and matching a URL against a group made of the lines. An imported row written
// back as a line must import as the same row.
//
// Input: rule text, then the request URL and the method, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/Text.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::segments(data, size, 3);
    const std::string& rulesText = parts[0];

    auto imported = ForwardRuleEntry::importResult(rulesText);
    for (const auto& entry : imported.entries) {
        auto again = ForwardRuleEntry::importedEntry(entry.whistleLine());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->trimmedMatchText() == entry.trimmedMatchText());
        FUZZ_CHECK(again->trimmedTargetURL() == entry.trimmedTargetURL());
        FUZZ_CHECK(again->excludeFilters() == entry.excludeFilters());
        (void)RequestForwardRule::fromEntry(entry, 1);  // import keeps only usable rows
    }
    for (int number : imported.skippedLineNumbers) FUZZ_CHECK(number >= 1);

    int lineNumber = 0;
    for (const auto& line : text::splitLines(rulesText)) {
        try {
            (void)RequestForwardRule::fromLine(line, ++lineNumber);
        } catch (const RequestForwardRuleError& error) {
            FUZZ_CHECK(error.lineNumber() == lineNumber);
        }
    }

    for (bool fromRows : {true, false}) {
        ForwardRuleGroup group(Uuid::random(), "fuzz", rulesText);
        if (!fromRows) group.rules.clear();  // the older text-only form
        (void)group.normalizedRulesText();
        try {
            auto match = firstForwardMatch({group}, parts[1], parts[2]);
            if (match) {
                FUZZ_CHECK(!match->matchText.empty());
                const std::string path = match->target.forwardedPath(match->relativePathAndQuery);
                FUZZ_CHECK(path.empty() || path.front() == '/' || path.front() == '?');
            }
        } catch (const RequestForwardRuleError&) {
        }
    }
    return 0;
}
