#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VarnockCore/QuorvelConfigurationSnapshot.hpp"

namespace quorvel {

/// A configuration that cannot be stored; what() is the complete message shown to the user.
class QuorvelConfigurationValidationError : public std::runtime_error {
public:
    enum class Kind { invalidHeader, invalidForwardRule, invalidMock, invalidSnapshot, invalidLocalFile };

    QuorvelConfigurationValidationError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }
    /// "invalidHeader", "invalidForwardRule", "invalidMock", "invalidSnapshot" or "invalidLocalFile".
    std::string_view kindName() const;
    /// Same as what().
    std::string errorDescription() const { return what(); }

private:
    Kind kind_;
};

/// Normalises configurations before they are stored or served: trims texts, drops blank rows,
/// keeps derived fields in step and refuses enabled rules that cannot work. Idempotent.
///
/// Failures are QuorvelConfigurationValidationError, except header texts that do not parse,
/// which throw the header parser's own HeaderParser::HeaderParserError. Both derive from
/// std::runtime_error and carry the user-facing message in what().
namespace QuorvelConfigurationValidator {

/// Version check, then groups, header rules, CORS rules, mock rules and selection, in that order.
QuorvelConfigurationSnapshot normalizedSnapshot(const QuorvelConfigurationSnapshot& snapshot);
/// The configuration's lists normalised; the fixed settings reset; listenPort kept.
ProxyConfiguration normalizedConfiguration(const ProxyConfiguration& configuration);
std::vector<ForwardRuleGroup> normalizedForwardRuleGroups(const std::vector<ForwardRuleGroup>& groups);
std::vector<HTTPHeader> normalizedHeaders(const std::vector<HTTPHeader>& headers);
/// Never fails.
std::vector<CORSRule> normalizedCORSRules(const std::vector<CORSRule>& rules);
std::vector<MockRule> normalizedMockRules(const std::vector<MockRule>& rules);
/// Drops empty drafts and enabled rules without URL text; refuses an enabled rule whose path is
/// not absolute (invalidLocalFile). The files themselves are looked up per request.
std::vector<LocalFileRule> normalizedLocalFileRules(const std::vector<LocalFileRule>& rules);
/// The selection's names joined with single line feeds.
std::string normalizedSourceApps(std::string_view sourceApps);

} // namespace QuorvelConfigurationValidator

} // namespace quorvel
