#include "core/model/update_plan.hpp"

#include <utility>

namespace brimvale {

nlohmann::ordered_json to_json(const PlanAction& action) {
    nlohmann::ordered_json out;
    out["kind"] = action.is_patch() ? "patch" : "full";
    // The manifest's own records, with every key in declaration order.
    out["file"] = to_json(action.file);
    if (action.patch) {
        out["patch"] = to_json(*action.patch);
    }
    return out;
}

nlohmann::ordered_json to_json(const UpdatePlan& plan) {
    nlohmann::ordered_json actions = nlohmann::ordered_json::array();
    for (const auto& action : plan.actions) {
        actions.push_back(to_json(action));
    }
    nlohmann::ordered_json out;
    out["current_version"] = plan.current_version;
    out["target_version"] = plan.target_version;
    out["up_to_date"] = plan.up_to_date;
    out["actions"] = std::move(actions);
    out["download_bytes"] = plan.download_bytes;
    out["full_bytes"] = plan.full_bytes;
    out["removed"] = nlohmann::ordered_json(plan.removed);
    out["notes"] = plan.notes;
    return out;
}

} // namespace brimvale
