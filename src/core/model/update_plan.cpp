/*
 * Turns an update plan into ordered JSON with a fixed key order. Each action becomes an object
 * holding its kind name and its manifest file record. A local action adds the source's display
 * path and a patch action adds its patch record. The plan object nests these in "actions" among
 * its sizes and versions.
 */
#include "core/model/update_plan.hpp"

#include <utility>

#include "core/model/text.hpp"

namespace brimvale {

std::string_view action_kind_name(ActionKind kind) {
    switch (kind) {
    case ActionKind::full:
        return "full";
    case ActionKind::patch:
        return "patch";
    case ActionKind::local:
        return "local";
    }
    // This handles values outside the enumerators, such as one made by a cast, and writes them as
    // "full".
    return "full";
}

nlohmann::ordered_json to_json(const PlanAction& action) {
    nlohmann::ordered_json out;
    out["kind"] = action_kind_name(action.kind());
    // The manifest's own records, with every key in declaration order.
    out["file"] = to_json(action.file);
    // This follows the order of kind(): a local source is checked before a patch.
    if (action.local) {
        out["source"] = display_text(action.local->path());
    } else if (action.patch) {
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
    // This is written as an array even when nothing is removed.
    out["removed"] = nlohmann::ordered_json(plan.removed);
    out["notes"] = plan.notes;
    out["disk_bytes"] = plan.disk_bytes;
    // Unknown free space is written as null, not 0, so a reader can tell it apart from a full
    // disk.
    out["free_bytes"] = plan.free_bytes ? nlohmann::ordered_json(*plan.free_bytes) : nullptr;
    return out;
}

} // namespace brimvale
