#pragma once

#include <filesystem>
#include <functional>

#include "core/update/operation.hpp"

namespace brimvale {

/// How a move went.
enum class MoveWay {
    /// The whole folder was renamed: the same file system, and nothing in it but the game.
    renamed,
    /// The game's files and its install state were copied, checked and removed from the old
    /// folder.
    copied,
    /// The target held the same release already: it was checked and the old copy removed.
    reused,
};

/// Moves the game installed in `from` to the folder `to` (an absolute path). `switch_setting`
/// puts `to` in force; it is called once the game is complete there, before anything of the
/// old folder goes, and when it throws the new copy is undone and the old one stays in force.
///
/// A rename when `to` is absent or an empty folder on the same file system and the old folder
/// holds nothing but the game; otherwise the tracked files and the install state are copied
/// through the opened folders (following no link), each copy checked against the digest of what
/// was read, and then the tracked files, the install state and the folders this empties are
/// removed from the old folder: the player's own files stay there. A file whose content no
/// longer matches its record is moved, but not vouched for in the new install state, so the
/// next check repairs it. A failure or a raised `cancel` (Message "cancelled") while copying
/// removes what was copied. Progress events have the phase "move".
///
/// Refuses with Message, changing nothing: nothing installed in `from`; `to` the same folder,
/// inside it or holding it; `to` not a folder, or a folder holding anything but the same release
/// (same version and digests; that release is then checked and reused); too little free space
/// on the target's file system for a copy.
MoveWay move_install(const std::filesystem::path& from, const std::filesystem::path& to,
                     const CancelToken& cancel, EventSink& events,
                     const std::function<void()>& switch_setting);

} // namespace brimvale
