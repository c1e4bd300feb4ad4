#pragma once

// The field-aware half of the controller: one list model per rule family and the rule values
// that the add operations create. Kept apart so the life-cycle code never names a rule field.

#include <memory>

#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/RuleListModels.hpp"

namespace quorvel {

struct RuleModels {
    virtual ~RuleModels() = default;
    /// The model of a list; null for sourceApps.
    virtual RuleListModel* model(ProxyViewModel::RuleList which) const = 0;
    /// Mirrors the controller's list into its model.
    virtual void sync(ProxyViewModel::RuleList which, const ProxyConfiguration& lists) = 0;
};

/// Models whose edits go back to `owner` as list assignments.
std::unique_ptr<RuleModels> createRuleModels(ProxyViewModel& owner);

} // namespace quorvel
